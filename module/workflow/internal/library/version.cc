/*
 * Turns version text into three numbers and a pre-release text, and orders the results;
 * ParseVersion pads the numbers to three so that the comparison meets equal lengths.
 */
#include "module/workflow/internal/library/version.h"

#include <charconv>

namespace veyra::module::workflow::library {

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = numbers <=> other.numbers; c != 0) return c;
  if (pre.empty() != other.pre.empty()) {
    // Just one side has a pre-release text here: 1.2.0-rc1 sorts before 1.2.0.
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return pre <=> other.pre;
}

std::optional<Version> ParseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Cut first, so that the dash in "1.0+a-b" does not start a pre-release text.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  while (true) {
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() || n < 0) return std::nullopt;
    v.numbers.push_back(n);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (text.empty()) break;
    // A dot after the third number is refused.
    if (text.front() != '.' || v.numbers.size() == 3) return std::nullopt;
    text.remove_prefix(1);
  }
  v.numbers.resize(3, 0);
  return v;
}

}  // namespace veyra::module::workflow::library
