#include "module/meta/internal/docs/docs.h"

namespace veyra::module::meta::docs {

// Generated at build time from the documentation files and the viewer's library.
std::span<const EmbeddedFile> DocsFileList();

const servlet::FileSet& DocsFiles() {
  static const servlet::FileSet set(DocsFileList());
  return set;
}

void Rewrite(std::string& path) {
  constexpr std::string_view kPrefix = "/docs";
  if (path.size() >= kPrefix.size() && path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
}

}  // namespace veyra::module::meta::docs
