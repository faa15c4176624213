#include "module/agency/module.h"

#include <utility>

#include "common/rest/middleware.h"
#include "module/agency/internal/agency/repository.h"
#include "module/agency/internal/agent/cache.h"
#include "module/agency/internal/events/publisher.h"
#include "module/agency/internal/persistence/database.h"
#include "module/agency/internal/rest/router.h"

namespace veyra::module::agency {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  auto database = std::make_shared<persistence::Database>(deps_.database);
  auto publisher = std::make_shared<events::BusPublisher>(deps_.logger, deps_.bus);
  auto cache = std::make_shared<agent::AgentCache>(deps_.logger, database, publisher);
  auto repository =
      agency::Repository::New(deps_.logger, deps_.bus, cache,
                              agency::GatewayAddress(deps_.gateway_host, deps_.gateway_port));
  if (!repository) return Fail(repository.error());
  if (auto loaded = cache->Load(); !loaded) {
    (void)(*repository)->Close();  // always succeeds
    return loaded;
  }
  repository_ = std::move(*repository);

  auto router = rest::NewAgencyRouter(repository_, deps_.auth.SetScope(::authorization::AGENTS),
                                      deps_.logger);
  router->Use(veyra::rest::Middleware(deps_.logger));
  deps_.router->Mount("/api/v4/agents", router);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  if (repository_) (void)repository_->Close();  // always succeeds
}

}  // namespace veyra::module::agency
