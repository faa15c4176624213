#include "platform/jsonschema/regex.h"

namespace veyra::jsonschema::internal {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::unique_ptr<RE2> CompilePattern(std::string_view pattern, std::string* error) {
  std::string translated;
  translated.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 >= pattern.size()) {
      translated.push_back(c);
      continue;
    }
    const char next = pattern[i + 1];
    if (next == 'u' && i + 5 < pattern.size() && IsHex(pattern[i + 2]) && IsHex(pattern[i + 3]) &&
        IsHex(pattern[i + 4]) && IsHex(pattern[i + 5])) {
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
  auto re = std::make_unique<RE2>(translated, options);
  if (!re->ok()) {
    if (error != nullptr) *error = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace veyra::jsonschema::internal
