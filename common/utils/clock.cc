/*
 * Supplies the current time through a replaceable function and converts between milliseconds since
 * 1970 and RFC 3339 text. Unix, UnixMilli and UnixPlus all read Now, so one SetNow changes them
 * together; the text functions take their value from the caller. Seconds are rounded down but
 * milliseconds are cut toward zero, so the two round differently before 1970.
 */
#include "common/utils/clock.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <memory>

namespace veyra::utils {
namespace {

// A null pointer stands for the system clock. Being a function-local static, the slot is ready
// even for callers that run during static initialisation.
std::atomic<std::shared_ptr<const NowFunc>>& NowSlot() {
  static std::atomic<std::shared_ptr<const NowFunc>> slot;
  return slot;
}

// Milliseconds since 1970 of a point given as seconds and a non-negative nanosecond part,
// cut toward zero.
int64_t MillisTowardZero(int64_t secs, int64_t nanos) {
  int64_t ms = secs * 1000 + nanos / 1'000'000;
  // The nanoseconds count up from the second, so the sum is rounded down. For -1.5 ms, secs is -1
  // and nanos 998500000, giving -1000 + 998 = -2, which this raises to -1.
  if (secs < 0 && nanos % 1'000'000 != 0) ++ms;
  return ms;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Returns false when the text is too short, so callers need no length check of their own; `out` is
// meaningful only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

TimePoint Now() {
  // The local pointer keeps the function alive during the call even if SetNow replaces it
  // meanwhile.
  auto fn = NowSlot().load(std::memory_order_acquire);
  if (fn) return (*fn)();
  return std::chrono::system_clock::now();
}

NowFunc SetNow(NowFunc now) {
  std::shared_ptr<const NowFunc> next;
  if (now) next = std::make_shared<const NowFunc>(std::move(now));
  auto prev = NowSlot().exchange(std::move(next), std::memory_order_acq_rel);
  // An empty function means the system clock was in use, so handing the result back to SetNow
  // restores the earlier state.
  return prev ? *prev : NowFunc{};
}

int64_t Unix() {
  return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
}

int64_t UnixMilli() {
  auto since = Now().time_since_epoch();
  // Rounding down keeps the remainder non-negative, as MillisTowardZero requires.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return MillisTowardZero(secs.count(), nanos.count());
}

int64_t UnixPlus(Duration d) {
  auto t = Now() + std::chrono::duration_cast<TimePoint::duration>(d);
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string UnixMilliToMilliString(int64_t millis) {
  // Flooring keeps the fraction within 0 to 999: -1 becomes second -1 and fraction 999.
  int64_t secs = FloorDiv(millis, 1000);
  int frac = static_cast<int>(millis - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // 50 becomes "050" and then "05". The fraction is not zero here, so the trimming stops at a
    // digit.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long abs_min = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", sign, abs_min / 60, abs_min % 60);
  }
  return out;
}

int64_t StringToUnixMilli(std::string_view s) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The length test must precede the direct indexing that follows it.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return 0;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return 0;
    // Pads to nine digits, so ".5" becomes 500000000 nanoseconds.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  if (pos >= s.size()) return 0;
  int64_t offset_secs = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return 0;
    }
    offset_secs = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset_secs = -offset_secs;
    pos += 6;
  } else {
    return 0;
  }
  if (pos != s.size()) return 0;
  if (hour > 23 || minute > 59 || second > 59) return 0;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses days the calendar lacks, such as 30 February.
  if (!ymd.ok()) return 0;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00.
  int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 +
                 second - offset_secs;
  return MillisTowardZero(secs, nanos);
}

}  // namespace veyra::utils
