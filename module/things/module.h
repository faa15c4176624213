// The things service: its projection of every thing, fed by the bus, and the REST API below
// "/api/v4/things" that reads from it and sends changes to the commander.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "common/cmdclient/commando.h"
#include "module/module.h"
#include "platform/base/duration.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::things {

namespace projection {
class Projection;
}
namespace websocket {
class Websocket;
}

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<bus::Bus> bus;
    std::shared_ptr<cmdclient::Commando> commando;
    // Unbound; the module binds its copy to the scope THINGS.
    authorization::Authorize auth;
    std::shared_ptr<http::Router> router;
    std::shared_ptr<database::Connector> database;
    // How long a change waits for the commander's answer and then for its events.
    Duration command_timeout{};
    // Bytes of a CSV upload's request body at most.
    int64_t upload_limit = 5242880;
    // The time limit of a WebSocket handshake; zero: 5 s.
    Duration handshake_timeout{};
    // How often the rights of an open WebSocket are asked again at least (they are also asked
    // whenever a change of this process may have decided them); zero: 1 minute.
    Duration recheck_interval{};
    // The stored things, shared with the other modules that start from them; may be null.
    std::shared_ptr<model::LoadedThings> loaded_things = nullptr;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Loads the stored things, subscribes to the thing events and mounts the REST API. A failing
  // load or subscription ends the start with nothing mounted.
  Status Start(const Context& ctx) override;
  // Ends the bus subscription and the WebSocket clients; requests still served answer from the
  // projection as it stood.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<websocket::Websocket> websocket_;
  std::shared_ptr<projection::Projection> projection_;
  bus::Subscription subscription_;
};

}  // namespace veyra::module::things
