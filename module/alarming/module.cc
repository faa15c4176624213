#include "module/alarming/module.h"

#include <utility>

#include "common/database/connector.h"
#include "common/rest/middleware.h"
#include "module/alarming/internal/alarming/manager.h"
#include "module/alarming/internal/persistence/repository.h"
#include "module/alarming/internal/router/router.h"

namespace veyra::module::alarming {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  auto cache = persistence::Repository::New(deps_.database);
  if (!cache) return Fail(cache.error());
  manager_ = std::make_shared<AlarmManager>(*cache, IdleSupervision(), deps_.logger);

  auto alarms = std::make_shared<http::Router>();
  alarms->SetStripSlashes(true);
  alarms->Use(rest::Middleware(deps_.logger));
  router::Deps d{.cache = *cache,
                 .ctrl = manager_,
                 .alarm_auth = deps_.auth.SetScope(::authorization::GENERAL),
                 .thing_auth = deps_.auth.SetScope(::authorization::THINGS),
                 .logger = deps_.logger};
  alarms->Mount("/config", router::NewConfigRouter(d));
  alarms->Mount("/history", router::NewHistoryRouter(d));
  alarms->Mount("/live", router::NewLiveRouter(d));
  alarms->Mount("/templates", router::NewTemplateRouter(d));
  deps_.router->Mount("/api/v4/alarms", alarms);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  if (manager_) manager_->Close();
}

}  // namespace veyra::module::alarming
