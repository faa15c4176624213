/*
 * Checks the JSON writer's number texts, string escapes and layouts against fixed expectations.
 * Numbers in fixed form are also compared with std::to_chars over more than a million generated
 * values.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace veyra::json {
namespace {

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* number;
    const char* shortest_g;
  };
  // The two forms switch to an exponent at different sizes and write it differently: 1e-7 gives
  // 1e-7 and 1e-07. 2^60 is 1152921504606846976, but its shortest digits are 1152921504606847,
  // filled up with zeros.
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

// From 1e-6 up to 2^53 a number is the shortest fixed form that reads back as it; the short
// decimals of sensor values take a quicker way there, which must give the same text for every
// double: decimals of up to 17 digits at every scale, their neighbours, and random bits.
TEST(JsonWriter, NumbersInFixedFormAreTheShortestThatReadBack) {
  // to_chars writes no terminating zero, so the string is built from the returned end.
  auto shortest_fixed = [](double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
  };
  std::mt19937_64 rng(20211012);
  int checked = 0;
  auto check = [&](double v) {
    const double mag = std::fabs(v);
    // The negated form also drops NaN, which random bits can produce. From 2^53 up the texts may
    // differ: for 2^60 to_chars gives the exact digits, not the zeros expected above.
    if (!(mag >= 1e-6 && mag < 0x1p53)) return;
    ++checked;
    std::string got;
    AppendNumber(got, v);
    // A failed ASSERT leaves only this lambda, and the loop goes on.
    ASSERT_EQ(got, shortest_fixed(v)) << std::hexfloat << v;
  };
  for (int i = 0; i < 300'000; ++i) {
    // m / 10^k read from its text, as a client would send it.
    const int digits = 1 + static_cast<int>(rng() % 17);
    uint64_t m = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
    const std::string text = std::to_string(m) + "e-" + std::to_string(rng() % 23);
    const double v = std::strtod(text.c_str(), nullptr);
    check(v);
    check(-v);
    // The neighbours of a short decimal usually need 16 or 17 digits and must not be given its
    // short text.
    check(std::nextafter(v, 0.0));
    check(std::nextafter(v, INFINITY));
    uint64_t bits = rng();
    double random;
    static_assert(sizeof bits == sizeof random);
    std::memcpy(&random, &bits, sizeof bits);
    check(random);
    // A 53-bit integer over a power of two is exact and mostly lands in the checked range, which
    // random bits seldom do.
    check(static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << (rng() % 64)));
  }
  // Includes both ends of the range and 2^52 - 0.5, the largest double with a fraction. Neighbours
  // outside the range are passed over by check.
  for (double edge : {1e-6, 0.1, 0.5, 1.0, 9.5, 99.99, 1e14, 999999999999999.0, 1e15, 1e15 - 0.125,
                      0x1p53 - 1, 0x1p52 + 0.5, 4503599627370495.5}) {
    check(edge);
    check(std::nextafter(edge, 0.0));
    check(std::nextafter(edge, INFINITY));
  }
  // Guards against the range filter leaving little to compare.
  EXPECT_GT(checked, 1'000'000);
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
  // nlohmann::json sorts its keys, so "a" comes out first, while ordered_json above keeps the
  // order given. An empty array stays on one line.
  nlohmann::json sorted = {{"b", nlohmann::json::array()}, {"a", {{"x", 1}}}};
  EXPECT_EQ(Write(sorted, {.indent = 2}), "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": []\n}");
  EXPECT_EQ(Write(nlohmann::json{{"error", "x"}}, {.trailing_newline = true}),
            "{\"error\":\"x\"}\n");
}

}  // namespace
}  // namespace veyra::json
