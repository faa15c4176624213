// Regular expressions of "pattern", "patternProperties" and the "regex" format.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <cstring>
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
  static int AnyLineShort(const char* p, size_t size) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t words[2];
    std::memcpy(words, p, 16);
    uint64_t line_feed = 0, high = 0;
    for (size_t i = 0; i < 2; ++i) {
      // Bytes past the text read as 'a'.
      const size_t inside = size > 8 * i ? size - 8 * i : 0;
      const uint64_t keep = inside >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * inside)) - 1;
      const uint64_t word = (words[i] & keep) | (~keep & (kOnes * 'a'));
      const uint64_t x = word ^ (kOnes * '\n');
      line_feed |= (x - kOnes) & ~x & kHigh;
      high |= word & kHigh;
    }
    if (line_feed != 0) return 0;
    return high != 0 ? -1 : 1;
  }
  bool ParseSimple(std::string_view pattern);

  std::unique_ptr<RE2> re_;
  bool simple_ = false;
  bool has_dot_ = false;
  bool any_line_ = false;  // "^.*$": any text without a line feed
  std::vector<Atom> atoms_;
};

}  // namespace veyra::jsonschema::internal
