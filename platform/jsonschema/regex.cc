// Most patterns in schemas are whole-text checks such as "^[0-9]+$", "^.*$" or
// "^[a-zA-Z][\w-]{2,50}$". For those the answer needs no regular expression engine: when the
// pattern is "^", a sequence of ASCII character classes (or '.') with counts, and "$", and the
// class of every atom whose count may vary shares no character with any later atom, the only
// possible match takes the longest run the count allows at each atom. Such patterns are matched by
// that greedy walk; every other pattern goes to RE2. RE2 compiles every pattern either way, so both
// accept the same patterns. A '.' is RE2's: any character but a line feed; on text outside
// ASCII it takes a multi-byte character, which the walk leaves to RE2.
#include "platform/jsonschema/regex.h"

#include <cstring>
#include <limits>

namespace veyra::jsonschema::internal {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAsciiPunct(char c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

void Set(uint64_t* bits, unsigned char c) { bits[c >> 6] |= uint64_t{1} << (c & 63); }

void SetRange(uint64_t* bits, unsigned char from, unsigned char to) {
  for (unsigned c = from; c <= to; ++c) Set(bits, static_cast<unsigned char>(c));
}

// The shorthand classes as RE2 defines them (ASCII only).
bool SetShorthand(uint64_t* bits, char c) {
  switch (c) {
    case 'd':
      SetRange(bits, '0', '9');
      return true;
    case 'w':
      SetRange(bits, '0', '9');
      SetRange(bits, 'a', 'z');
      SetRange(bits, 'A', 'Z');
      Set(bits, '_');
      return true;
    case 's':
      for (char s : {'\t', '\n', '\f', '\r', ' '}) Set(bits, static_cast<unsigned char>(s));
      return true;
    default:
      return false;
  }
}

// Reads a number at `*pos`; false when there is none or it is too large.
bool ReadCount(std::string_view p, size_t* pos, uint32_t* out) {
  const size_t start = *pos;
  uint64_t value = 0;
  while (*pos < p.size() && p[*pos] >= '0' && p[*pos] <= '9') {
    value = value * 10 + static_cast<uint64_t>(p[*pos] - '0');
    if (value > 100000) return false;
    ++*pos;
  }
  *out = static_cast<uint32_t>(value);
  return *pos > start;
}

// "^.*$": any text without a line feed; a byte outside ASCII is left to RE2 (-1). Names are
// read eight bytes at a time up to the first word that holds a line feed or a byte outside
// ASCII (a byte of `word ^ '\n'...` is zero where `word` has a line feed).
int MatchAnyLine(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const uint64_t line_feeds = word ^ (kOnes * '\n');
    if ((((line_feeds - kOnes) & ~line_feeds) | word) & kHigh) break;
  }
  for (; i < text.size(); ++i) {
    if (text[i] == '\n') return 0;
    if (static_cast<unsigned char>(text[i]) >= 0x80) return -1;
  }
  return 1;
}

}  // namespace

std::unique_ptr<Regex> Regex::Compile(std::string_view pattern, std::string* error) {
  std::string translated;
  translated.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 >= pattern.size()) {
      translated.push_back(c);
      continue;
    }
    const char next = pattern[i + 1];
    if (next == 'u' && i + 5 < pattern.size() && IsHexDigit(pattern[i + 2]) &&
        IsHexDigit(pattern[i + 3]) && IsHexDigit(pattern[i + 4]) && IsHexDigit(pattern[i + 5])) {
      translated += "\\x{";
      translated.append(pattern.substr(i + 2, 4));
      translated += "}";
      i += 5;
      continue;
    }
    translated.push_back(c);
    translated.push_back(next);
    ++i;
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_unique<Regex>();
  regex->re_ = std::make_unique<RE2>(translated, options);
  if (!regex->re_->ok()) {
    if (error != nullptr) *error = regex->re_->error();
    return nullptr;
  }
  regex->simple_ = regex->ParseSimple(translated);
  if (!regex->simple_) regex->atoms_.clear();
  return regex;
}

bool Regex::ParseSimple(std::string_view p) {
  if (p.size() < 2 || p.front() != '^' || p.back() != '$') return false;
  // An escaped '$' at the end is a literal, not the end of the text.
  size_t backslashes = 0;
  for (size_t i = p.size() - 1; i > 0 && p[i - 1] == '\\'; --i) ++backslashes;
  if (backslashes % 2 != 0) return false;
  const std::string_view body = p.substr(1, p.size() - 2);
  size_t pos = 0;
  while (pos < body.size()) {
    Atom atom;
    const char c = body[pos];
    if (c == '[') {
      ++pos;
      if (pos < body.size() && body[pos] == '^') return false;
      bool first = true;
      while (true) {
        if (pos >= body.size()) return false;
        char item = body[pos];
        if (item == ']' && !first) {
          ++pos;
          break;
        }
        first = false;
        if (item == '[') return false;  // [:alpha:] and the like
        if (item == '\\') {
          if (pos + 1 >= body.size()) return false;
          const char e = body[pos + 1];
          pos += 2;
          if (SetShorthand(atom.bits, e)) continue;
          if (!IsAsciiPunct(e)) return false;
          item = e;
        } else {
          if (static_cast<unsigned char>(item) < 0x20 || static_cast<unsigned char>(item) > 0x7e) {
            return false;
          }
          ++pos;
        }
        // A range "item-end", unless the '-' closes the class.
        if (pos + 1 < body.size() && body[pos] == '-' && body[pos + 1] != ']') {
          char end = body[pos + 1];
          size_t skip = 2;
          if (end == '\\') {
            if (pos + 2 >= body.size() || !IsAsciiPunct(body[pos + 2])) return false;
            end = body[pos + 2];
            skip = 3;
          } else if (end == '[' || static_cast<unsigned char>(end) < 0x20 ||
                     static_cast<unsigned char>(end) > 0x7e) {
            return false;
          }
          if (end < item) return false;
          SetRange(atom.bits, static_cast<unsigned char>(item), static_cast<unsigned char>(end));
          pos += skip;
        } else {
          Set(atom.bits, static_cast<unsigned char>(item));
        }
      }
    } else if (c == '\\') {
      if (pos + 1 >= body.size()) return false;
      const char e = body[pos + 1];
      pos += 2;
      if (!SetShorthand(atom.bits, e)) {
        if (!IsAsciiPunct(e)) return false;
        Set(atom.bits, static_cast<unsigned char>(e));
      }
    } else if (c == '.') {
      SetRange(atom.bits, 0, 127);
      atom.bits[0] &= ~(uint64_t{1} << '\n');
      has_dot_ = true;
      ++pos;
    } else {
      static constexpr std::string_view kMeta = "^$.|?*+()[]{}";
      if (kMeta.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
          static_cast<unsigned char>(c) > 0x7e) {
        return false;
      }
      Set(atom.bits, static_cast<unsigned char>(c));
      ++pos;
    }
    // The count.
    if (pos < body.size()) {
      const char q = body[pos];
      constexpr uint32_t kMany = std::numeric_limits<uint32_t>::max();
      if (q == '?' || q == '*' || q == '+') {
        atom.min = q == '+' ? 1 : 0;
        atom.max = q == '?' ? 1 : kMany;
        ++pos;
      } else if (q == '{') {
        size_t at = pos + 1;
        uint32_t min = 0, max = 0;
        if (!ReadCount(body, &at, &min)) return false;
        if (at < body.size() && body[at] == '}') {
          max = min;
        } else if (at < body.size() && body[at] == ',') {
          ++at;
          if (at < body.size() && body[at] == '}') {
            max = kMany;
          } else if (!ReadCount(body, &at, &max) || at >= body.size() || body[at] != '}') {
            return false;
          }
        } else {
          return false;
        }
        if (max < min) return false;
        atom.min = min;
        atom.max = max;
        pos = at + 1;
      }
      // Lazy or possessive marks, or a second count, are left to RE2.
      if (pos < body.size() &&
          (body[pos] == '?' || body[pos] == '*' || body[pos] == '+' || body[pos] == '{')) {
        return false;
      }
    }
    atoms_.push_back(atom);
  }
  any_line_ = has_dot_ && atoms_.size() == 1 && atoms_[0].min == 0 &&
              atoms_[0].max == std::numeric_limits<uint32_t>::max();
  // An atom whose count may vary must not share a character with any later atom.
  for (size_t i = 0; i < atoms_.size(); ++i) {
    if (atoms_[i].min == atoms_[i].max) continue;
    for (size_t j = i + 1; j < atoms_.size(); ++j) {
      if ((atoms_[i].bits[0] & atoms_[j].bits[0]) != 0 ||
          (atoms_[i].bits[1] & atoms_[j].bits[1]) != 0) {
        return false;
      }
    }
  }
  return true;
}

bool Regex::Search(std::string_view text) const {
  if (simple_) {
    const int answer = any_line_ ? MatchAnyLine(text) : MatchSimple(text);
    if (answer >= 0) return answer != 0;
  }
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

int Regex::MatchSimple(std::string_view text) const {
  size_t pos = 0;
  for (const Atom& atom : atoms_) {
    uint32_t count = 0;
    while (count < atom.max && pos < text.size()) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c >= 128) {
        if (has_dot_) return -1;
        break;
      }
      if ((atom.bits[c >> 6] & (uint64_t{1} << (c & 63))) == 0) break;
      ++pos;
      ++count;
    }
    if (count < atom.min) return 0;
  }
  return pos == text.size() ? 1 : 0;
}

}  // namespace veyra::jsonschema::internal
