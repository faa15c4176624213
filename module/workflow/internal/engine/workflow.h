// One script the engine holds: its directory with "package.json" and "script.js", at most one
// running "node" process with the secret of its start, the output of its latest run, and its
// running flag, kept in step with the stored row through a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/workflow/internal/description/description.h"
#include "module/workflow/internal/engine/log_buffer.h"
#include "module/workflow/internal/engine/meter.h"
#include "module/workflow/internal/engine/process.h"
#include "module/workflow/internal/engine/sandbox.h"
#include "module/workflow/internal/engine/script_disk.h"
#include "module/workflow/internal/engine/trash.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::workflow::engine {

inline const Error kErrUnstoppable = Error::New("cannot stop workflow process");

// The output buffer of a script that has not run yet, and of every run.
inline constexpr size_t kIdleStdoutSize = 1'000;
inline constexpr size_t kStdoutSize = 1'000'000;

using description::WorkflowDescription;

// Writes the running flag to the script's stored row.
using StoreCallback = std::function<Status(bool running)>;
// The external gRPC port, asked only when a process is to be started.
using PortFunc = std::function<Result<uint16_t>()>;

// What every script of an engine shares.
struct Settings {
  boot::Logger logger;
  boot::Logger root;  // logs a process's clean end
  Duration kill_timeout{};
  // The environment of the script processes without the sandbox; none: the server's.
  std::optional<std::vector<std::string>> env;
  Sandbox sandbox;
  // Why scripts cannot start (the sandbox cannot run); none when they can.
  std::optional<Error> unavailable;
  // Where removed directories and what a run wrote go; none: they are removed in place.
  std::shared_ptr<Trash> trash;
  // The room the scripts' disks take on the data directory's; none: not counted.
  std::shared_ptr<DiskRoom> room;
  // Where the loop devices for the scripts' file systems are.
  std::string devices = "/dev";
};

class Workflow {
 public:
  Workflow(std::string base_dir, WorkflowDescription description, StoreCallback store,
           std::shared_ptr<const Settings> settings);
  ~Workflow();
  Workflow(const Workflow&) = delete;
  Workflow& operator=(const Workflow&) = delete;

  // Stops the process for good and removes the directory (moves it to the trash).
  Status Delete();
  WorkflowDescription Description() const;
  // Stops, then starts with a new secret.
  Status Restart(uint16_t port);
  // Stops the process for good; the stored flag and the files stay as they are.
  void Shutdown();
  // Starts the process unless one runs or the script is shut down.
  Status Start(uint16_t port);
  // A copy of the latest output, oldest byte first.
  std::string Stdout() const;
  // Kills the process and waits for its end, at most the kill timeout.
  Status Stop();
  // Makes `description` current and writes "package.json"; the old one stays on failure.
  Status Update(WorkflowDescription description);
  Status WriteDescription();
  // Writes "script.js" and restarts a running process with the port `port` gives.
  Status WriteScript(const std::string& text, const PortFunc& port);
  // Writes "script.js" alone.
  Status WriteScriptFile(const std::string& text);
  // Restarts the process, when it runs, with the port `port` gives.
  Status RestartRunning(const PortFunc& port);
  // Held for a change of the script's row and files, so that changes of one script never mix.
  std::unique_lock<std::mutex> Changing() { return std::unique_lock(change_mu_); }

  // The process of the current run when it runs and no start or stop is under way; -1 otherwise.
  pid_t RunningPid() const;
  // Ends the run of `pid`, when it is still the current one, if `usage` is over the limits: the
  // process is killed, and its output gets a line that says which limit it passed.
  void Enforce(pid_t pid, const Usage& usage);

  // Removes the directory (moves it to the trash): the process is stopped first by the caller.
  Status Discard() const;

  // The process of the current or latest run, for tests.
  pid_t Pid() const;
  const std::string& Path() const { return path_; }

 private:
  struct Run;

  Status SetRunning(bool running);
  // `st`, with the scripts' base directory in its text as "workflows": no answer shows a path
  // of the host.
  Status Answer(Status st) const;
  // Makes `description` current and writes it; the old one stays on failure. Called with
  // running_mu_ held.
  Status Replace(WorkflowDescription description);
  Status WriteFile(const std::string& name, const std::string& bytes) const;
  // Removes the entry `name` of the directory open at `dir` (moves it to the trash).
  Status Discard(int dir, const std::string& name) const;
  // ... with disk_mu_ held.
  Status WriteFileLocked(const std::string& name, const std::string& bytes) const;
  // Makes the directory a file system of its own where the host offers one, unless it is one
  // already; the server's two files move into it.
  Status MountDisk();
  // Unmounts the directory's file system and removes its image, when it has one.
  Status DropDisk();
  Status StopLocked();
  void ForwardPipe(Run& run, process::Fd pipe);
  void DoRun(Run& run);
  // Ends the threads of the latest run; its process has ended or is killed first.
  void Reap();
  bool RunningLocked() const;

  std::shared_ptr<const Settings> settings_;
  const std::string path_;
  const std::string id_;
  StoreCallback store_;
  std::atomic<bool> shutdown_{false};

  mutable std::mutex description_mu_;
  WorkflowDescription description_;
  std::mutex running_mu_;  // one change of the running flag at a time
  std::mutex change_mu_;   // see Changing

  mutable std::mutex process_mu_;  // starts and stops
  std::unique_ptr<Run> run_;

  mutable std::mutex stdout_mu_;
  std::shared_ptr<LogBuffer> stdout_;

  // The directory's files and its mount, the last lock taken.
  mutable std::mutex disk_mu_;
  bool mounted_ = false;
};

}  // namespace veyra::module::workflow::engine
