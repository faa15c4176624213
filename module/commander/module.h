// The commander: turns every command about a thing into validated, stored and published events.
// It serves `cmd.Commander` on the internal gRPC server and keeps a thing repository of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "common/model/repository.h"
#include "module/module.h"
#include "platform/base/duration.h"
#include "platform/grpc/server.h"

namespace veyra::database {
class Connector;
}
namespace veyra::cmdclient {
class Commando;
}

namespace veyra::module::commander {

namespace internal {
class Handler;
}

// The command time-out when the configuration names none.
inline constexpr Duration kDefaultCommandTimeout = std::chrono::minutes(1);

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<bus::Bus> bus;
    std::shared_ptr<database::Connector> database;
    std::shared_ptr<grpc::GrpcServer> grpc_server;
    // How long a caller waits for its outcome.
    Duration command_timeout = kDefaultCommandTimeout;
    // The stored things, shared with the other modules that start from them; may be null.
    std::shared_ptr<model::LoadedThings> loaded_things = nullptr;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Logs the technologies (failing when none is registered), loads the stored things, starts
  // the worker (which ends with `ctx`), registers the service and offers it to this process's
  // command clients. Nothing is registered when a step fails.
  Status Start(const Context& ctx) override;
  // Ends the worker and joins it; commands still waiting get the time-out answer.
  void Stop() override;

  // Command groups stored so far and the commands they held (for measuring).
  std::pair<uint64_t, uint64_t> GroupsRun() const;

 private:
  Deps deps_;
  mutable std::mutex mu_;
  std::unique_ptr<model::Repository> repository_;
  // Deletions of things that others publish (a deleted tenant's): the repository drops them.
  bus::Subscription deletions_;
  std::shared_ptr<internal::Handler> handler_;
  // What the module put in the process's in-process commander slot, cleared at the stop.
  std::shared_ptr<cmdclient::Commando> in_process_;
};

}  // namespace veyra::module::commander
