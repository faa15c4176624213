// Regular expressions of "pattern", "patternProperties" and the "regex" format.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::jsonschema::internal {

class Regex {
 public:
  // Compiles an ECMA-262 style pattern with RE2 (UTF-8, unanchored search). The \uXXXX escape
  // is translated; what RE2 cannot express (look-around, back-references) fails with a reason
  // in `error`.
  static std::unique_ptr<Regex> Compile(std::string_view pattern, std::string* error);

  // Whether the pattern matches anywhere in `text`.
  bool Search(std::string_view text) const;

  // Whether the pattern is answered without RE2 (see regex.cc).
  bool simple() const { return simple_; }

 private:
  struct Atom {
    uint64_t bits[2] = {0, 0};  // the ASCII characters of the class
    uint32_t min = 1;
    uint32_t max = 1;
  };

  // 1 or 0; -1 when a '.' meets a byte outside ASCII, which takes a whole code point and is
  // left to RE2.
  int MatchSimple(std::string_view text) const;
  bool ParseSimple(std::string_view pattern);

  std::unique_ptr<RE2> re_;
  bool simple_ = false;
  bool has_dot_ = false;
  bool any_line_ = false;  // "^.*$"
  std::vector<Atom> atoms_;
};

}  // namespace veyra::jsonschema::internal
