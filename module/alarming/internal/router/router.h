// The REST routes below "/api/v4/alarms": "/config" (alarms and their reactions), "/history",
// "/live" and "/templates".
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/alarming/internal/alarming/manager.h"
#include "module/alarming/internal/persistence/repository.h"
#include "platform/http/router.h"

namespace veyra::module::alarming::router {

// What the four route groups share: the store, the control, the two bound authorization
// clients (GENERAL for templates, THINGS for the rest) and the module's logger.
struct Deps {
  std::shared_ptr<persistence::Repository> cache;
  std::shared_ptr<AlarmControl> ctrl;
  authorization::Authorize alarm_auth;
  authorization::Authorize thing_auth;
  boot::Logger logger;
};

std::shared_ptr<http::Router> NewConfigRouter(const Deps& deps);
std::shared_ptr<http::Router> NewHistoryRouter(const Deps& deps);
std::shared_ptr<http::Router> NewLiveRouter(const Deps& deps);
std::shared_ptr<http::Router> NewTemplateRouter(const Deps& deps);

}  // namespace veyra::module::alarming::router
