/*
 * Mounts the front end's file handler at "/" and supplies the two things it needs: the built-in
 * file set and the rule that turns client-side routes into "".
 */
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
  auto handler = servlet::New(deps_.servlet.Serving, deps_.servlet.ServeDir, PublicFiles(), Rewrite,
                              deps_.logger);
  if (!handler) return Fail(handler.error());
  // A handler that is created without error can still be empty, which means that nothing is to be
  // served.
  if (*handler) deps_.router->Mount("/", std::move(**handler));
  return Ok();
}

}  // namespace veyra::module::web
