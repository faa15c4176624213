// The alarming module: the alarm store over the shared database, the alarm control, and the
// alarm routes below "/api/v4/alarms" ("/config", "/history", "/live", "/templates").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "common/mailer/postman.h"
#include "module/module.h"
#include "platform/base/address.h"
#include "platform/base/duration.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::alarming {

class AlarmManager;
class Engine;

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    std::shared_ptr<database::Connector> database;
    // Unbound; the module binds copies to the scopes THINGS and GENERAL.
    authorization::Authorize auth;
    // Where values and thing changes arrive; none: nothing is evaluated.
    std::shared_ptr<bus::Bus> bus = nullptr;
    // Mail reactions fail without a mail client.
    std::optional<mailer::Postman> mailer = std::nullopt;
    // Address ranges web hooks may reach although they are loopback, link-local or private,
    // and the server's own ports, which they never reach locally.
    std::vector<AddressRange> hook_allow = {};
    std::vector<uint16_t> own_ports = {};
    // The ports of every listener of the process as they are when a hook connects, internal
    // ones included (they are chosen once the modules run); refused like `own_ports`.
    std::function<std::vector<uint16_t>()> listening_ports = nullptr;
    // The shortest repeat interval of a reaction (`Module.Alarming.MinRepeat`).
    Duration min_repeat = std::chrono::seconds(1);
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Loads the alarms (enabled ones as they were stored, cycles left open by the last run
  // ended), starts the control, evaluates the stored value of every watched property as a new
  // value and mounts the routes. A failing load ends the start with nothing mounted.
  Status Start(const Context& ctx) override;
  // Ends the subscription, then every supervision of an alarm and every reaction.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<AlarmManager> manager_;
  bus::Subscription subscription_;
};

}  // namespace veyra::module::alarming
