/*
 * Looks up query values by key and returns copies, with a flag that tells an absent key from one
 * whose list is empty.
 */
#include "common/utils/params.h"

namespace veyra::utils {

std::pair<std::vector<std::string>, bool> Params::Values(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {{}, false};
  return {it->second, true};
}

std::pair<std::string, bool> Params::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {"", false};
  // Guards front(), which is undefined on an empty list.
  if (it->second.empty()) return {"", true};
  return {it->second.front(), true};
}

bool Params::Has(std::string_view key) const { return values_.contains(key); }

}  // namespace veyra::utils
