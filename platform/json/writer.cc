#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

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
  std::string digits;  // significant digits without leading zeros
  int exp10 = 0;       // decimal exponent of the first digit
};

// The shortest round-trip digits of a finite, non-zero magnitude.
Digits Shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits += c;
  }
  d.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

std::string Plain(const Digits& d) {
  std::string out;
  int n = static_cast<int>(d.digits.size());
  if (d.exp10 < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  } else if (d.exp10 + 1 >= n) {
    out = d.digits;
    out.append(static_cast<size_t>(d.exp10 + 1 - n), '0');
  } else {
    out = d.digits.substr(0, static_cast<size_t>(d.exp10 + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exp10 + 1));
  }
  return out;
}

std::string Exponent(const Digits& d, int min_exp_digits) {
  std::string out = d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exp10 < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(d.exp10));
  while (static_cast<int>(e.size()) < min_exp_digits) e.insert(e.begin(), '0');
  out += e;
  return out;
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
      out += FormatNumber(v.template get<double>());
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

std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  double mag = std::fabs(value);
  Digits d = Shortest(mag);
  std::string body;
  if (mag < 1e-6 || mag >= 1e21) {
    body = Exponent(d, 1);
    // Exponents of one digit keep no leading zero ("1e-7"), as the other writers of the API do.
  } else {
    body = Plain(d);
  }
  return value < 0 ? "-" + body : body;
}

std::string FormatShortestG(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  double mag = std::fabs(value);
  Digits d = Shortest(mag);
  std::string body = (d.exp10 < -4 || d.exp10 >= 6) ? Exponent(d, 2) : Plain(d);
  return value < 0 ? "-" + body : body;
}

std::string Write(const nlohmann::json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

std::string Write(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return WriteAny(value, options);
}

}  // namespace veyra::json
