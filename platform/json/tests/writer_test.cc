#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace veyra::json {
namespace {

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* number;
    const char* shortest_g;
  };
  const Case cases[] = {
      {23.0, "23", "23"},
      {0.5, "0.5", "0.5"},
      {1e6, "1000000", "1e+06"},
      {123456, "123456", "123456"},
      {1e-5, "0.00001", "1e-05"},
      {0.0001, "0.0001", "0.0001"},
      {1e-7, "1e-7", "1e-07"},
      {1e21, "1e+21", "1e+21"},
      {-2.25, "-2.25", "-2.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1234567, "1234567", "1.234567e+06"},
      {-9007199254740992, "-9007199254740992", "-9.007199254740992e+15"},
      {123456.5, "123456.5", "123456.5"},
      {-1.5e-10, "-1.5e-10", "-1.5e-10"},
      {5e-324, "5e-324", "5e-324"},
      {0x1p60, "1152921504606847000", "1.152921504606847e+18"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.number) << c.in;
    EXPECT_EQ(FormatShortestG(c.in), c.shortest_g) << c.in;
  }
}

TEST(JsonWriter, EscapesLikeTheApiPromises) {
  EXPECT_EQ(Quote("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(Quote("<>", false), R"("<>")");
  EXPECT_EQ(Quote("tab\tline\n\x01"), R"("tab\tline\n\u0001")");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\ufffd")");
  EXPECT_EQ(Quote("grün"), "\"grün\"");
}

TEST(JsonWriter, Layouts) {
  nlohmann::ordered_json v = {{"during", "module start"}, {"error", "boom"}, {"n", 1.0}};
  EXPECT_EQ(Write(v), R"({"during":"module start","error":"boom","n":1})");
  EXPECT_EQ(Write(v, {.spaced = true}), R"({"during": "module start", "error": "boom", "n": 1})");
  nlohmann::json sorted = {{"b", nlohmann::json::array()}, {"a", {{"x", 1}}}};
  EXPECT_EQ(Write(sorted, {.indent = 2}), "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": []\n}");
  EXPECT_EQ(Write(nlohmann::json{{"error", "x"}}, {.trailing_newline = true}),
            "{\"error\":\"x\"}\n");
}

}  // namespace
}  // namespace veyra::json
