/*
 * Decides whether a string satisfies a named "format". FormatByName turns the schema's name into
 * an enum value, and MatchesFormat sends the text to the predicate for that value. The predicates
 * keep no state and build on one another: IsDateTime splits its text for IsDate and IsTime,
 * IsEmail passes the domain to IsHostname, IsIpv4 or IsIpv6, and IsUri is IsUriReference plus a
 * required scheme. A name missing from the table becomes kNone, which accepts any text.
 */
#include "platform/jsonschema/format.h"

#include <arpa/inet.h>

#include <string>

#include "platform/jsonschema/regex.h"

namespace veyra::jsonschema::internal {
namespace {

// Plain ASCII ranges do not depend on the locale and, unlike std::isdigit, have defined behaviour
// for a negative char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `n` digits at `pos` into `out`.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  // On failure `out` keeps its old value, so callers must test the result before using the number.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// full-date of RFC 3339: YYYY-MM-DD with a day that exists.
bool IsDate(std::string_view s) {
  int year = 0, month = 0, day = 0;
  // The size test comes first, so the separator positions exist by the time they are read.
  if (s.size() != 10 || !Digits(s, 0, 4, &year) || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  // 2000-02-29 passes because 400 divides 2000; 1900-02-29 fails because 100 divides 1900 and 400
  // does not.
  const int max_day = (month == 2 && IsLeap(year)) ? 29 : kDays[month - 1];
  return day <= max_day;
}

// full-time of RFC 3339: HH:MM:SS[.frac](Z|+HH:MM|-HH:MM).
bool IsTime(std::string_view s) {
  int hour = 0, minute = 0, second = 0;
  // The size test stands before s[2] and s[5] are read, as Digits has vouched for the first two
  // characters alone.
  if (!Digits(s, 0, 2, &hour) || s.size() < 8 || s[2] != ':' || !Digits(s, 3, 2, &minute) ||
      s[5] != ':' || !Digits(s, 6, 2, &second)) {
    return false;
  }
  // Second 60 admits a leap second, at any hour and minute.
  if (hour > 23 || minute > 59 || second > 60) return false;
  size_t pos = 8;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    // A dot needs at least one digit after it: "12:00:00.Z" fails.
    if (pos == start) return false;
  }
  // The offset is mandatory, so a bare "12:00:00" ends here.
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int off_hour = 0, off_minute = 0;
  // The exact length is tested first, which keeps s[pos + 3] in range and rules out trailing text.
  return s.size() == pos + 6 && Digits(s, pos + 1, 2, &off_hour) && s[pos + 3] == ':' &&
         Digits(s, pos + 4, 2, &off_minute) && off_hour <= 23 && off_minute <= 59;
}

bool IsDateTime(std::string_view s) {
  // 20 is the shortest form: ten characters of date, the separator and "HH:MM:SSZ". It also
  // guarantees that s[10] exists.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
  return IsDate(s.substr(0, 10)) && IsTime(s.substr(11));
}

// RFC 1123 host name: dot-separated labels of letters, digits and inner hyphens.
bool IsHostname(std::string_view s) {
  // One trailing dot, the root of a fully qualified name, is dropped before the length limit
  // applies. A lone "." becomes empty and fails.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // `<=` gives a name that still ends in a dot one more round with an empty label: "a.." is cut to
  // "a." and then rejected. Otherwise the last label sets start to size + 1, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsIpv4(std::string_view s) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    const size_t start = pos;
    int value = 0;
    // Stops after three digits, so a fourth one meets the test for '.' below and fails, as in
    // "1234.1.1.1".
    while (pos < s.size() && IsDigit(s[pos]) && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    const size_t len = pos - start;
    // A leading zero would be read as octal by some parsers.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (pos == s.size()) break;
    // A dot after the fourth part fails here; a trailing dot after an earlier part, as in
    // "1.2.3.", fails in the next round with len == 0.
    if (s[pos] != '.' || parts == 4) return false;
    ++pos;
  }
  return parts == 4;
}

bool IsIpv6(std::string_view s) {
  // 45 characters is the longest textual IPv6 address, one with an embedded dotted IPv4 tail.
  if (s.empty() || s.size() > 45) return false;
  // inet_pton wants a NUL-terminated string, which a string_view does not promise.
  const std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsAtext(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  // Bytes from 0x80 up are accepted, so UTF-8 local parts pass. The cast matters where char is
  // signed.
  return IsAlpha(c) || IsDigit(c) || kSpecials.find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// addr-spec of RFC 5322 in its dot-atom form, with a host name or an address literal.
bool IsEmail(std::string_view s) {
  // Splits at the last '@'. An earlier one stays in the local part and is refused there, since
  // IsAtext does not accept it.
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
  char prev = 0;
  for (char c : local) {
    if (c == '.' && prev == '.') return false;
    if (c != '.' && !IsAtext(c)) return false;
    prev = c;
  }
  if (domain.front() == '[' && domain.back() == ']') {
    std::string_view literal = domain.substr(1, domain.size() - 2);
    // For "user@[IPv6:::1]" the literal is "IPv6:::1", and "::1" goes to IsIpv6.
    if (literal.substr(0, 5) == "IPv6:") return IsIpv6(literal.substr(5));
    return IsIpv4(literal);
  }
  return IsHostname(domain);
}

bool IsUriChar(char c) {
  static constexpr std::string_view kOther = "-._~:/?#[]@!$&'()*+,;=";
  // '%' is left out on purpose: HasUriChars accepts it with two hex digits after it.
  return IsAlpha(c) || IsDigit(c) || kOther.find(c) != std::string_view::npos;
}

// The characters of an RFC 3986 reference: unreserved, reserved and %-escapes.
bool HasUriChars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!IsUriChar(s[i])) {
      return false;
    }
  }
  return true;
}

// The length of a scheme followed by ':' at the start of `s`, or 0.
size_t SchemeLength(std::string_view s) {
  // A scheme starts with a letter, so a successful result is at least 1 and 0 can stand for
  // "none".
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool IsUriReference(std::string_view s) {
  if (!HasUriChars(s)) return false;
  // Without a scheme, a first segment with ':' would read as one.
  if (SchemeLength(s) == 0) {
    const size_t colon = s.find(':');
    const size_t stop = s.find_first_of("/?#");
    // "a/b:c" passes because its colon follows a slash; "1a:b" fails, as "1a" is no scheme.
    if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
      return false;
    }
  }
  // '[' and ']' only delimit an IP literal host.
  const size_t bracket = s.find_first_of("[]");
  if (bracket != std::string_view::npos) {
    const size_t host = s.find("//");
    if (host == std::string_view::npos || bracket != host + 2) return false;
    const size_t close = s.find(']', host);
    if (close == std::string_view::npos ||
        s.find_first_of("[]", close + 1) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsUri(std::string_view s) { return SchemeLength(s) > 0 && IsUriReference(s); }

bool IsJsonPointer(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // '~' is the escape character: "~0" stands for '~' and "~1" for '/'. A '~' at the very end
    // fails too.
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool IsRegex(std::string_view s) { return Regex::Compile(s, nullptr) != nullptr; }

}  // namespace

// The match is exact and case-sensitive. A new format needs an enumerator, an entry here and a
// case in MatchesFormat; without the entry its name yields kNone and goes unchecked.
Format FormatByName(std::string_view name) {
  struct Entry {
    std::string_view name;
    Format format;
  };
  static constexpr Entry kFormats[] = {
      {"date-time", Format::kDateTime},
      {"date", Format::kDate},
      {"time", Format::kTime},
      {"email", Format::kEmail},
      {"hostname", Format::kHostname},
      {"ipv4", Format::kIpv4},
      {"ipv6", Format::kIpv6},
      {"uri", Format::kUri},
      {"uri-reference", Format::kUriReference},
      {"json-pointer", Format::kJsonPointer},
      {"regex", Format::kRegex},
  };
  for (const auto& e : kFormats) {
    if (e.name == name) return e.format;
  }
  return Format::kNone;
}

bool MatchesFormat(Format format, std::string_view text) {
  switch (format) {
    case Format::kNone:
      return true;
    case Format::kDateTime:
      return IsDateTime(text);
    case Format::kDate:
      return IsDate(text);
    case Format::kTime:
      return IsTime(text);
    case Format::kEmail:
      return IsEmail(text);
    case Format::kHostname:
      return IsHostname(text);
    case Format::kIpv4:
      return IsIpv4(text);
    case Format::kIpv6:
      return IsIpv6(text);
    case Format::kUri:
      return IsUri(text);
    case Format::kUriReference:
      return IsUriReference(text);
    case Format::kJsonPointer:
      return IsJsonPointer(text);
    case Format::kRegex:
      return IsRegex(text);
  }
  return true;
}

}  // namespace veyra::jsonschema::internal
