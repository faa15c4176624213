/*
 * Compares numbers held as int64, uint64 or double by exact value and tests divisibility. Integers
 * are not converted to double for a comparison, because above 2^53 neighbouring integers would
 * round to the same double and appear equal. Compare picks a helper by the pair of kinds, and
 * Equal treats its result 0 as equality.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "platform/json/writer.h"
#include "platform/jsonschema/program.h"

namespace veyra::jsonschema::internal {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

int Sign(bool less, bool greater) { return less ? -1 : (greater ? 1 : 0); }

// sign(a - d) for a finite or infinite, non-NaN d.
int CompareIntDouble(int64_t a, double d) {
  // The range tests must precede the cast, which is undefined for a double outside int64. -2^63
  // itself fits, hence `<` below.
  if (d >= kTwoTo63) return -1;
  if (d < -kTwoTo63) return 1;
  const double t = std::trunc(d);
  const auto ti = static_cast<int64_t>(t);
  if (a != ti) return Sign(a<ti, a> ti);
  // The whole parts are equal, so the fraction decides: 3 against 3.5 gives -1, -3 against -3.5
  // gives 1.
  return Sign(d > t, d < t);
}

int CompareUintDouble(uint64_t a, double d) {
  if (d >= kTwoTo64) return -1;
  if (d < 0) return 1;
  const double t = std::trunc(d);
  const auto tu = static_cast<uint64_t>(t);
  if (a != tu) return Sign(a<tu, a> tu);
  return Sign(d > t, d < t);
}

// |n| as an exact unsigned integer, when n is an integer below 2^64 in magnitude.
bool Magnitude(const Number& n, uint64_t* out) {
  switch (n.kind) {
    // Negating in unsigned arithmetic gives 2^63 for the smallest int64, where -n.i would
    // overflow.
    case Number::Kind::kInt:
      *out = n.i < 0 ? uint64_t{0} - static_cast<uint64_t>(n.i) : static_cast<uint64_t>(n.i);
      return true;
    case Number::Kind::kUint:
      *out = n.u;
      return true;
    case Number::Kind::kFloat: {
      const double a = std::fabs(n.d);
      // Written as a negation so that NaN is refused too.
      if (!(a < kTwoTo64) || a != std::trunc(a)) return false;
      *out = static_cast<uint64_t>(a);
      return true;
    }
  }
  return false;
}

}  // namespace

bool Number::IsIntegral() const {
  return kind != Kind::kFloat || (std::isfinite(d) && d == std::trunc(d));
}

double Number::AsDouble() const {
  switch (kind) {
    case Kind::kInt:
      return static_cast<double>(i);
    case Kind::kUint:
      return static_cast<double>(u);
    case Kind::kFloat:
      return d;
  }
  return d;
}

std::string Number::Format() const {
  switch (kind) {
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kUint:
      return std::to_string(u);
    case Kind::kFloat:
      return veyra::json::FormatNumber(d);
  }
  return {};
}

// Returns -1, 0 or 1, or 2 when either side is NaN, so test for 2 before reading the result as an
// order.
int Compare(const Number& a, const Number& b) {
  using K = Number::Kind;
  if (a.kind == K::kFloat && b.kind == K::kFloat) {
    if (std::isnan(a.d) || std::isnan(b.d)) return 2;
    return Sign(a.d<b.d, a.d> b.d);
  }
  if (a.kind == K::kFloat) {
    const int r = Compare(b, a);
    return r == 2 ? 2 : -r;
  }
  if (b.kind == K::kFloat) {
    if (std::isnan(b.d)) return 2;
    return a.kind == K::kInt ? CompareIntDouble(a.i, b.d) : CompareUintDouble(a.u, b.d);
  }
  if (a.kind == K::kInt && b.kind == K::kInt) return Sign(a.i<b.i, a.i> b.i);
  if (a.kind == K::kUint && b.kind == K::kUint) return Sign(a.u<b.u, a.u> b.u);
  if (a.kind == K::kInt) {
    // Without this test -1 would convert to 2^64 - 1 and rank above the unsigned value.
    if (a.i < 0) return -1;
    const auto au = static_cast<uint64_t>(a.i);
    return Sign(au<b.u, au> b.u);
  }
  if (b.i < 0) return 1;
  const auto bu = static_cast<uint64_t>(b.i);
  return Sign(a.u<bu, a.u> bu);
}

bool IsMultipleOf(const Number& value, const Number& divisor) {
  uint64_t v = 0, m = 0;
  // Signs do not matter: -6 and 3 give 6 % 3 == 0. A zero divisor falls through to the division,
  // whose infinite or NaN quotient returns false.
  if (Magnitude(value, &v) && Magnitude(divisor, &m) && m != 0) return v % m == 0;
  const double q = value.AsDouble() / divisor.AsDouble();
  if (!std::isfinite(q)) return false;
  const double r = std::fabs(q - std::round(q));
  // The tolerance absorbs binary rounding: 0.3 / 0.1 gives 2.9999999999999996, which still counts
  // as 3.
  return r <= 1e-12 * std::max(1.0, std::fabs(q));
}

}  // namespace veyra::jsonschema::internal
