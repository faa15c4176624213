#include "platform/json/writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veyra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// An ASCII character that a JSON string holds as it is.
bool IsPlain(unsigned char c, bool escape_html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
         !(escape_html && (c == '<' || c == '>' || c == '&'));
}

struct Digits {
  char digits[17];  // significant digits without leading zeros (17 at most for a double)
  int size = 0;
  int exp10 = 0;  // decimal exponent of the first digit
};

// The shortest round-trip digits of a finite, non-zero magnitude.
Digits Shortest(double v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.size++] = *p;
  }
  // "e+XX" or "e-XX"; from_chars takes no '+'.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, d.exp10);
  return d;
}

char* PutDigits(char* out, const char* digits, size_t n) {
  std::memcpy(out, digits, n);
  return out + n;
}

char* PutPlain(char* out, const Digits& d) {
  const auto size = static_cast<size_t>(d.size);
  if (d.exp10 < 0) {
    *out++ = '0';
    *out++ = '.';
    const auto zeros = static_cast<size_t>(-d.exp10 - 1);
    std::memset(out, '0', zeros);
    return PutDigits(out + zeros, d.digits, size);
  }
  const auto whole = static_cast<size_t>(d.exp10 + 1);
  if (whole >= size) {
    out = PutDigits(out, d.digits, size);
    std::memset(out, '0', whole - size);
    return out + (whole - size);
  }
  out = PutDigits(out, d.digits, whole);
  *out++ = '.';
  return PutDigits(out, d.digits + whole, size - whole);
}

char* PutExponent(char* out, const Digits& d, int min_exp_digits) {
  *out++ = d.digits[0];
  if (d.size > 1) {
    *out++ = '.';
    out = PutDigits(out, d.digits + 1, static_cast<size_t>(d.size - 1));
  }
  *out++ = 'e';
  *out++ = d.exp10 < 0 ? '-' : '+';
  char e[8];
  auto res = std::to_chars(e, e + sizeof e, std::abs(d.exp10));
  const int n = static_cast<int>(res.ptr - e);
  for (int i = n; i < min_exp_digits; ++i) *out++ = '0';
  return PutDigits(out, e, static_cast<size_t>(n));
}

// Exact powers of ten as doubles (all up to 10^22 are).
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The decimals below 10^15 with `k` digits after the point: the one nearest to `mag` reads back
// as `mag` exactly when its quotient m / 10^k, correctly rounded, is `mag` (both operands are
// exact doubles). Decimals of at most 15 significant digits read back as distinct doubles, so it
// is the only one of its length that does; and rounding finds it, since mag * 10^k lies within
// a fraction of a unit of it.
bool ShortDecimal(double mag, int k, double& m) {
  const double scaled = mag * kPow10[k];
  if (scaled >= 1e15) return false;
  // Rounded to the nearest integer by the addition's own rounding (exact below 2^52), which is
  // quicker than a call of the rounding functions.
  m = (scaled + 0x1p52) - 0x1p52;
  return m / kPow10[k] == mag;
}

// The shortest fixed form of `mag` (in [1e-6, 1e15)) when it has at most 15 significant digits,
// which is what std::to_chars writes for it, without its general algorithm; nullptr otherwise.
// Whether a k-digit form exists grows with k: after the few digits that most values have, the
// longest form allowed is tried, so that a number of full precision costs few tries.
char* PutShortDecimal(char* out, double mag) {
  // mag < 2^(e + 1) and 78913 / 2^18 is log10(2) within 1e-6, so mag * 10^kmax < 10^15.
  const int e = static_cast<int>((std::bit_cast<uint64_t>(mag) >> 52) & 0x7ff) - 1023;
  const int kmax = std::min(22, 15 + ((-(e + 1) * 78913) >> 18));
  if (kmax < 0) return nullptr;
  const int quick = std::min(kmax, 3);
  double m = 0;
  int k = 0;
  while (k <= quick && !ShortDecimal(mag, k, m)) ++k;
  if (k > quick) {
    if (kmax == quick || !ShortDecimal(mag, kmax, m)) return nullptr;
    while (k < kmax && !ShortDecimal(mag, k, m)) ++k;
    if (k == kmax) ShortDecimal(mag, k, m);
  }
  // The digits go straight to `out` and the point is put in by moving the fraction's digits one
  // by one: a copy of digits just written one by one would wait until they are stored.
  const auto frac = static_cast<size_t>(k);
  const auto digits = static_cast<uint64_t>(m);  // below 10^15: at most 15 digits
  if (frac == 0) return std::to_chars(out, out + 15, digits).ptr;
  const auto n = static_cast<size_t>(std::to_chars(out, out + 15, digits).ptr - out);
  if (n > frac) {
    for (size_t i = n; i > n - frac; --i) out[i] = out[i - 1];
    out[n - frac] = '.';
    return out + n + 1;
  }
  // 0.00ddd: the digits move right past the point and the zeros.
  const size_t shift = 2 + (frac - n);
  for (size_t i = n; i-- > 0;) out[i + shift] = out[i];
  out[0] = '0';
  out[1] = '.';
  for (size_t i = 2; i < shift; ++i) out[i] = '0';
  return out + shift + n;
}

template <typename J>
void WriteValue(std::string& out, const J& v, const WriteOptions& o, int depth) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level * o.indent), ' ');
  };
  const char* comma = (o.spaced && o.indent == 0) ? ", " : ",";
  const char* colon = (o.spaced || o.indent > 0) ? ": " : ":";
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>(), o.escape_html);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += comma;
        first = false;
        if (o.indent > 0) newline(depth + 1);
        WriteValue(out, item, o, depth + 1);
      }
      if (o.indent > 0) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += comma;
        first = false;
        if (o.indent > 0) newline(depth + 1);
        AppendQuoted(out, it.key(), o.escape_html);
        out += colon;
        WriteValue(out, it.value(), o, depth + 1);
      }
      if (o.indent > 0) newline(depth);
      out += '}';
      break;
    }
  }
}

template <typename J>
std::string WriteAny(const J& value, const WriteOptions& options) {
  std::string out;
  WriteValue(out, value, options, 0);
  if (options.trailing_newline) out += '\n';
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters that stand as they are goes in one piece.
    size_t plain = i;
    while (plain < s.size() && IsPlain(static_cast<unsigned char>(s[plain]), escape_html)) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view text, bool escape_html) {
  std::string out;
  AppendQuoted(out, text, escape_html);
  return out;
}

char* WriteNumber(char* out, double value) {
  if (!std::isfinite(value)) return PutDigits(out, "null", 4);
  if (value == 0) return std::signbit(value) ? PutDigits(out, "-0", 2) : PutDigits(out, "0", 1);
  const double mag = std::fabs(value);
  if (value < 0) *out++ = '-';
  if (mag >= 1e-6 && mag < 1e15) {
    if (char* end = PutShortDecimal(out, mag)) return end;
  }
  if (mag >= 1e-6 && mag < 0x1p53) {
    // The shortest round-trip digits without an exponent. From 2^53 on, where every double is
    // whole, this form would spell out the exact integer: there the digits are padded with zeros.
    return std::to_chars(out, out + kMaxNumberSize - 1, mag, std::chars_format::fixed).ptr;
  }
  const Digits d = Shortest(mag);
  if (mag >= 1e-6 && mag < 1e21) return PutPlain(out, d);
  // Exponents of one digit keep no leading zero ("1e-7"), as the other writers of the API do.
  return PutExponent(out, d, 1);
}

void AppendNumber(std::string& out, double value) {
  char buf[kMaxNumberSize];
  out.append(buf, WriteNumber(buf, value));
}

std::string FormatNumber(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

std::string FormatShortestG(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const double mag = std::fabs(value);
  const Digits d = Shortest(mag);
  char buf[kMaxNumberSize];
  char* out = buf;
  if (value < 0) *out++ = '-';
  if (d.exp10 < -4 || d.exp10 >= 6) {
    out = PutExponent(out, d, 2);
  } else {
    out = PutPlain(out, d);
  }
  return std::string(buf, out);
}

std::string Write(const nlohmann::json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

std::string Write(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

}  // namespace veyra::json
