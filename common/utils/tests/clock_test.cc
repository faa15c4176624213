/*
 * Checks the replaceable clock, the conversions between milliseconds and timestamp text, and the
 * random tokens and UUIDs. The clock, the TZ variable and the UUID source are process-wide, so a
 * test that changes one puts it back before it ends. For the first two, scoped helpers do this in
 * their destructors.
 */
#include "common/utils/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "common/utils/random.h"
#include "re2/re2.h"

namespace veyra::utils {
namespace {

using namespace std::chrono;

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes over a changed TZ for local time once tzset runs, hence the call after
    // each change here and in the destructor.
    tzset();
  }
  ~ScopedTz() {
    // An unset TZ leaves old_ empty and is restored by removing the variable.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

class ScopedNow {
 public:
  // SetNow hands back the clock it replaces, which the destructor reinstalls.
  explicit ScopedNow(TimePoint t) : prev_(SetNow([t] { return t; })) {}
  ~ScopedNow() { SetNow(prev_); }

 private:
  NowFunc prev_;
};

TEST(Clock, TimeFunctionsReadTheReplaceableClock) {
  ScopedNow now(TimePoint{} + seconds(1'700'000'000) + nanoseconds(123'999'999));
  EXPECT_EQ(Unix(), 1'700'000'000);
  // 123,999,999 ns is cut to 123 ms; rounding would give 124.
  EXPECT_EQ(UnixMilli(), 1'700'000'000'123);
  EXPECT_EQ(UnixPlus(hours(1)), 1'700'003'600);
  EXPECT_EQ(Now().time_since_epoch(), seconds(1'700'000'000) + nanoseconds(123'999'999));
}

TEST(Clock, UnixMilliToMilliString) {
  struct Case {
    const char* tz;
    int64_t millis;
    const char* want;
  };
  // POSIX TZ offsets count westward, so "-5:30" yields +05:30 and "3" yields -03:00. Trailing
  // zeros of the fraction are dropped: 1500 ms prints as "1.5".
  const Case cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"UTC", 1500, "1970-01-01T00:00:01.5Z"},
      {"UTC", 1'700'000'000'120, "2023-11-14T22:13:20.12Z"},
      {"UTC", -1, "1969-12-31T23:59:59.999Z"},
      {"<+0530>-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"<-03>3", 1001, "1969-12-31T21:00:01.001-03:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(UnixMilliToMilliString(c.millis), c.want) << c.tz << " " << c.millis;
  }
}

TEST(Clock, StringToUnixMilli) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The "cut toward zero" row lies half a millisecond before the epoch; rounding down would give
  // -1. Since unparsed text also gives 0, a result of 0 alone does not tell the epoch from bad
  // input.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123},
      {"1970-01-01T05:30:00+05:30", 0},
      {"1969-12-31T21:00:01.001-03:00", 1001},
      {"1969-12-31T23:59:59.9995Z", 0},  // cut toward zero
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      // Not parsed: all 0.
      {"", 0},
      {"2023-11-14T22:13:20", 0},
      {"2023-11-14 22:13:20Z", 0},
      {"2023-11-14T22:13:20.Z", 0},
      {"2023-11-14T22:13:20.1234567891Z", 0},
      {"2023-02-29T00:00:00Z", 0},
      {"2023-11-14T24:00:00Z", 0},
      {"2023-11-14T22:13:20+0100", 0},
      {"2023-11-14T22:13:20Zjunk", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToUnixMilli(c.text), c.want) << c.text;
}

TEST(Random, TokensAndUuidsAreFreshAndWellFormed) {
  RE2 token_re("[0-9a-f]{16}");
  RE2 hex32_re("[0-9a-f]{64}");
  // The fixed 4 and the [89ab] digit are the version and variant bits that RandomUuid sets.
  RE2 uuid_re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = RandToken();
    ASSERT_TRUE(token);
    EXPECT_TRUE(RE2::FullMatch(*token, token_re)) << *token;
    auto uuid = Uuid();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(RE2::FullMatch(*uuid, uuid_re)) << *uuid;
    auto hex = RandHex(32);
    ASSERT_TRUE(hex);
    EXPECT_TRUE(RE2::FullMatch(*hex, hex32_re)) << *hex;
    seen.insert(*token);
    seen.insert(*uuid);
    seen.insert(*hex);
  }
  // 50 rounds add three texts each, so a single repeat would leave fewer than 150.
  EXPECT_EQ(seen.size(), 150u);
}

TEST(Random, UuidIsReplaceable) {
  auto prev = SetUuid([]() -> Result<std::string> { return "fixed"; });
  EXPECT_EQ(*Uuid(), "fixed");
  // Putting the earlier source back lets later code in this process draw random UUIDs again.
  SetUuid(prev);
  EXPECT_EQ(Uuid()->size(), 36u);
}

}  // namespace
}  // namespace veyra::utils
