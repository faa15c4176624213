// The app service: live property values, writes and token renewal for running operator apps,
// served on the external gRPC server (property.PropertyUpdates, token.Authorization).
#pragma once

#include <memory>
#include <mutex>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "common/cmdclient/commando.h"
#include "module/module.h"
#include "platform/base/duration.h"
#include "platform/grpc/server.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::appservice {

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    // The external gRPC server.
    std::shared_ptr<grpc::GrpcServer> grpc_server;
    std::shared_ptr<database::Connector> database;
    std::shared_ptr<bus::Bus> bus;
    // Unbound; every question names the scope THINGS.
    authorization::Authorize auth;
    std::shared_ptr<cmdclient::Commando> commando;
    // How often a stream's rights are checked again; never below a second.
    Duration auth_interval = std::chrono::minutes(1);
    // The stored things of one load, read instead of the properties table while held.
    std::shared_ptr<model::LoadedThings> loaded_things = nullptr;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Loads the value cache, subscribes the cache and the event handler to the thing events and
  // registers both services.
  Status Start(const Context& ctx) override;
  // Ends both bus subscriptions.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  bus::Subscription subscription_;
};

}  // namespace veyra::module::appservice
