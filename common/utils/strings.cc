/*
 * Splits, filters, lower-cases, trims and escapes text, returning new strings. ToLower and
 * TrimSpace decode UTF-8 with ICU's U8_NEXT, which advances the index and yields a negative value
 * for malformed input; SplitString and EscapeHtml work byte by byte.
 */
#include "common/utils/strings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace veyra::utils {

std::vector<std::string> SplitString(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    // After the last piece this gives size() + 1, which ends the loop: for "a,b" start goes 0, 2,
    // 4.
    start = end + 1;
  }
  return out;
}

std::vector<std::string> RemoveEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The unsafe append below needs a valid code point. One bad byte grows to three here, so the
    // reserved size is only a first guess.
    if (c < 0) c = 0xFFFD;
    c = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string TrimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = length;
  int32_t end = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Begin is set at the first non-space character and end moves past each later one, so inner
    // spaces stay: " a b " gives 1 and 4. Blank input leaves begin at length and end at 0.
    if (c < 0 || !u_isUWhiteSpace(c)) {
      if (begin == length) begin = at;
      end = i;
    }
  }
  if (begin >= end) return std::string();
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::vector<std::string> LowerAllStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (!s.empty()) out.push_back(ToLower(s));
  }
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of multi-byte UTF-8 characters are 0x80 or above, so none of them matches an ASCII case.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace veyra::utils
