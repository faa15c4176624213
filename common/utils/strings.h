// List-of-text helpers for query lists and names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veyra::utils {

// The pieces between occurrences of `sep`, without empty pieces.
std::vector<std::string> SplitString(std::string_view text, char sep);
// The list without its empty texts; texts of blanks stay.
std::vector<std::string> RemoveEmptyStrings(const std::vector<std::string>& list);
// The list without its empty texts, each in lower case by the simple Unicode case mapping of
// each character. Invalid UTF-8 becomes U+FFFD.
std::vector<std::string> LowerAllStrings(const std::vector<std::string>& list);

// The text with '&', '<', '>', '"' and '\'' as HTML character references, and NUL as U+FFFD,
// safe inside element content and quoted attribute values.
std::string EscapeHtml(std::string_view text);

// One text in lower case by the same rule.
std::string ToLower(std::string_view text);

// The text without leading and trailing white space. Space is what Unicode marks White_Space:
// '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. A byte that is no valid UTF-8 counts as text, not as space.
std::string TrimSpace(std::string_view text);

}  // namespace veyra::utils
