#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

void AppendPlain(std::string& out, const Digits& d) {
  std::string_view digits(d.digits, static_cast<size_t>(d.size));
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += digits;
  } else if (d.exp10 + 1 >= d.size) {
    out += digits;
    out.append(static_cast<size_t>(d.exp10 + 1 - d.size), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(d.exp10 + 1));
    out += '.';
    out += digits.substr(static_cast<size_t>(d.exp10 + 1));
  }
}

void AppendExponent(std::string& out, const Digits& d, int min_exp_digits) {
  out += d.digits[0];
  if (d.size > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<size_t>(d.size - 1));
  }
  out += 'e';
  out += d.exp10 < 0 ? '-' : '+';
  char e[8];
  auto res = std::to_chars(e, e + sizeof e, std::abs(d.exp10));
  const int n = static_cast<int>(res.ptr - e);
  if (n < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits - n), '0');
  out.append(e, res.ptr);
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

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  const double mag = std::fabs(value);
  if (mag >= 1e-6 && mag < 0x1p53) {
    // The shortest round-trip digits without an exponent. From 2^53 on, where every double is
    // whole, this form would spell out the exact integer: there the digits are padded with zeros.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, res.ptr);
    return;
  }
  if (value < 0) out += '-';
  const Digits d = Shortest(mag);
  if (mag >= 1e-6 && mag < 1e21) {
    AppendPlain(out, d);
  } else {
    // Exponents of one digit keep no leading zero ("1e-7"), as the other writers of the API do.
    AppendExponent(out, d, 1);
  }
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
  std::string out = value < 0 ? "-" : "";
  if (d.exp10 < -4 || d.exp10 >= 6) {
    AppendExponent(out, d, 2);
  } else {
    AppendPlain(out, d);
  }
  return out;
}

std::string Write(const nlohmann::json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

std::string Write(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

}  // namespace veyra::json
