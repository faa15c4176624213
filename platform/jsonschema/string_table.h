// A fixed set of strings with lookup by hash: the member names of "properties" and the string
// values of "enum", which every validated object member or enum value is looked up in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::jsonschema::internal {

struct Node;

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

// One key of a StringTable together with what its user attaches to it, so that a look-up
// touches one slot of 32 bytes and nothing else.
struct alignas(32) TableSlot {
  static constexpr uint32_t kNoIndex = 0xFFFFFFFF;

  uint64_t head = 0, tail = 0;  // Head and Tail of the key
  const Node* node = nullptr;   // attached by the user
  uint32_t index = kNoIndex;    // position of the key in the keys given to Build
  uint16_t length = 0xFFFF;     // length of the key, cut to 16 bits
  uint16_t flags = 0;           // attached by the user
};

// Most sets are a schema's property names: a few short names. For those `Build` finds a
// multiplier that sends each name's Head and Tail (all of its bytes up to 16) to a slot of its
// own in a small table, so that a look-up reads the key once, multiplies once and compares
// with one slot. Other sets use open addressing on a full hash.
class StringTable {
 public:
  // Replaces the contents; `keys[i]` is found as the slot with index i. Keys must be distinct.
  void Build(const std::vector<std::string>& keys);

  // The slot of `key`, or null.
  [[gnu::always_inline]] const TableSlot* Find(std::string_view key) const {
    const size_t n = key.size();
    const uint64_t head = Head(key.data(), n);
    const uint64_t tail = Tail(key.data(), n);
    if (direct_shift_ != 0) {
      const TableSlot& slot = slots_[(Mix(head, tail, n) * direct_multiplier_) >> direct_shift_];
      if (slot.head != head || slot.tail != tail || slot.length != static_cast<uint16_t>(n)) {
        return nullptr;
      }
      return n <= 16 || Rest(slot, key) ? &slot : nullptr;
    }
    return FindHashed(key, head, tail);
  }
  // The index of `key`, or -1.
  int IndexOf(std::string_view key) const {
    const TableSlot* slot = Find(key);
    return slot == nullptr ? -1 : static_cast<int>(slot->index);
  }
  // The slot of keys[index], to attach data to.
  TableSlot& SlotOf(size_t index) { return slots_[positions_[index]]; }

  bool empty() const { return keys_.empty(); }

 private:
  static uint64_t Mix(uint64_t head, uint64_t tail, size_t n) {
    return (head ^ (tail * 0x9e3779b97f4a7c15ULL)) + n;
  }
  // Keys over 16 bytes whose Head and Tail, the first and last 8 bytes, match: the bytes
  // between them, which up to 32 bytes two words cover.
  bool Rest(const TableSlot& slot, std::string_view key) const {
    if (slot.index == TableSlot::kNoIndex) return false;
    const std::string& own = keys_[slot.index];
    const size_t n = key.size();
    if (own.size() != n) return false;
    if (n > 32) return std::memcmp(own.data() + 8, key.data() + 8, n - 16) == 0;
    uint64_t a[2], b[2];
    std::memcpy(&a[0], own.data() + 8, 8);
    std::memcpy(&a[1], own.data() + n - 16, 8);
    std::memcpy(&b[0], key.data() + 8, 8);
    std::memcpy(&b[1], key.data() + n - 16, 8);
    return a[0] == b[0] && a[1] == b[1];
  }
  const TableSlot* FindHashed(std::string_view key, uint64_t head, uint64_t tail) const;
  bool BuildDirect();

  // The slot of a key is (Mix * multiplier) >> shift; 0 shift when the keys go to the
  // open-addressing table instead.
  uint64_t direct_multiplier_ = 0;
  unsigned direct_shift_ = 0;
  std::vector<TableSlot> slots_;
  std::vector<size_t> positions_;  // of keys_[i] in slots_
  std::vector<std::string> keys_;
  uint64_t mask_ = 0;
};

}  // namespace veyra::jsonschema::internal
