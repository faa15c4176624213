#include "module/web/module.h"

#include "common/servlet/servlet.h"
#include "common/utils/patterns.h"

namespace veyra::module::web {

// Generated at build time from public/.
std::span<const EmbeddedFile> PublicFileList();

const servlet::FileSet& PublicFiles() {
  static const servlet::FileSet set(PublicFileList());
  return set;
}

void Rewrite(std::string& path) {
  if (!utils::MatchString(utils::RExpFile(), path)) path.clear();
}

Status Module::Start(const Context&) {
  auto handler = servlet::New(servlet_.Serving, servlet_.ServeDir, PublicFiles(), Rewrite, logger_);
  if (!handler) return Fail(handler.error());
  if (*handler) router_->Mount("/", std::move(**handler));
  return Ok();
}

}  // namespace veyra::module::web
