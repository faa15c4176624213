// The "format" values the validator checks. Other formats are accepted without a check, as
// draft-07 allows.
#pragma once

#include <string_view>

namespace veyra::jsonschema::internal {

enum class Format {
  kNone,  // no "format", or one that is not checked
  kDateTime,
  kDate,
  kTime,
  kEmail,
  kHostname,
  kIpv4,
  kIpv6,
  kUri,
  kUriReference,
  kJsonPointer,
  kRegex,
};

Format FormatByName(std::string_view name);
bool MatchesFormat(Format format, std::string_view text);

}  // namespace veyra::jsonschema::internal
