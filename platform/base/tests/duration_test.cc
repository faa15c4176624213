/*
 * Checks the text form of durations in both directions: a table of accepted and refused texts for
 * ParseDuration, and fixed values for FormatDuration.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

namespace veyra {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    bool ok;
    Duration want;
  };
  // Only zero may go without a unit. 9999999999h would be about 3.6e22 ns, more than a signed
  // 64-bit count holds, and has to be refused rather than wrap.
  const Case cases[] = {
      {"10s", true, 10s},     {"1m", true, 1min},         {"1.5s", true, 1500ms},
      {"0", true, 0s},        {"-2h", true, -2h},         {"1h30m", true, 90min},
      {"300ms", true, 300ms}, {"5us", true, 5us},         {"5µs", true, 5us},
      {".5s", true, 500ms},   {"+1ns", true, 1ns},        {"10", false, {}},
      {"", false, {}},        {"1x", false, {}},          {"s", false, {}},
      {"1.s", true, 1s},      {"9999999999h", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(Duration, Format) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  EXPECT_EQ(FormatDuration(42ns), "42ns");
  EXPECT_EQ(FormatDuration(2us), "2µs");
  // Below a second the largest fitting unit is used, but beside hours and minutes the rest stays a
  // fraction of seconds.
  EXPECT_EQ(FormatDuration(90min + 500ms), "1h30m0.5s");
  EXPECT_EQ(FormatDuration(-10s), "-10s");
}

}  // namespace
}  // namespace veyra
