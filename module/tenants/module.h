// The tenants module: lists, creates (with a first administrator), changes and deletes tenants
// at "/api/v4/tenants" on the external router.
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "module/module.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::tenants {

// Where the routes are mounted on the external router.
inline constexpr const char* kPrefix = "/api/v4/tenants";

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    std::shared_ptr<database::Connector> database;
    // Unbound; the module binds its copy to the scope TENANTS.
    authorization::Authorize auth;
    // Hears of the agents and things of every deleted tenant.
    std::shared_ptr<bus::Bus> bus;
  };
  explicit Module(Deps deps) : deps_(std::move(deps)) {}

  // Mounts the routes behind the request log; does not fail.
  Status Start(const Context& ctx) override;

 private:
  Deps deps_;
};

}  // namespace veyra::module::tenants
