/*
 * Checks the conversions between clients' texts and points in time, in both directions. Tables of
 * rows go through ConvertTimeToFormat and ConvertFormatToTime, and a failing row prints its input.
 * The last test joins the two directions through UnixSeconds and checks which error FormatError
 * picks for a format name. The tests share no state, so rows can be added or moved freely.
 */
#include "module/history/internal/values/time_format.h"

#include <gtest/gtest.h>

#include <variant>

#include "module/history/internal/values/errors.h"

namespace veyra::module::history::values {
namespace {

using Written = std::variant<int64_t, std::string>;

// Rows before 1970 need rounding down: -1 falls on day -1 with 86399 seconds of that day left,
// hence 31.12.1969 23:59:59.
TEST(TimeFormat, Writing) {
  struct Case {
    int64_t ts;
    std::string format;
    // Equality of variants also compares which alternative is held, so "unix" must give a number
    // and not its digits as text.
    Written want;
  };
  const Case cases[] = {
      {1634026398, "unix", int64_t{1634026398}},
      {1634026398, "rfc3339", "2021-10-12T08:13:18Z"},
      {1634026398, "simple", "12.10.2021 08:13:18"},
      // Unknown names, the empty one included, write RFC 3339.
      {1634026398, "", "2021-10-12T08:13:18Z"},
      {1634026398, "iso", "2021-10-12T08:13:18Z"},
      // Milliseconds above 10^12, the fraction of the second dropped.
      {1634026398999, "unix", int64_t{1634026398}},
      {1634026398999, "rfc3339", "2021-10-12T08:13:18Z"},
      {1634026398999, "simple", "12.10.2021 08:13:18"},
      // 10^12 itself stays seconds; one more is milliseconds.
      {1000000000000, "unix", int64_t{1000000000000}},
      {1000000000001, "unix", int64_t{1000000000}},
      {1000000000001, "rfc3339", "2001-09-09T01:46:40Z"},
      // A millisecond count of 2001-09-09 01:46:40 or earlier reads as seconds.
      {999999999999, "unix", int64_t{999999999999}},
      {0, "rfc3339", "1970-01-01T00:00:00Z"},
      {-1, "simple", "31.12.1969 23:59:59"},
      {951782400, "rfc3339", "2000-02-29T00:00:00Z"},
  };
  // Each civil row gets a TimeJson of its own inside ConvertTimeToFormat, so no row sees a date
  // kept from the one before.
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertTimeToFormat(c.ts, c.format), c.want) << c.ts << " " << c.format;
  }
}

TEST(TimeFormat, Reading) {
  struct Case {
    std::string text;
    std::string format;
    // The whole instant in nanoseconds, fraction included: ".25" is padded to nine digits and adds
    // 250000000.
    int64_t want_ns;  // -1: fails
  };
  // Can serve as the marker because no row expects a successful read of one nanosecond before
  // 1970.
  constexpr int64_t kFails = -1;
  // The limits are met at different steps. 9223372036854775808 is refused while its digits are
  // read; its negative counterpart is read as the lowest int64 and then fails the range check.
  // 99999999999 is below the millisecond threshold, so it stays seconds and exceeds the 9223372036
  // that fit.
  const Case cases[] = {
      {"2021-10-12T10:13:18+02:00", "rfc3339", 1634026398'000000000},
      {"2021-10-12T08:13:18Z", "rfc3339", 1634026398'000000000},
      {"2021-10-12T08:13:18.25Z", "rfc3339", 1634026398'250000000},
      {"2021-10-12T06:13:18.000000001-02:00", "rfc3339", 1634026398'000000001},
      {"2021-10-12 08:13:18Z", "rfc3339", kFails},
      {"2021-10-12T08:13:18", "rfc3339", kFails},
      {"2021-02-29T08:13:18Z", "rfc3339", kFails},
      {"2021-10-12T24:00:00Z", "rfc3339", kFails},
      {"0001-01-01T00:00:00Z", "rfc3339", kFails},
      // Outside what nanoseconds in 64 bits hold.
      {"2263-01-01T00:00:00Z", "rfc3339", kFails},
      {"1677-01-01T00:00:00Z", "rfc3339", kFails},
      {"01.02.2021 10:00:00", "simple", 1612173600'000000000},
      {"01.02.2021 9:00:00", "simple", 1612170000'000000000},
      {"01.02.2021 10:00:00.5", "simple", 1612173600'500000000},
      {"1.2.2021 10:00:00", "simple", kFails},
      {"01.02.21 10:00:00", "simple", kFails},
      {"01.02.2021 10:0:00", "simple", kFails},
      {"01.02.2021T10:00:00", "simple", kFails},
      {"0", "unix", 0},
      {"1634026398", "unix", 1634026398'000000000},
      {"+1634026398", "unix", 1634026398'000000000},
      {"1634026398123", "unix", 1634026398'000000000},
      {"-5", "unix", -5'000000000},
      {"abc", "unix", kFails},
      {"", "unix", kFails},
      {"-", "unix", kFails},
      {"12.5", "unix", kFails},
      {"99999999999", "unix", kFails},          // seconds beyond the year 2262
      {"9223372036854775808", "unix", kFails},  // beyond int64
      {"-9223372036854775808", "unix", kFails},
      // Unknown formats read nothing.
      {"2021-10-12T08:13:18Z", "iso", kFails},
      {"1634026398", "", kFails},
  };
  for (const auto& c : cases) {
    auto got = ConvertFormatToTime(c.text, c.format);
    if (c.want_ns == kFails) {
      // Bad syntax, an unknown format and a point out of range must all give this same error.
      EXPECT_TRUE(!got && got.error().SameAs(kErrParsing)) << c.text << " " << c.format;
    } else {
      // Ends the whole test on failure, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << " " << c.format;
      EXPECT_EQ(got->time_since_epoch().count(), c.want_ns) << c.text;
    }
  }
}

TEST(TimeFormat, ReadBackInUTCAndTheFormatsErrors) {
  auto t = ConvertFormatToTime("2021-10-12T10:13:18+02:00", "rfc3339");
  ASSERT_TRUE(t);
  // The offset is not kept: 10:13:18+02:00 is stored two hours earlier and comes back with "Z".
  EXPECT_EQ(ConvertTimeToFormat(UnixSeconds(*t), "rfc3339"), Written("2021-10-12T08:13:18Z"));
  // Seconds round down, also before 1970.
  EXPECT_EQ(UnixSeconds(Time(std::chrono::nanoseconds(-1))), -1);

  // The unix error is also the fallback for names that are not formats, as the "iso" line expects.
  EXPECT_TRUE(FormatError("rfc3339").SameAs(kErrBadRFCTimeFormat));
  EXPECT_TRUE(FormatError("simple").SameAs(kErrBadSimpleTimeFormat));
  EXPECT_TRUE(FormatError("unix").SameAs(kErrBadUnixTimeFormat));
  EXPECT_TRUE(FormatError("iso").SameAs(kErrBadUnixTimeFormat));
  EXPECT_TRUE(kErrThingNotFound.SameAs(kErrPropertyNotFound));
}

}  // namespace
}  // namespace veyra::module::history::values
