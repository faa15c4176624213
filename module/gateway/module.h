// The agent gateway: agents connect on the external gRPC server (gateway.Gateway), receive the
// things they manage with their changes, writes and actions, and report values, action results
// and events, which the gateway stores where needed and publishes on the bus.
#pragma once

#include <memory>
#include <mutex>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "common/cmdclient/commando.h"
#include "module/module.h"
#include "platform/base/duration.h"

namespace veyra {
class WorkerPool;
}
namespace veyra::database {
class Connector;
}
namespace veyra::grpc {
class GrpcServer;
}
namespace veyra::model {
class Repository;
}

namespace veyra::module::gateway {

namespace internal {
class Registry;
class GrpcServer;
}  // namespace internal

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<bus::Bus> bus;
    std::shared_ptr<database::Connector> database;
    // The external gRPC server.
    std::shared_ptr<grpc::GrpcServer> grpc_server;
    std::shared_ptr<cmdclient::Commando> commando;
    // How long an agent may take to acknowledge a command before its stream is ended.
    Duration ack_timeout = std::chrono::seconds(30);
    // How long a command request waits for the commander.
    Duration command_timeout = std::chrono::seconds(30);
    // The stored things, shared with the other modules that start from them; may be null.
    std::shared_ptr<model::LoadedThings> loaded_things = nullptr;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Loads the things and agents, registers gateway.Gateway and follows the thing and agency
  // events. A failing load or subscription fails the start.
  Status Start(const Context& ctx) override;
  // Ends both subscriptions, stops every agent (open streams receive TERMINATED) and joins the
  // threads of publications and command requests after what they hold is done.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<internal::Registry> registry_;
  std::shared_ptr<model::Repository> repository_;
  bus::Subscription things_;
  bus::Subscription agency_;
  // The agents' connection events and thing states, published in order on one thread.
  std::shared_ptr<WorkerPool> publications_;
  // The agents' command requests while they wait for the commander.
  std::shared_ptr<WorkerPool> requests_;
};

}  // namespace veyra::module::gateway
