/*
 * Turns the text of one mailbox into a display name and an envelope address, and writes such a
 * pair back as a header value. ParseAddress drives a Parser, a cursor over the text whose steps
 * each leave it behind what they have read, so they must be called in the order of the grammar.
 * The text is tried as a bare address first; if that does not reach the end, the cursor is rewound
 * and an optional phrase and an address in angle brackets are read instead. FormatAddress works
 * without the parser but relies on the same character classes to decide when a name needs quotes.
 */
#include "platform/smtp/address.h"

#include <cstddef>
#include <string>
#include <utility>

#include "platform/smtp/encoding.h"

namespace veyra::smtp {
namespace {

const Error kErrInvalidAddress = Error::New("mail: invalid address");

tl::unexpected<Error> Invalid(std::string_view why) {
  return Fail(Error::WithText(kErrInvalidAddress, "mail: " + std::string(why)));
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAtext(unsigned char c) {
  return IsAsciiAlnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDotAtomText(std::string_view s) {
  // With a dot ruled out at both ends, a dot found in the loop has a character after it, so
  // reading s[i + 1] stays in range.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool Empty() const { return pos_ >= s_.size(); }
  char Peek() const { return Empty() ? '\0' : s_[pos_]; }
  size_t Pos() const { return pos_; }
  void Reset(size_t pos) { pos_ = pos; }
  bool Consume(char c) {
    // Peek also gives '\0' at the end of the text, so without the Empty test Consume('\0') would
    // move the cursor past the end.
    if (Peek() != c || Empty()) return false;
    ++pos_;
    return true;
  }

  // Skips blanks, folds (CRLF before a blank) and comments, which may nest.
  Status SkipCfws() {
    while (!Empty()) {
      if (IsBlank(s_[pos_])) {
        ++pos_;
      } else if (s_.substr(pos_, 2) == "\r\n" && pos_ + 2 < s_.size() && IsBlank(s_[pos_ + 2])) {
        // A fold is taken as a whole, CRLF and one blank. A line break with no blank after it is
        // not a fold: the loop stops there and leaves it for the caller to reject.
        pos_ += 3;
      } else if (s_[pos_] == '(') {
        VEYRA_TRY(SkipComment());
      } else {
        break;
      }
    }
    return Ok();
  }

  // local-part "@" domain, without blanks inside.
  Result<std::string> AddrSpec() {
    std::string local;
    if (Peek() == '"') {
      auto quoted = QuotedString(false);
      if (!quoted) return quoted;
      // Quotes that are not needed are dropped, so "john.doe"@host and john.doe@host give the same
      // address, while "john doe"@host keeps its quotes.
      local = IsDotAtomText(*quoted) ? *quoted : Quote(*quoted);
    } else {
      local = DotAtomText();
      if (local.empty()) return Invalid("no local part in address");
    }
    if (!Consume('@')) return Invalid("missing @ in address");
    std::string domain;
    if (Peek() == '[') {
      size_t start = pos_++;
      while (!Empty() && s_[pos_] != ']') {
        unsigned char c = s_[pos_];
        if (c < 33 || c > 126 || c == '[' || c == '\\') return Invalid("bad domain literal");
        ++pos_;
      }
      if (!Consume(']')) return Invalid("unclosed domain literal");
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      domain = DotAtomText();
      if (domain.empty()) return Invalid("no domain in address");
    }
    return local + "@" + domain;
  }

  // Words (atoms, which may hold dots and UTF-8, or quoted strings) joined by single blanks.
  Result<std::string> Phrase() {
    std::string phrase;
    while (!Empty()) {
      std::string word;
      if (Peek() == '"') {
        auto quoted = QuotedString(true);
        if (!quoted) return quoted;
        word = std::move(*quoted);
      } else {
        size_t start = pos_;
        while (!Empty()) {
          unsigned char c = s_[pos_];
          // Bytes from 0x80 up pass unchecked as parts of UTF-8 characters. Dots are let through
          // too, so John Q. Public needs no quotes.
          if (!IsAtext(c) && c != '.' && c < 0x80) break;
          ++pos_;
        }
        // A character that can start no word, such as '<' or '@', ends the phrase without being
        // consumed; the caller decides whether it may stand there.
        if (pos_ == start) break;
        word = std::string(s_.substr(start, pos_ - start));
      }
      if (!phrase.empty()) phrase += ' ';
      phrase += word;
      if (auto skipped = SkipCfws(); !skipped) return Fail(skipped.error());
    }
    if (phrase.empty()) return Invalid("no display name or address");
    return phrase;
  }

 private:
  Status SkipComment() {
    // The first pass consumes the opening parenthesis and makes this 1, so "(a(b)c)" runs through
    // 1, 2, 1 and returns at 0.
    int depth = 0;
    while (!Empty()) {
      char c = s_[pos_++];
      if (c == '\\') {
        if (Empty()) break;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return Ok();
      } else if (c == '\r' || c == '\n') {
        if (!(c == '\r' && Peek() == '\n' && pos_ + 1 < s_.size() && IsBlank(s_[pos_ + 1]))) {
          return Invalid("line break in comment");
        }
        ++pos_;
      }
    }
    return Invalid("unclosed comment");
  }

  // Gives an empty string and puts the cursor back when the run of characters is no dot-atom, as
  // with "a..b"; callers take empty as failure.
  std::string DotAtomText() {
    size_t start = pos_;
    while (!Empty() && (IsAtext(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    std::string_view text = s_.substr(start, pos_ - start);
    if (!IsDotAtomText(text)) {
      pos_ = start;
      return {};
    }
    return std::string(text);
  }

  // The content of a quoted string, quoted-pairs undone. `utf8` admits bytes above 0x7f.
  Result<std::string> QuotedString(bool utf8) {
    ++pos_;  // the opening quote
    std::string out;
    while (!Empty()) {
      unsigned char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (Empty()) break;
        unsigned char next = s_[pos_++];
        const bool visible = next >= 33 && next <= 126;
        if (!visible && !IsBlank(static_cast<char>(next)) && !(utf8 && next >= 0x80)) {
          return Invalid("bad quoted-pair");
        }
        out.push_back(static_cast<char>(next));
      } else if (c == '\r' && Peek() == '\n' && pos_ + 1 < s_.size() && IsBlank(s_[pos_ + 1])) {
        ++pos_;  // a fold inside the string: the blank after it stays
      } else if (IsBlank(static_cast<char>(c)) || (c >= 33 && c <= 126) || (utf8 && c >= 0x80)) {
        out.push_back(static_cast<char>(c));
      } else {
        return Invalid("bad character in quoted string");
      }
    }
    return Invalid("unclosed quoted string");
  }

  // The reverse of QuotedString: only the quote and the backslash need escaping, since the other
  // characters it lets in may stand bare between quotes.
  static std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  Parser p(text);
  if (auto skipped = p.SkipCfws(); !skipped) return Fail(skipped.error());
  if (p.Empty()) return Invalid("no address");
  size_t start = p.Pos();
  // An error from this attempt is dropped, because text such as "John <j@host>" fails here and is
  // still valid in the second form.
  if (auto spec = p.AddrSpec(); spec) {
    if (p.SkipCfws() && p.Empty()) return Address{"", std::move(*spec)};
  }
  p.Reset(start);
  std::string name;
  if (p.Peek() != '<') {
    auto phrase = p.Phrase();
    if (!phrase) return Fail(phrase.error());
    name = std::move(*phrase);
  }
  // For "a@x, b@y" the first attempt stops at the comma; the second reads the phrase "a", meets
  // '@' instead of '<' and ends here.
  if (!p.Consume('<')) return Invalid("expected single address");
  auto spec = p.AddrSpec();
  if (!spec) return Fail(spec.error());
  if (!p.Consume('>')) return Invalid("unclosed angle-addr");
  if (auto skipped = p.SkipCfws(); !skipped) return Fail(skipped.error());
  if (!p.Empty()) return Invalid("expected single address");
  return Address{std::move(name), std::move(*spec)};
}

std::string FormatAddress(const Address& address) {
  if (address.name.empty()) return address.address;
  std::string name;
  if (NeedsEncodedWords(address.name)) {
    name = EncodeHeaderValue(address.name);
  } else {
    // Blanks at either end would be skipped as padding when the header is parsed again, so such a
    // name goes between quotes.
    bool atoms = !IsBlank(address.name.front()) && !IsBlank(address.name.back());
    // IsAtext leaves out the dot, so "J. Doe" is written with quotes although Phrase would also
    // read it without them.
    for (unsigned char c : address.name) atoms = atoms && (IsAtext(c) || c == ' ');
    if (atoms) {
      name = address.name;
    } else {
      name = "\"";
      for (char c : address.name) {
        if (c == '"' || c == '\\') name.push_back('\\');
        name.push_back(c);
      }
      name += "\"";
    }
  }
  return name + " <" + address.address + ">";
}

}  // namespace veyra::smtp
