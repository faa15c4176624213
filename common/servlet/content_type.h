// The content type of a served file: by its name's extension, else by its first bytes.
#pragma once

#include <string>
#include <string_view>

namespace veyra::servlet {

// The type for the extension of `name` (".css" -> "text/css; charset=utf-8"); empty when the
// extension is unknown.
std::string_view TypeByExtension(std::string_view name);

// The type that the first bytes of `data` suggest, in the manner of the browsers' sniffing
// rules: markup, images, fonts, archives, else plain text or "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace veyra::servlet
