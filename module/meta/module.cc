#include "module/meta/module.h"

#include <utility>

#include "common/boot/version/version.h"
#include "common/rest/middleware.h"
#include "common/servlet/servlet.h"
#include "module/meta/internal/docs/docs.h"
#include "module/meta/internal/navbar/navbar.h"
#include "module/meta/internal/version/info.h"

namespace veyra::module::meta {
namespace {

constexpr const char* kCurrentVersion = "v4";

}  // namespace

Status Module::Start(const Context&) {
  authorization::Authorize general = deps_.auth.SetScope(::authorization::GENERAL);
  http::Middleware read = general.GivenScope(authorization::Privileged(::authorization::READ));

  // The navigation bar is the tenant's own: read by every user of the tenant, replaced by the
  // tenant's administrators (the administrator rights that the tenant's first administrator
  // holds). The guard runs before the handler: the grant, with its tenant, is there.
  http::Middleware write = general.GivenTenantAdmin(::authorization::USERS);
  const auto tenant_of = authorization::GrantedTenant;
  auto navbar_router = navbar::NewRouter(std::make_shared<navbar::Repository>(deps_.database),
                                         deps_.logger, read, write, tenant_of);

  version::Info info = version::NewInfo(deps_.base_url, kCurrentVersion, boot::Version(),
                                        version::ReadSingleTenancy(deps_.database.get()));
  std::string base_text = deps_.base_url ? deps_.base_url->String() : "";
  auto info_router =
      version::NewRouter(std::move(info), {kCurrentVersion, base_text + "/api", read});
  info_router->Use(rest::Middleware(deps_.logger));

  auto docs_handler = servlet::New(deps_.servlet.Serving, deps_.servlet.ServeDir, docs::DocsFiles(),
                                   docs::Rewrite, deps_.logger);
  if (!docs_handler) return Fail(docs_handler.error());
  if (*docs_handler) deps_.router->Mount("/docs", std::move(**docs_handler));

  deps_.router->Mount("/api/v4/navbar", std::move(navbar_router));
  deps_.router->Mount("/api", std::move(info_router));
  return Ok();
}

}  // namespace veyra::module::meta
