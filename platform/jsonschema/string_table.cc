#include "platform/jsonschema/string_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace veyra::jsonschema::internal {
namespace {

uint64_t HashKey(std::string_view key, uint64_t head, uint64_t tail) {
  uint64_t h = key.size() * 0x9e3779b97f4a7c15ULL;
  h ^= head * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 31)) * 0x94d049bb133111ebULL;
  h ^= tail;
  if (key.size() > 16) h ^= std::hash<std::string_view>()(key);
  h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

}  // namespace

void StringTable::Build(const std::vector<std::string>& keys) {
  keys_ = keys;
  direct_shift_ = 0;
  positions_.assign(keys_.size(), 0);
  if (BuildDirect()) return;
  size_t size = 4;
  // At most half full, so that a miss ends after a probe or two.
  while (size < keys.size() * 2) size *= 2;
  slots_.assign(size, TableSlot{});
  mask_ = size - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const std::string& key = keys_[i];
    const uint64_t head = Head(key.data(), key.size());
    const uint64_t tail = Tail(key.data(), key.size());
    uint64_t at = HashKey(key, head, tail) & mask_;
    while (slots_[at].index != TableSlot::kNoIndex) at = (at + 1) & mask_;
    slots_[at].head = head;
    slots_[at].tail = tail;
    slots_[at].length = static_cast<uint16_t>(key.size());
    slots_[at].index = static_cast<uint32_t>(i);
    positions_[i] = at;
  }
}

const TableSlot* StringTable::FindHashed(std::string_view key, uint64_t head, uint64_t tail) const {
  if (keys_.empty()) return nullptr;
  for (uint64_t at = HashKey(key, head, tail) & mask_;; at = (at + 1) & mask_) {
    const TableSlot& slot = slots_[at];
    if (slot.index == TableSlot::kNoIndex) return nullptr;
    if (slot.head == head && slot.tail == tail &&
        slot.length == static_cast<uint16_t>(key.size()) && (key.size() <= 16 || Rest(slot, key))) {
      return &slot;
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
      if (clash) continue;
      // An empty slot keeps a length of 0xFFFF and no index, which no key of up to 16
      // bytes matches and Rest refuses for longer ones.
      slots_.assign(table.size(), TableSlot{});
      for (size_t at = 0; at < table.size(); ++at) {
        if (table[at] < 0) continue;
        const std::string& key = keys_[static_cast<size_t>(table[at])];
        TableSlot& slot = slots_[at];
        slot.head = Head(key.data(), key.size());
        slot.tail = Tail(key.data(), key.size());
        slot.length = static_cast<uint16_t>(key.size());
        slot.index = static_cast<uint32_t>(table[at]);
        positions_[slot.index] = at;
      }
      direct_multiplier_ = multiplier;
      direct_shift_ = shift;
      return true;
    }
  }
  return false;
}

}  // namespace veyra::jsonschema::internal
