/*
 * Turns language tags into one canonical spelling and Accept-Language values into an ordered list
 * of such tags. The header parser cuts the value at commas, reads an optional weight and passes
 * each range to the tag parser, so both sides of a later look-up are spelled alike. The tag parser
 * walks the subtags once from left to right, each step taking what fits its position. All
 * functions are free of shared state, and malformed input gives an empty optional.
 */
#include "common/dependencies/technologies/language.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace veyra::dependencies::technologies {
namespace {

// The cast matters: the ctype functions are undefined for negative values, which a plain char
// above 127 may have.
bool AllOf(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}
// all_of is true for an empty range, so emptiness is tested apart; this is what rejects the empty
// subtag in "en--us".
bool Alpha(std::string_view s) { return !s.empty() && AllOf(s, isalpha); }
bool Digits(std::string_view s) { return !s.empty() && AllOf(s, isdigit); }
bool Alnum(std::string_view s) { return !s.empty() && AllOf(s, isalnum); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The pieces are views into `tag` and live no longer than its text. The loop runs one step past
// the end to emit the last piece, so the result has at least one element, even for an empty tag.
std::vector<std::string_view> Subtags(std::string_view tag) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      out.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Optional whitespace of HTTP.
void SkipOws(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A qvalue: "0" ["." up to three digits] or "1" ["." up to three zeros]; in thousandths.
std::optional<int> ParseQ(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int whole = q[0] - '0';
  int thousandths = 0;
  if (q.size() > 1) {
    // Five characters are the longest form, as in "0.125"; a bare "0." passes with an empty
    // fraction.
    if (q[1] != '.' || q.size() > 5) return std::nullopt;
    std::string_view frac = q.substr(2);
    if (!frac.empty() && !Digits(frac)) return std::nullopt;
    // The first digit counts hundreds: "0.85" gives 8 * 100 + 5 * 10 = 850.
    int scale = 100;
    for (char c : frac) {
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
    if (whole == 1 && thousandths != 0) return std::nullopt;
  }
  return whole * 1000 + thousandths;
}

}  // namespace

// The order of the steps is the grammar: language, extended languages, script, region, variants,
// then extensions and private use. A subtag in the wrong place is left for the variant loop, which
// rejects it: in "en-us-de", "us" is the region and "de" fits nothing.
std::optional<std::string> CanonicalLanguageTag(std::string_view tag) {
  std::vector<std::string_view> subtags = Subtags(tag);
  for (auto s : subtags) {
    if (s.size() > 8 || !Alnum(s)) return std::nullopt;
  }
  std::string_view language = subtags[0];
  // Only language subtags proper; private-use and grandfathered forms name no language here.
  if (!Alpha(language) || language.size() == 1 || language.size() == 4) return std::nullopt;
  std::string out = Lower(language);
  size_t i = 1;
  // Extended language subtags may follow only a language of two or three letters, three at most,
  // as "yue" in "zh-yue".
  for (int extlang = 0; extlang < 3 && language.size() <= 3 && i < subtags.size() &&
                        subtags[i].size() == 3 && Alpha(subtags[i]);
       ++extlang, ++i) {
    out += "-" + Lower(subtags[i]);
  }
  // Four letters can only be a script here, since a variant of four characters starts with a
  // digit, as in "de-1996".
  if (i < subtags.size() && subtags[i].size() == 4 && Alpha(subtags[i])) {
    std::string script = Lower(subtags[i++]);
    script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script[0])));
    out += "-" + script;
  }
  if (i < subtags.size() && ((subtags[i].size() == 2 && Alpha(subtags[i])) ||
                             (subtags[i].size() == 3 && Digits(subtags[i])))) {
    out += "-" + Upper(subtags[i++]);
  }
  for (; i < subtags.size(); ++i) {
    std::string_view s = subtags[i];
    if (s.size() == 1) break;  // a singleton starts extensions or private use
    bool variant =
        s.size() >= 5 || (s.size() == 4 && std::isdigit(static_cast<unsigned char>(s[0])));
    if (!variant) return std::nullopt;
    out += "-" + Lower(s);
  }
  // On entry to each round `subtags[i]` is a single character, because both the variant loop and
  // the inner loop stop only there or at the end.
  while (i < subtags.size()) {
    std::string_view singleton = subtags[i++];
    bool private_use = singleton == "x" || singleton == "X";
    size_t first = i;
    // After "x" everything to the end belongs to private use, single characters included, so
    // "en-x-a-b" is one group; any other singleton's group ends at the next single character.
    while (i < subtags.size() && (private_use || subtags[i].size() >= 2)) {
      if (!private_use && subtags[i].size() == 1) break;
      ++i;
    }
    if (i == first) return std::nullopt;  // a singleton without subtags
    out += "-" + Lower(singleton);
    for (size_t j = first; j < i; ++j) out += "-" + Lower(subtags[j]);
  }
  return out;
}

std::string_view BaseLanguage(std::string_view canonical_tag) {
  // Without a hyphen find gives npos and the whole tag is returned. The view points into the
  // argument's text.
  return canonical_tag.substr(0, canonical_tag.find('-'));
}

// One malformed element rejects the whole value, even when the others are usable.
std::optional<std::vector<std::string>> ParseAcceptLanguage(std::string_view header) {
  struct Choice {
    std::string tag;
    int q;
  };
  std::vector<Choice> choices;
  std::string_view rest = header;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    SkipOws(element);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
      element.remove_suffix(1);
    }
    // Empty list elements are allowed by the list syntax of HTTP.
    if (!element.empty()) {
      size_t semi = element.find(';');
      std::string_view range = element.substr(0, semi);
      while (!range.empty() && (range.back() == ' ' || range.back() == '\t')) {
        range.remove_suffix(1);
      }
      int q = 1000;
      if (semi != std::string_view::npos) {
        std::string_view param = element.substr(semi + 1);
        SkipOws(param);
        // The weight is the only parameter accepted, with no space around "=". Whatever follows it
        // reaches ParseQ too, so "en;q=0.5;a=1" is malformed.
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
          return std::nullopt;
        }
        auto parsed = ParseQ(param.substr(2));
        if (!parsed) return std::nullopt;
        q = *parsed;
      }
      // The wildcard's weight has been checked by now, so "*;q=2" is still an error.
      if (range == "*") {
        // The wildcard is well-formed but names no language.
      } else {
        auto tag = CanonicalLanguageTag(range);
        // The tag parser takes "_" for the sake of file names; in a header it is malformed.
        if (!tag || range.find('_') != std::string_view::npos) return std::nullopt;
        // A range with weight 0 is dropped only after its tag has passed the check.
        if (q > 0) choices.push_back({std::move(*tag), q});
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Stability keeps header order among equal weights: "en;q=0.5, de-AT, zh" gives "de-AT", "zh",
  // "en".
  std::stable_sort(choices.begin(), choices.end(),
                   [](const Choice& a, const Choice& b) { return a.q > b.q; });
  std::vector<std::string> out;
  out.reserve(choices.size());
  for (auto& c : choices) out.push_back(std::move(c.tag));
  return out;
}

}  // namespace veyra::dependencies::technologies
