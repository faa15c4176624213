// The agency: agents with their things, configuration, token and state, kept in memory and in
// SQL, announced to the gateway on the agency's bus topics, and served below "/api/v4/agents";
// controllers, registered below "/api/v4/controllers", that install and run agents on their
// hosts through the agency.AgentControl service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "module/module.h"
#include "platform/base/duration.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}
namespace veyra::grpc {
class GrpcServer;
}

namespace veyra::module::agency {

namespace agency {
class Repository;
}
namespace control {
class Server;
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
    // server's public address and the gateway's port, asked for each configuration (null: 0).
    std::string gateway_host;
    std::function<uint16_t()> gateway_port = nullptr;
    // Where the agent control service is registered.
    std::shared_ptr<grpc::GrpcServer> grpc_server = nullptr;
    // How long a command for a controller may wait to be sent (its answer may take 10 s more),
    // and how long a wait for a reported state lasts without any report.
    Duration work_timeout = std::chrono::minutes(1);
    Duration state_timeout = std::chrono::minutes(1);
    // The agent download server ("host[:port]", HTTPS), its extra certificate authorities and
    // the time limit of a metadata download.
    std::string download_host = {};
    std::string download_ca = {};
    Duration download_timeout = std::chrono::seconds(30);
    // The largest agent log a controller may upload.
    int64_t log_limit = 64 << 20;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Builds the agency, loads the stored agents, registers the control service and mounts the
  // REST APIs. A failing load ends the start with nothing registered or mounted.
  Status Start(const Context& ctx) override;
  // Ends the bus subscriptions, the controllers' streams and waits, and empties the agent cache:
  // later requests find no agent.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<agency::Repository> repository_;
  std::shared_ptr<control::Server> server_;
};

}  // namespace veyra::module::agency
