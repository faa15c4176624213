#include "platform/jsonschema/string_table.h"

#include <algorithm>
#include <cstring>

namespace veyra::jsonschema::internal {

void StringTable::Build(const std::vector<std::string>& keys) {
  keys_ = keys;
  direct_.clear();
  direct_shift_ = 0;
  auto slot_of = [](const std::string& key, int index, uint64_t hash) {
    return Slot{hash, Head(key.data(), key.size()), Tail(key.data(), key.size()), key.size(),
                index};
  };
  if (BuildDirect()) {
    slots_.clear();
    for (size_t i = 0; i < keys_.size(); ++i) {
      slots_.push_back(slot_of(keys_[i], static_cast<int>(i), 0));
    }
    return;
  }
  size_t size = 4;
  // At most half full, so that a miss ends after a probe or two.
  while (size < keys.size() * 2) size *= 2;
  slots_.assign(size, Slot{});
  mask_ = size - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const uint64_t hash = HashKey(keys_[i]);
    uint64_t at = hash & mask_;
    while (slots_[at].index >= 0) at = (at + 1) & mask_;
    slots_[at] = slot_of(keys_[i], static_cast<int>(i), hash);
  }
}

int StringTable::FindHashed(std::string_view key) const {
  if (keys_.empty()) return -1;
  const uint64_t hash = HashKey(key);
  for (uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.index < 0) return -1;
    if (slot.hash == hash && slot.length == key.size() &&
        (key.size() <= 16 ? slot.head == Head(key.data(), key.size()) &&
                                slot.tail == Tail(key.data(), key.size())
                          : Rest(slot, key))) {
      return slot.index;
    }
  }
}

bool StringTable::BuildDirect() {
  if (keys_.empty() || keys_.size() > 64) return false;
  std::vector<uint64_t> packed;
  for (const auto& key : keys_) {
    packed.push_back(Mix(Head(key.data(), key.size()), Tail(key.data(), key.size()), key.size()));
  }
  // Keys alike in what Mix reads (long keys alike in their first and last 8 bytes) share a
  // slot whatever the multiplier.
  std::vector<uint64_t> distinct = packed;
  std::sort(distinct.begin(), distinct.end());
  if (std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end()) return false;
  // A fixed sequence of odd multipliers keeps the build deterministic.
  uint64_t multiplier = 0x9e3779b97f4a7c15ULL;
  unsigned bits = 1;
  while ((size_t{1} << bits) < keys_.size() * 2) ++bits;
  for (; bits <= 9; ++bits) {
    const unsigned shift = 64 - bits;
    for (int attempt = 0; attempt < 64; ++attempt) {
      multiplier = (multiplier ^ (multiplier >> 29)) * 0xbf58476d1ce4e5b9ULL | 1;
      std::vector<int16_t> table(size_t{1} << bits, -1);
      bool clash = false;
      for (size_t i = 0; i < packed.size() && !clash; ++i) {
        int16_t& slot = table[(packed[i] * multiplier) >> shift];
        clash = slot >= 0;
        slot = static_cast<int16_t>(i);
      }
      if (!clash) {
        direct_ = std::move(table);
        direct_multiplier_ = multiplier;
        direct_shift_ = shift;
        return true;
      }
    }
  }
  return false;
}

}  // namespace veyra::jsonschema::internal
