#include "module/meta/internal/docs/docs.h"

namespace veyra::module::meta::docs {

void Rewrite(std::string& path) {
  constexpr std::string_view kPrefix = "/docs";
  if (path.size() >= kPrefix.size() && path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
}

}  // namespace veyra::module::meta::docs
