/*
 * Wires the tenants routes together: one authorization, bound to the scope, serves both the
 * repository and the inner router, which gets its middleware before it is mounted under the
 * prefix.
 */
#include "module/tenants/module.h"

#include "common/rest/middleware.h"
#include "module/tenants/internal/repository.h"
#include "module/tenants/internal/router.h"

namespace veyra::module::tenants {

Status Module::Start(const Context&) {
  authorization::Authorize auth = deps_.auth.SetScope(::authorization::TENANTS);
  auto repo = std::make_shared<const internal::Repository>(deps_.database, auth, deps_.bus);
  auto router = internal::NewRouter(repo, auth, deps_.logger);
  router->Use(rest::Middleware(deps_.logger));
  deps_.router->Mount(kPrefix, router);
  return Ok();
}

}  // namespace veyra::module::tenants
