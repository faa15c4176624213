// URI references as `$id` and `$ref` use them (RFC 3986).
#pragma once

#include <string>
#include <string_view>

namespace veyra::jsonschema::internal {

// `reference` resolved against `base` (RFC 3986 section 5.2). An empty base leaves relative
// references relative, which is how a schema without `$id` names its own parts ("#/a").
std::string ResolveUri(std::string_view base, std::string_view reference);

// Splits "uri#fragment" into the URI and the fragment (without '#').
void SplitFragment(std::string_view uri, std::string_view* without, std::string_view* fragment);

// Decodes %XX escapes; false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace veyra::jsonschema::internal
