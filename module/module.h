// What every module is to the process entry: a record that the entry fills with shared services,
// then starts with a context of its own, and stops at the end.
#pragma once

#include <memory>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/grpc/server.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}
namespace veyra::cmdclient {
class Commando;
}
namespace veyra::authorization {
class Authorize;
}
namespace veyra::model {
class LoadedThings;
}

namespace veyra::module {

// The shared services, each made once by the process entry.
struct Services {
  boot::Logger root;
  std::shared_ptr<http::Router> external_router;
  std::shared_ptr<http::Router> internal_router;
  std::shared_ptr<grpc::GrpcServer> external_grpc;
  std::shared_ptr<grpc::GrpcServer> internal_grpc;
  std::shared_ptr<bus::Bus> bus;
  std::shared_ptr<database::Connector> database;
  // The one command client of the process, for the modules that send commands.
  std::shared_ptr<cmdclient::Commando> commando;
  // The one authorization client of the process, unbound; modules bind copies to their scope.
  std::shared_ptr<const authorization::Authorize> authorize;
  // The stored things of one load, for the modules that keep a thing repository.
  std::shared_ptr<model::LoadedThings> loaded_things;
  // Ends at the first signal, also during start-up: for a start that waits on something outside
  // (a file another process holds) and must give up when the process stops.
  Context stopping = Context::Background();
};

class Module {
 public:
  virtual ~Module() = default;
  // Registers routes, gRPC services and bus subscriptions and starts background work that ends
  // with `ctx` or at `Stop`. Does not block.
  virtual Status Start(const Context& ctx) = 0;
  // Ends what `Start` made; returns at once for a module that never started. Never fails.
  virtual void Stop() {}
};

}  // namespace veyra::module
