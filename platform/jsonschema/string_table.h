// A fixed set of strings with lookup by hash: the member names of "properties" and the string
// values of "enum", which every validated object member or enum value is looked up in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::jsonschema::internal {

// Member names are short: the length and the first and last bytes tell them apart well
// enough, and loads of fixed size keep this free of library calls.
inline uint64_t Head(const char* p, size_t n) {
  if (n >= 8) {
    uint64_t a;
    std::memcpy(&a, p, 8);
    return a;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (uint64_t{b} << 32);
  }
  if (n == 0) return 0;
  return static_cast<unsigned char>(p[0]) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
         (uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
}

inline uint64_t Tail(const char* p, size_t n) {
  if (n < 8) return 0;
  uint64_t b;
  std::memcpy(&b, p + n - 8, 8);
  return b;
}

// Equal bytes of equal length. Up to 16 bytes, Head and Tail together read every byte.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n <= 16) return Head(a, n) == Head(b, n) && Tail(a, n) == Tail(b, n);
  return std::memcmp(a, b, n) == 0;
}

inline uint64_t HashKey(std::string_view key) {
  uint64_t h = key.size() * 0x9e3779b97f4a7c15ULL;
  h ^= Head(key.data(), key.size()) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 31)) * 0x94d049bb133111ebULL;
  h ^= Tail(key.data(), key.size());
  h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

// Most sets are a schema's property names: a few short names. For those `Build` finds a
// multiplier that sends each name's Head and Tail (all of its bytes up to 16) to a slot of its
// own in a small table, so that a look-up reads the key once, multiplies once and compares
// with one slot. Other sets use open addressing on a full hash.
class StringTable {
 public:
  // Replaces the contents; `keys[i]` is found as i. Keys must be distinct.
  void Build(const std::vector<std::string>& keys);
  // The index of `key`, or -1.
  [[gnu::always_inline]] int Find(std::string_view key) const {
    if (direct_shift_ != 0) {
      const size_t n = key.size();
      const uint64_t head = Head(key.data(), n);
      const uint64_t tail = Tail(key.data(), n);
      const int index = direct_[(Mix(head, tail, n) * direct_multiplier_) >> direct_shift_];
      if (index < 0) return -1;
      const Slot& slot = slots_[static_cast<size_t>(index)];
      if (slot.head != head || slot.tail != tail || slot.length != n) return -1;
      return n <= 16 || Rest(slot, key) ? index : -1;
    }
    return FindHashed(key);
  }
  bool empty() const { return keys_.empty(); }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t head = 0, tail = 0;  // Head and Tail of the key
    size_t length = 0;
    int index = -1;
  };

  static uint64_t Mix(uint64_t head, uint64_t tail, size_t n) {
    return (head ^ (tail * 0x9e3779b97f4a7c15ULL)) + n;
  }
  bool Rest(const Slot& slot, std::string_view key) const {
    return std::memcmp(keys_[static_cast<size_t>(slot.index)].data(), key.data(), key.size()) == 0;
  }
  int FindHashed(std::string_view key) const;
  bool BuildDirect();

  // Direct table: the slot of a key is (Mix * multiplier) >> shift; 0 shift when not in use.
  std::vector<int16_t> direct_;
  uint64_t direct_multiplier_ = 0;
  unsigned direct_shift_ = 0;
  // The keys in index order with a direct table, else the open-addressing table.
  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
  uint64_t mask_ = 0;
};

}  // namespace veyra::jsonschema::internal
