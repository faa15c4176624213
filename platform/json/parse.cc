#include "platform/json/parse.h"

#include "platform/base/input_limits.h"

namespace veyra::json {
namespace {

// From the opening quote at `i`, moves `i` to the closing quote (or the end): an escaped quote
// does not end the string.
void SkipString(std::string_view text, size_t& i) {
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
}

}  // namespace

bool NestsDeeper(std::string_view text, int levels) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Brackets inside a string do not count.
        SkipString(text, i);
        break;
      case '[':
      case '{':
        if (++depth > levels) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

size_t CountValues(std::string_view text) {
  size_t count = 0;
  bool any = false;
  // Just after "[" or "{": what comes next is the container's first value unless it closes it.
  bool opened = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    any = true;
    if (opened && c != ']' && c != '}') ++count;
    opened = false;
    switch (c) {
      case '"':
        SkipString(text, i);
        break;
      case '[':
      case '{':
        opened = true;
        break;
      case ',':
        ++count;
        break;
      default:
        break;
    }
  }
  return any ? count + 1 : 0;
}

nlohmann::json Parse(std::string_view text) {
  if (NestsDeeper(text, MaxNesting())) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace veyra::json
