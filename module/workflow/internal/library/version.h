// Version numbers as "major.minor.patch", optionally led by "v", with optional pre-release and
// build suffixes.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::module::workflow::library {

struct Version {
  std::vector<long long> numbers;  // always three; missing parts are 0
  std::string pre;                 // pre-release text; a version with one comes first

  // Pre-release texts compare as text; enough for the runtime and library versions.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const = default;
};

std::optional<Version> ParseVersion(std::string_view text);

}  // namespace veyra::module::workflow::library
