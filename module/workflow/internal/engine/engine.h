// The script engine as the module, the REST API and the scripting service know it, and the
// registry of engines by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/boot/registry/registry.h"
#include "module/workflow/internal/description/description.h"
#include "module/workflow/internal/engine/sandbox.h"
#include "module/workflow/internal/store/store.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::module::workflow::engine {

inline const Error kErrNotSupported = Error::New("engine not supported");

using description::WorkflowDescription;
using description::WorkflowDescriptions;
using description::WorkflowRequest;

class Engine {
 public:
  virtual ~Engine() = default;
  // Success when `secret` is the secret of the script's current start; an empty one never is.
  virtual Status AuthorizeWorkflow(uint64_t id, const std::string& secret) = 0;
  virtual Result<WorkflowDescription> Create(const WorkflowRequest& request) = 0;
  virtual Status Delete(uint64_t id) = 0;
  virtual Result<WorkflowDescription> Find(uint64_t id) = 0;
  // The stored descriptions of the listed scripts, sorted by name.
  virtual Result<WorkflowDescriptions> FindAll(const std::vector<uint64_t>& ids) = 0;
  virtual Result<std::string> FindScript(uint64_t id) = 0;
  // Stops and removes, with their directories and output, the scripts whose stored rows are gone
  // (a deleted tenant's, or deleted through another server process); returns how many.
  virtual size_t Prune() = 0;
  virtual Status RestartWorkflow(uint64_t id) = 0;
  // Checks the runtime, installs the script library and starts restoring the stored scripts;
  // every other operation waits until the restore is done. `grpc_port` finds the port that the
  // scripts dial. `stop` ends the installation (with its error) and the restore, and every
  // wait of theirs, as soon as it ends: it is the server's stop.
  virtual Status Start(boot::ServiceQuery grpc_port, const Context& stop) = 0;
  virtual Status StartWorkflow(uint64_t id) = 0;
  virtual Result<std::string> Stdout(uint64_t id) = 0;
  // Stops every script process, leaving the stored running flags, and removes the directories.
  virtual Status Stop() = 0;
  virtual Status StopWorkflow(uint64_t id) = 0;
  virtual Result<WorkflowDescription> Update(uint64_t id, const WorkflowRequest& request) = 0;
  virtual Status UpdateScript(uint64_t id, const std::string& text) = 0;
};

// What an engine is made with.
struct EngineDeps {
  boot::Logger logger;
  boot::Logger root;
  std::shared_ptr<store::WorkflowDatabase> database;
  std::string data_dir;  // "" is the working directory
  Duration kill_timeout{};
  // The environment of the script processes without the sandbox; none: the server's.
  std::optional<std::vector<std::string>> env;
  // "bwrap" runs every script in its own sandbox, "none" as a plain child process.
  std::string sandbox = kSandboxNone;
  Limits limits;
  // The user and group id of the sandboxed scripts where the server runs as root.
  int64_t user = kDefaultUser;
  // Each script's directory a file system of its own where the host offers one; false keeps
  // them on the data directory's, as on a host that offers none (the watch holds the disk limit).
  bool own_disks = true;
  // What the data directory's disk keeps free for the server beside the scripts' disks.
  int64_t disk_reserve = kDefaultDiskReserve;
  // Where the loop devices are.
  std::string devices = "/dev";
};

using Engineer = std::function<std::shared_ptr<Engine>(const EngineDeps& deps)>;

// Puts `engineer` under `name`, replacing an earlier one.
void RegisterEngine(const std::string& name, Engineer engineer);
// The engine made by the constructor under `name`; kErrNotSupported when there is none.
Result<std::shared_ptr<Engine>> GetEngine(const std::string& name, const EngineDeps& deps);

}  // namespace veyra::module::workflow::engine
