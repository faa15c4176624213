/*
 * Checks the text helpers on empty input, separators at the ends, non-ASCII letters and malformed
 * UTF-8. Expected texts are written as exact bytes or characters, so a change in the Unicode
 * handling shows up as a mismatch.
 */
#include "common/utils/strings.h"

#include <gtest/gtest.h>

namespace veyra::utils {
namespace {

using List = std::vector<std::string>;

TEST(Strings, SplitStringDropsEmptyPieces) {
  struct Case {
    const char* text;
    char sep;
    List want;
  };
  // In ",a,,b," the outer and doubled commas yield empty pieces, leaving "a" and "b"; a text
  // without the separator comes back whole.
  const Case cases[] = {
      {",a,,b,", ',', {"a", "b"}}, {"", ',', {}}, {",,,", ',', {}}, {"a b", ',', {"a b"}},
      {"x:y", ':', {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitString(c.text, c.sep), c.want) << c.text;
}

TEST(Strings, RemoveEmptyAndLower) {
  EXPECT_EQ(RemoveEmptyStrings({"", "a", " ", ""}), (List{"a", " "}));
  EXPECT_EQ(LowerAllStrings({"", "ÄrGER", "ΣΟΦΙΑ", "İx", " "}), (List{"ärger", "σοφια", "ix", " "}))
      << "simple per-character mapping: no final sigma, no combining dot";
  // The lone byte 0xFF turns into the three bytes of U+FFFD, whereas TrimSpace below keeps such
  // bytes as they are.
  EXPECT_EQ(LowerAllStrings({"A\xff"}), (List{"a\xef\xbf\xbd"})) << "invalid UTF-8 -> U+FFFD";
}

TEST(Strings, TrimSpaceGoesByCodePoints) {
  // "\xc0\xa0" is an overlong form of a space; it does not decode, so it counts as text and stops
  // the trimming.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u2003a b\u00a0", "a b"},
      {"\u3000\u0085x\u1680\u202f\u205f\u2028\u2029\u200a", "x"},
      // Zero-width and other format characters are no space.
      {"\u200bzero-width\ufeff", "\u200bzero-width\ufeff"},
      // Invalid UTF-8 stays: a stray byte, an overlong space, a cut-off sequence at the end.
      {"\xff x ", "\xff x"},
      {"\xc0\xa0x", "\xc0\xa0x"},
      {" x\xe3\x80", "x\xe3\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace veyra::utils
