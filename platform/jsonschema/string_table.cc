#include "platform/jsonschema/string_table.h"

#include <cstring>

namespace veyra::jsonschema::internal {

void StringTable::Build(const std::vector<std::string>& keys) {
  keys_ = keys;
  size_t size = 4;
  // At most half full, so that a miss ends after a probe or two.
  while (size < keys.size() * 2) size *= 2;
  slots_.assign(size, Slot{});
  mask_ = size - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const uint64_t hash = HashKey(keys_[i]);
    uint64_t at = hash & mask_;
    while (slots_[at].index >= 0) at = (at + 1) & mask_;
    slots_[at] = Slot{hash, static_cast<int>(i), keys_[i].size()};
  }
}

}  // namespace veyra::jsonschema::internal
