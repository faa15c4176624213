// The meta module: the information endpoint "/api" with the answers for unserved paths below
// it, the tenant's navigation bar at "/api/v4/navbar" and the documentation at "/docs".
#pragma once

#include <memory>
#include <optional>

#include "common/authorization/authorize.h"
#include "common/boot/configuration/config.h"
#include "common/boot/logger/logger.h"
#include "common/database/connector.h"
#include "module/module.h"
#include "platform/http/router.h"
#include "platform/url/url.h"

namespace veyra::module::meta {

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    // The database; without one the navigation bar answers 500 and single tenancy reads as off.
    std::shared_ptr<database::Connector> database;
    // The shared authorization client; the module binds it to GENERAL for its guarded routes.
    authorization::Authorize auth;
    boot::Servlet servlet;             // how the documentation is served
    std::optional<url::Url> base_url;  // the public address
  };
  explicit Module(Deps deps) : deps_(std::move(deps)) {}

  // Builds and mounts the routers; fails only when the documentation cannot be served as
  // configured. The routes live as long as the process: Stop has nothing to end.
  Status Start(const Context& ctx) override;

 private:
  Deps deps_;
};

}  // namespace veyra::module::meta
