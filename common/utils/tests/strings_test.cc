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
  EXPECT_EQ(LowerAllStrings({"A\xff"}), (List{"a\xef\xbf\xbd"})) << "invalid UTF-8 -> U+FFFD";
}

}  // namespace
}  // namespace veyra::utils
