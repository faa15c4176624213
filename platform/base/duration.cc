/*
 * Converts between nanosecond counts and text such as "1h2m3.5s". Formatting peels decimal digits
 * and then units off an unsigned magnitude; parsing adds up number and unit groups, also unsigned,
 * and applies the sign last. Parsing rejects totals beyond the int64 maximum.
 */
#include "platform/base/duration.h"

#include <cstdint>
#include <limits>

namespace veyra {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed into the end of buf; returns
// the new start and the integer part.
std::string Fraction(uint64_t& v, int prec) {
  std::string out;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding one before negating keeps the most negative count from overflowing; the one is put back
  // after the cast.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = Fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // For 3723.5 s this leaves u = 3723 and ".5"; then 3723 % 60 gives "3.5s", 62 % 60 gives "2m",
    // and 1 remains as "1h".
    std::string frac = Fraction(u, 9);
    std::string secs = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      secs = std::to_string(u % 60) + "m" + secs;
      u /= 60;
      if (u > 0) secs = std::to_string(u) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail("time: invalid duration " + quoted);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return Fail("time: invalid duration " + quoted);
    }
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Up to this bound, ten times the value plus 9 still fits. Past it the number may wrap, but
      // the flag makes the result unused.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool had_whole = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits too fine to fit are skipped yet still consumed, and scale grows only with digits
        // that were kept.
        if (frac < (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      had_frac = j > 0;
      s.remove_prefix(j);
    }
    // Accepts "1.s" and ".5s" but not a dot without digits on either side.
    if (!had_whole && !had_frac) return Fail("time: invalid duration " + quoted);
    if (overflow) return Fail("time: invalid duration " + quoted);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs to the next digit or dot, so "1h30m" yields "h" and leaves "30m" for the next
    // round.
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit.empty()) {
      return Fail("time: missing unit in duration " + quoted);
    } else if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000;
    } else {
      return Fail("time: unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    }
    // Dividing first shows that the product below cannot overflow.
    if (whole > kMax / mult) return Fail("time: invalid duration " + quoted);
    uint64_t v = whole * mult;
    // For "1.5h", frac is 5 and scale 10, adding 5 * 360000000000 ns, which is 30 minutes. The
    // cast drops any part of a nanosecond.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<double>(frac) * (mult / scale));
    total += v;
    // Groups that fit singly can still be too much together, as in "2562047h48m".
    if (total > kMax) return Fail("time: invalid duration " + quoted);
  }
  int64_t n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

}  // namespace veyra
