// JSON Pointer (RFC 6901) reference tokens.
#pragma once

#include <string>
#include <string_view>

namespace veyra::json {

// A member name as one reference token: '~' becomes "~0" and '/' becomes "~1".
std::string EscapePointerToken(std::string_view name);

}  // namespace veyra::json
