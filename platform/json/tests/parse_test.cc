#include "platform/json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/input_limits.h"

namespace veyra::json {
namespace {

// `levels` arrays or objects inside each other, with `inner` in the middle.
std::string Nested(int levels, bool objects, const std::string& inner = "1") {
  std::string out;
  out.reserve(levels * 6 + inner.size());
  for (int i = 0; i < levels; ++i) out += objects ? "{\"a\":" : "[";
  out += inner;
  for (int i = 0; i < levels; ++i) out += objects ? '}' : ']';
  return out;
}

TEST(NestsDeeper, CountsBracketsOutsideStrings) {
  struct Case {
    const char* text;
    int levels;
    bool deeper;
  };
  const Case cases[] = {
      {"1", 0, false},
      {"[]", 0, true},
      {"[[1],[2],{\"a\":3}]", 2, false},
      {"[[[1]]]", 2, true},
      {"[\"[[[{{{\"]", 1, false},
      // An escaped quote does not end the string; an escaped backslash before a quote does.
      {"[\"\\\"[[[\"]", 1, false},
      {"[\"\\\\\",[[1]]]", 2, true},
      {"{\"a]]]\":{\"b\":[1]}}", 3, false},
      {"{\"a]]]\":{\"b\":[1]}}", 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(NestsDeeper(c.text, c.levels), c.deeper) << c.text;
}

TEST(CountValues, CountsTheDocumentElementsAndMembersOutsideStrings) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {" 1 ", 1},
      {"[]", 1},
      {"{ }", 1},
      {"[{},{},{}]", 4},
      {"{\"a\":[1,2],\"b\":{\"c\":null}}", 6},
      {"[\"a,b\",\"[{,\"]", 3},
      {"[\"\\\",\",1]", 3},
  };
  for (const auto& [text, values] : cases) EXPECT_EQ(CountValues(text), values) << text;
}

TEST(Parse, RefusesDocumentsNestedPastTheLimit) {
  for (bool objects : {false, true}) {
    auto at_limit = Parse(Nested(kDefaultMaxNesting, objects, "\"[{\""));
    ASSERT_FALSE(at_limit.is_discarded()) << objects;
    EXPECT_TRUE(Parse(Nested(kDefaultMaxNesting + 1, objects)).is_discarded()) << objects;
    // Far past it: refused before any tree is built, so nothing recurses.
    EXPECT_TRUE(Parse(Nested(100000, objects)).is_discarded()) << objects;
  }
  SetMaxNesting(2);
  EXPECT_FALSE(Parse("{\"a\":[1]}").is_discarded());
  EXPECT_TRUE(Parse("{\"a\":[[1]]}").is_discarded());
  SetMaxNesting(kDefaultMaxNesting);
  EXPECT_TRUE(Parse("{\"a\":").is_discarded());
  EXPECT_TRUE(Parse("").is_discarded());
}

}  // namespace
}  // namespace veyra::json
