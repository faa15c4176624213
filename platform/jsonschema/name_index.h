// A fixed set of names with their positions: the member names of "properties" and the string
// values of "enum", which the members and values of documents are looked up in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::jsonschema::internal {

// Open addressing, at most half full. The hash reads the length and three bytes of a name,
// which tells the short names of schemas apart at the cost of a few instructions; names alike
// in those meet in neighbouring slots and are told apart by the comparison.
class NameIndex {
 public:
  // `names` must be distinct; `Find(names[i])` answers i.
  explicit NameIndex(std::vector<std::string> names = {}) : names_(std::move(names)) {
    if (names_.empty()) return;
    size_t size = 2;
    while (size < names_.size() * 2) size *= 2;
    slots_.assign(size, -1);
    mask_ = size - 1;
    for (size_t i = 0; i < names_.size(); ++i) {
      size_t at = Hash(names_[i]) & mask_;
      while (slots_[at] >= 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<int32_t>(i);
    }
  }

  // The position of `name`, or -1.
  int Find(std::string_view name) const {
    if (slots_.empty()) return -1;
    for (size_t at = Hash(name) & mask_;; at = (at + 1) & mask_) {
      const int32_t index = slots_[at];
      if (index < 0 || names_[static_cast<size_t>(index)] == name) return index;
    }
  }

 private:
  static size_t Hash(std::string_view name) {
    const size_t n = name.size();
    if (n == 0) return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
    const uint32_t h = (static_cast<uint32_t>(n) * 0x9E3779B1u) ^ (byte(0) * 0x85EBCA77u) ^
                       (byte(n / 2) * 0xC2B2AE3Du) ^ (byte(n - 1) * 0x27D4EB2Fu);
    return h ^ (h >> 16);
  }

  std::vector<std::string> names_;
  std::vector<int32_t> slots_;  // positions in names_; -1: empty
  size_t mask_ = 0;
};

}  // namespace veyra::jsonschema::internal
