// Regular expressions of "pattern", "patternProperties" and the "regex" format.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace veyra::jsonschema::internal {

// Compiles an ECMA-262 style pattern with RE2 (UTF-8, unanchored search). The \uXXXX escape is
// translated; what RE2 cannot express (look-around, back-references) fails with a reason in
// `error`.
std::unique_ptr<RE2> CompilePattern(std::string_view pattern, std::string* error);

// Whether `re` finds a match anywhere in `text`.
inline bool Search(const RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  nullptr, 0);
}

}  // namespace veyra::jsonschema::internal
