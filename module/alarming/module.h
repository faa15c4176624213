// The alarming module: the alarm store over the shared database, the alarm control, and the
// alarm routes below "/api/v4/alarms" ("/config", "/history", "/live", "/templates").
#pragma once

#include <memory>
#include <mutex>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/module.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::alarming {

class AlarmManager;

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    std::shared_ptr<database::Connector> database;
    // Unbound; the module binds copies to the scopes THINGS and GENERAL.
    authorization::Authorize auth;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Loads the alarms (enabled ones as they were stored), starts the control and mounts the
  // routes. A failing load ends the start with nothing mounted.
  Status Start(const Context& ctx) override;
  // Ends every supervision of an alarm.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<AlarmManager> manager_;
};

}  // namespace veyra::module::alarming
