// The values of a request's query: a table from a key to the list of its values.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veyra::utils {

class Params {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Params() = default;
  explicit Params(Map values) : values_(std::move(values)) {}

  // The key's list and whether the key is present.
  std::pair<std::vector<std::string>, bool> Values(std::string_view key) const;
  // The first value when there is one; otherwise "" with the flag telling whether the key is
  // present at all.
  std::pair<std::string, bool> Get(std::string_view key) const;
  bool Has(std::string_view key) const;

  const Map& map() const { return values_; }
  Map& map() { return values_; }

 private:
  Map values_;
};

}  // namespace veyra::utils
