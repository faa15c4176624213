#include "platform/smtp/encoding.h"

#include <cstddef>
#include <cstdint>

namespace veyra::smtp {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kMaxQpLine = 76;
// An encoded word may be 75 characters long: "=?UTF-8?q?" and "?=" take 12 of them.
constexpr size_t kMaxEncodedWord = 75;
constexpr std::string_view kWordStart = "=?UTF-8?q?";
constexpr std::string_view kWordEnd = "?=";
// Longer plain values are encoded so that no header line comes near the 998 character limit.
constexpr size_t kMaxPlainHeader = 900;

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('=');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

// Characters that RFC 2047 lets stand for themselves in a phrase (section 5, rule 3); the same
// set is then safe in unstructured fields too.
bool IsPlainInWord(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// The length of the UTF-8 sequence that starts with `lead`, so that words never split one.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t line = 0;  // characters on the current output line
  auto put = [&](std::string_view piece, bool last_on_line) {
    // A soft break leaves room for its "=" unless the piece ends the line.
    size_t limit = last_on_line ? kMaxQpLine : kMaxQpLine - 1;
    if (line + piece.size() > limit) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    bool at_break = i + 1 == text.size() || text[i + 1] == '\n' ||
                    (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    if ((c == ' ' || c == '\t') && !at_break) {
      put(std::string_view(&text[i], 1), false);
      continue;
    }
    if (c >= 33 && c <= 126 && c != '=') {
      put(std::string_view(&text[i], 1), at_break);
      continue;
    }
    std::string escaped;
    AppendEscaped(escaped, c);
    put(escaped, at_break);
  }
  return out;
}

bool NeedsEncodedWords(std::string_view value) {
  if (value.size() > kMaxPlainHeader) return true;
  if (value.find("=?") != std::string_view::npos) return true;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return true;
  }
  return false;
}

std::string EncodeHeaderValue(std::string_view value) {
  if (!NeedsEncodedWords(value)) return std::string(value);
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += "\r\n ";
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
  };
  const size_t room = kMaxEncodedWord - kWordStart.size() - kWordEnd.size();
  for (size_t i = 0; i < value.size();) {
    size_t n = SequenceLength(value[i]);
    if (i + n > value.size()) n = 1;
    std::string piece;
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = value[i + k];
      if (c == ' ') {
        piece.push_back('_');
      } else if (IsPlainInWord(c)) {
        piece.push_back(static_cast<char>(c));
      } else {
        AppendEscaped(piece, c);
      }
    }
    if (word.size() + piece.size() > room) flush();
    word += piece;
    i += n;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

}  // namespace veyra::smtp
