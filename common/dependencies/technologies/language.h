// Language tags (BCP 47) as the technology tree and the catalogue use them: file names carry a
// tag, clients send ranges in "Accept-Language", and both meet in the tag's base language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::dependencies::technologies {

// The canonical form of a well-formed tag ("EN_us" gives "en-US", "zh-hant" gives "zh-Hant"):
// "_" read as "-", the language and everything after a singleton in lower case, a script in
// title case, a region in upper case. None for a text that is no well-formed tag.
std::optional<std::string> CanonicalLanguageTag(std::string_view tag);

// The primary language subtag of a canonical tag ("de" for "de-DE").
std::string_view BaseLanguage(std::string_view canonical_tag);

// The language ranges of an "Accept-Language" value, highest weight first, equal weights in
// header order, as canonical tags. The wildcard and ranges with weight 0 are left out: they name
// no language to try. None when the value is malformed; an empty or blank value gives an empty
// list.
std::optional<std::vector<std::string>> ParseAcceptLanguage(std::string_view header);

}  // namespace veyra::dependencies::technologies
