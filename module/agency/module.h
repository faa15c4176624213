// The agency: agents with their things, configuration, token and state, kept in memory and in
// SQL, announced to the gateway on the agency's bus topics, and served below "/api/v4/agents".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "module/module.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::agency {

namespace agency {
class Repository;
}

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<bus::Bus> bus;
    // Unbound; the module binds its copy to the scope AGENTS.
    authorization::Authorize auth;
    std::shared_ptr<http::Router> router;
    std::shared_ptr<database::Connector> database;
    // Where agents reach the gateway, written into their configurations: the host of the
    // server's public address and the gateway port setting.
    std::string gateway_host;
    uint16_t gateway_port = 0;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Builds the agency, loads the stored agents and mounts the REST API. A failing load ends
  // the start with nothing mounted.
  Status Start(const Context& ctx) override;
  // Ends the bus subscriptions and empties the agent cache: later requests find no agent.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<agency::Repository> repository_;
};

}  // namespace veyra::module::agency
