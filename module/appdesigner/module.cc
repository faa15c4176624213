#include "module/appdesigner/module.h"

#include "common/rest/middleware.h"
#include "common/servlet/servlet.h"
#include "common/utils/patterns.h"
#include "module/appdesigner/internal/repository/repository.h"
#include "module/appdesigner/internal/router/router.h"
#include "module/appdesigner/internal/storage/blob_store.h"

namespace veyra::module::appdesigner {

// Generated at build time from public/.
std::span<const EmbeddedFile> PublicFileList();

const servlet::FileSet& PublicFiles() {
  static const servlet::FileSet set(PublicFileList());
  return set;
}

void Reroute(std::string& path) {
  const std::string_view prefix = kFrontEndPath;
  if (path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
  if (utils::MatchString(utils::RExpFile(), path)) return;
  if (path == "/preview/") return;
  path.clear();
}

Status Module::Start(const Context& ctx) {
  auto handler = servlet::New(deps_.servlet.Serving, deps_.servlet.ServeDir, PublicFiles(), Reroute,
                              deps_.logger);
  if (!handler) return Fail(handler.error());
  if (*handler) deps_.router->Mount(kFrontEndPath, std::move(**handler));

  auto store = std::make_shared<storage::BlobStore>(deps_.data_dir, ctx);
  auto controller = std::make_shared<repository::Repository>(deps_.database, store, deps_.protocol,
                                                             deps_.base_url);
  auto api = router::New(deps_.auth.SetScope(::authorization::WEB_APPS),
                         deps_.auth.SetScope(::authorization::WEB_APPS_TEMPLATES), controller,
                         deps_.logger);
  api->Use(rest::Middleware(deps_.logger));
  deps_.router->Mount(kApiPath, api);
  return Ok();
}

}  // namespace veyra::module::appdesigner
