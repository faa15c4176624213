#include "module/history/internal/values/time_format.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include "module/history/internal/values/errors.h"

namespace veyra::module::history::values {
namespace {

constexpr int64_t kMillisThreshold = 1'000'000'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back; any int64 year range that the
// arithmetic holds.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Seconds since 1970 with a non-negative fraction in nanoseconds.
struct Instant {
  int64_t secs = 0;
  int64_t nanos = 0;
};

// Values above 10^12 are milliseconds: whole seconds, toward zero.
Instant Truncate(Instant t) {
  if (t.secs > kMillisThreshold) return {t.secs / 1000, 0};
  return t;
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  pos += n;
  return true;
}

bool Literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// An optional fraction of the second: '.' and one to nine digits.
bool Fraction(std::string_view s, size_t& pos, int64_t& nanos) {
  nanos = 0;
  if (pos >= s.size() || s[pos] != '.') return true;
  ++pos;
  size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  size_t n = pos - start;
  if (n == 0 || n > 9) return false;
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  return true;
}

bool MakeInstant(int year, int month, int day, int hour, int minute, int second,
                 int64_t offset_secs, int64_t nanos, Instant& out) {
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  out.secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  out.nanos = nanos;
  return true;
}

bool ReadRFC3339(std::string_view s, Instant& out) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, pos, 4, year) || !Literal(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Literal(s, pos, '-') || !Digits(s, pos, 2, day) || !Literal(s, pos, 'T') ||
      !Digits(s, pos, 2, hour) || !Literal(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Literal(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return false;
  }
  int64_t nanos;
  if (!Fraction(s, pos, nanos) || pos >= s.size()) return false;
  int64_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!Digits(s, pos, 2, oh) || !Literal(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return false;
    }
    offset = (oh * 60 + om) * 60;
    if (negative) offset = -offset;
  } else {
    return false;
  }
  return pos == s.size() && MakeInstant(year, month, day, hour, minute, second, offset, nanos, out);
}

// "02.01.2006 15:04:05" in UTC; the hour may have one digit.
bool ReadSimple(std::string_view s, Instant& out) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, pos, 2, day) || !Literal(s, pos, '.') || !Digits(s, pos, 2, month) ||
      !Literal(s, pos, '.') || !Digits(s, pos, 4, year) || !Literal(s, pos, ' ')) {
    return false;
  }
  size_t hour_digits = pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9' ? 2 : 1;
  if (!Digits(s, pos, hour_digits, hour) || !Literal(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Literal(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return false;
  }
  int64_t nanos;
  if (!Fraction(s, pos, nanos) || pos != s.size()) return false;
  return MakeInstant(year, month, day, hour, minute, second, 0, nanos, out);
}

// A decimal integer with an optional sign, in the range of int64.
bool ReadUnix(std::string_view s, Instant& out) {
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  if (pos == s.size()) return false;
  // Accumulated as a negative number, whose range reaches one further.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; pos < s.size(); ++pos) {
    if (s[pos] < '0' || s[pos] > '9') return false;
    int digit = s[pos] - '0';
    if (v < (kMin + digit) / 10) return false;
    v = v * 10 - digit;
  }
  if (!negative) {
    if (v == kMin) return false;
    v = -v;
  }
  out = {v, 0};
  return true;
}

void TwoDigits(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

TimeJson::TimeJson(std::string_view format)
    : form_(format == kUnix     ? Form::kUnix
            : format == kSimple ? Form::kSimple
                                : Form::kRFC3339) {}

// The date and time of `secs` in UTC, RFC 3339 ("2006-01-02T15:04:05Z") or "simple" ("02.01.2006
// 15:04:05"). Years of four digits are laid out by hand, the date once per day; others (rare)
// through fmt's padding.
char* TimeJson::Write(char* out, int64_t ts) {
  const int64_t secs = Truncate({ts, 0}).secs;
  if (form_ == Form::kUnix) {
    if (size_ == 0 || secs != next_) {
      size_ = static_cast<size_t>(std::to_chars(text_, text_ + sizeof text_, secs).ptr - text_);
    }
    // The whole buffer, a copy of fixed size without a call; what lies past the text is
    // overwritten by what follows it.
    static_assert(sizeof text_ <= kMaxSize);
    std::memcpy(out, text_, sizeof text_);
    out += size_;
    // The text of the next second is counted up now, for a page's samples a second apart: the
    // digits changed here are read again only by the next call, not by this copy (a read of
    // bytes just written one by one waits until they are stored).
    next_ = secs + 1;
    bool counted = secs >= 0 && secs < std::numeric_limits<int64_t>::max();
    for (size_t i = size_; counted && i-- > 0;) {
      if (text_[i] != '9') {
        ++text_[i];
        break;
      }
      text_[i] = '0';
      counted = i > 0;
    }
    // A digit more (or no next second at all): written anew.
    if (!counted) size_ = 0;
    return out;
  }
  const bool simple = form_ == Form::kSimple;
  int64_t days = FloorDiv(secs, 86400);
  // The seconds of the day without days * 86400, which leaves int64 near its ends.
  int64_t rest = secs % 86400;
  if (rest < 0) rest += 86400;
  const int64_t h = rest / 3600, m = rest / 60 % 60, s = rest % 60;
  *out++ = '"';
  if (days != day_) {
    Civil c = CivilFromDays(days);
    if (c.year < 0 || c.year > 9999) {
      auto res = simple
                     ? fmt::format_to_n(out, kMaxSize - 2, "{:02}.{:02}.{:04} {:02}:{:02}:{:02}",
                                        c.day, c.month, c.year, h, m, s)
                     : fmt::format_to_n(out, kMaxSize - 2, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                                        c.year, c.month, c.day, h, m, s);
      *res.out = '"';
      return res.out + 1;
    }
    day_ = days;
    char* year = simple ? date_ + 6 : date_;
    TwoDigits(year, c.year / 100);
    TwoDigits(year + 2, c.year % 100);
    if (simple) {
      TwoDigits(date_, c.day);
      date_[2] = '.';
      TwoDigits(date_ + 3, c.month);
      date_[5] = '.';
      date_[10] = ' ';
    } else {
      date_[4] = '-';
      TwoDigits(date_ + 5, c.month);
      date_[7] = '-';
      TwoDigits(date_ + 8, c.day);
      date_[10] = 'T';
    }
  }
  std::memcpy(out, date_, sizeof date_);
  out += sizeof date_;
  TwoDigits(out, h);
  out[2] = ':';
  TwoDigits(out + 3, m);
  out[5] = ':';
  TwoDigits(out + 6, s);
  out += 8;
  if (!simple) *out++ = 'Z';
  *out++ = '"';
  return out;
}

int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::variant<int64_t, std::string> ConvertTimeToFormat(int64_t ts, std::string_view format) {
  if (format == kUnix) return Truncate({ts, 0}).secs;
  char text[TimeJson::kMaxSize];
  char* end = TimeJson(format).Write(text, ts);
  // Without the quotes.
  return std::string(text + 1, end - 1);
}

void AppendTimeJson(std::string& out, int64_t ts, std::string_view format) {
  char text[TimeJson::kMaxSize];
  out.append(text, TimeJson(format).Write(text, ts));
}

Result<Time> ConvertFormatToTime(std::string_view text, std::string_view format) {
  Instant t;
  bool read = false;
  if (format == kRFC3339) {
    read = ReadRFC3339(text, t);
  } else if (format == kSimple) {
    read = ReadSimple(text, t);
  } else if (format == kUnix) {
    read = ReadUnix(text, t);
  }
  if (!read) return Fail(kErrParsing);
  t = Truncate(t);
  // Only what nanoseconds in int64 hold; the zero point of the calendar (year 1) lies outside.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (t.secs > kMax / kNanosPerSecond || t.secs < kMin / kNanosPerSecond) return Fail(kErrParsing);
  int64_t base = t.secs * kNanosPerSecond;
  if (base > 0 && t.nanos > kMax - base) return Fail(kErrParsing);
  return Time(std::chrono::nanoseconds(base + t.nanos));
}

const Error& FormatError(std::string_view format) {
  if (format == kSimple) return kErrBadSimpleTimeFormat;
  if (format == kRFC3339) return kErrBadRFCTimeFormat;
  return kErrBadUnixTimeFormat;
}

}  // namespace veyra::module::history::values
