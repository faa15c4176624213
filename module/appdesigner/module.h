// The app designer: its REST API below "/api/x/apps-api" and its browser front end below
// "/designer". Apps, media, releases and templates live in the SQL database and in the file store
// below
// "<data dir>/appdesigner".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/authorization/authorize.h"
#include "common/boot/configuration/config.h"
#include "common/boot/logger/logger.h"
#include "common/boot/registry/registry.h"
#include "common/bus/event_bus.h"
#include "common/servlet/file_set.h"
#include "module/module.h"
#include "platform/http/router.h"
#include "platform/url/url.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::appdesigner {

inline constexpr const char* kApiPath = "/api/x/apps-api";
inline constexpr const char* kFrontEndPath = "/designer";

// The front end's files, built into the program from module/appdesigner/public.
const servlet::FileSet& PublicFiles();

// The front end's path rule on the full request path: "/designer" comes off; a path ending in a
// file extension and "/preview/" stay; every other path becomes "" (the designer's page).
void Reroute(std::string& path);

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    std::shared_ptr<database::Connector> database;
    // Unbound; the module binds one copy to the scope WEB_APPS, one to WEB_APPS_TEMPLATES.
    authorization::Authorize auth;
    // The app service's address, announced by the version record.
    boot::ServiceQuery protocol;
    boot::Servlet servlet;  // how the front end is served
    std::string data_dir;
    std::optional<url::Url> base_url;
    // Tells of deleted tenants, whose apps' and templates' files go then; none in some tests.
    std::shared_ptr<bus::Bus> bus;
  };
  explicit Module(Deps deps) : deps_(std::move(deps)) {}
  ~Module() override { Stop(); }

  // Mounts the front end (unless serving is "none") and the API behind the request log, and
  // removes the files of deleted tenants' apps and templates as it hears of them. Fails only when
  // the front end cannot be served as configured.
  Status Start(const Context& ctx) override;
  // Ends the subscription; routes live as long as the process.
  void Stop() override;

 private:
  Deps deps_;
  bus::Subscription tenants_;
};

}  // namespace veyra::module::appdesigner
