// The script workflows: users' JavaScript programs, stored in the database and run as child
// processes of the Node.js runtime, managed through the REST API below "/api/v4/scripts".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/boot/registry/registry.h"
#include "common/bus/event_bus.h"
#include "common/cmdclient/commando.h"
#include "module/module.h"
#include "platform/base/duration.h"
#include "platform/context/context.h"
#include "platform/grpc/server.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::workflow {

namespace engine {
class Engine;
}
namespace tunnel {
class ScriptingServer;
}

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    // Logs the clean end of a script process.
    boot::Logger root;
    std::shared_ptr<http::Router> router;
    std::shared_ptr<database::Connector> database;
    // The external gRPC server, which serves the scripting service.
    std::shared_ptr<grpc::GrpcServer> grpc_server;
    std::shared_ptr<bus::Bus> bus;
    std::shared_ptr<cmdclient::Commando> commando;
    // Unbound; the module binds its copy to the scope WORKFLOWS.
    authorization::Authorize auth;
    // Finds the external gRPC port that the scripts dial.
    boot::ServiceQuery grpc_port;
    std::string engine = "node";
    std::string data_dir;  // "" is the working directory
    Duration kill_timeout{};
    // "bwrap" (each script in its own sandbox) or "none".
    std::string sandbox = "bwrap";
    int64_t memory_limit = 0;   // bytes per script process; 0: the default
    int64_t process_limit = 0;  // processes and threads per script; 0: the default
    int64_t disk_limit = 0;     // bytes in a script's directory; 0: the default
    // What the data directory's disk keeps free for the server beside the scripts' disks; 0: the
    // default.
    int64_t disk_reserve = 0;
    // The user and group id of sandboxed scripts where the server runs as root.
    int64_t script_user = 65534;
    // Name prefixes of environment variables the scripts do not get (compared without regard
    // to case): the configuration's own.
    std::vector<std::string> hidden_env;
    // The stored things, shared with the other modules that start from them; may be null.
    std::shared_ptr<model::LoadedThings> loaded_things = nullptr;
    // Ends with the server's stop: it ends the script library's installation and the restore
    // of the stored scripts, with every wait of theirs.
    Context stopping = Context::Background();
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Takes the engine, loads the module's thing repository, registers the scripting service,
  // subscribes to the thing events, starts the engine (runtime check, script library, restore of
  // the stored scripts in the background) and mounts the REST API.
  Status Start(const Context& ctx) override;
  // Stops every script process, keeping their stored running flags, and removes their
  // directories; ends the bus subscription, the check of the rows and the scripting service's
  // threads.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<tunnel::ScriptingServer> scripting_;
  bus::Subscription subscription_;
  bus::Subscription tenants_;
  // Looks every kPruneInterval for scripts whose rows another server process deleted.
  CancelFunc stop_pruning_;
  std::thread pruner_;
};

// How often the running scripts are checked against the stored rows.
inline constexpr Duration kPruneInterval = std::chrono::milliseconds(500);

// The server's environment without the variables whose names begin with one of `hidden`.
std::vector<std::string> ScriptEnvironment(const std::vector<std::string>& hidden);

}  // namespace veyra::module::workflow
