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
  bool Search(std::string_view text) const {
    if (simple_) {
      const int answer = MatchSimple(text);
      if (answer >= 0) return answer != 0;
    }
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                      nullptr, 0);
  }

  // Search for a text held in a std::string, such as a member name: its buffer holds at least
  // 16 bytes (capacity() + 1), which lets "^.*$" read a short text as two whole words.
  bool Search(const std::string& text) const {
    if (any_line_ && text.size() <= 16 && text.capacity() >= 15) {
      const int answer = AnyLineShort(text.data(), text.size());
      if (answer >= 0) return answer != 0;
    }
    return Search(std::string_view(text));
  }
  bool Search(const char* text) const { return Search(std::string_view(text)); }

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
  // "^.*$" on the `size` <= 16 bytes at `p`, where 16 bytes may be read.
  static int AnyLineShort(const char* p, size_t size);
  bool ParseSimple(std::string_view pattern);

  std::unique_ptr<RE2> re_;
  bool simple_ = false;
  bool has_dot_ = false;
  bool any_line_ = false;  // "^.*$": any text without a line feed
  std::vector<Atom> atoms_;
};

}  // namespace veyra::jsonschema::internal
