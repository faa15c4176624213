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
#include "platform/process/child.h"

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

// Whether `err` is a start refused for want of room or of a loop device, or for a program text
// beyond the disk limit: logged once, at warn level, by the start.
bool IsRefusal(const Error& err);

class Workflow {
 public:
  Workflow(std::string base_dir, WorkflowDescription description, StoreCallback store,
           std::shared_ptr<const Settings> settings);
  ~Workflow();
  Workflow(const Workflow&) = delete;
  Workflow& operator=(const Workflow&) = delete;

  // One change of the script at a time: its start, stop and restart, a change of its
  // description or program text (files and row together), its deletion and the end of its run
  // each hold it. The methods below that are not handed one take it themselves.
  class Change {
   public:
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    friend class Workflow;
    explicit Change(Workflow& wf) : wf_(wf), lock_(wf.change_mu_) {}
    Workflow& wf_;
    std::unique_lock<std::mutex> lock_;
  };
  Change Changing() { return Change(*this); }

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
  // Kills the process and waits for its end, at most the kill timeout; the script is then not
  // running in its file, its row and its memory, also when its run had ended before.
  Status Stop();
  // Makes `description` current and writes "package.json"; the old one stays on failure.
  Status Update(const Change& change, WorkflowDescription description);
  Status WriteDescription();
  // Writes "script.js" and restarts a running process with the port `port` gives.
  Status WriteScript(const std::string& text, const PortFunc& port);
  // Writes "script.js" alone.
  Status WriteScriptFile(const Change& change, const std::string& text);
  // Restarts the process, when it runs, with the port `port` gives.
  Status RestartRunning(const Change& change, const PortFunc& port);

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
  // Makes `description` current and writes it; the old one stays on failure.
  Status Replace(WorkflowDescription description);
  Status WriteFile(const std::string& name, const std::string& bytes) const;
  // Removes the entry `name` of the directory open at `dir` (moves it to the trash).
  Status Discard(int dir, const std::string& name) const;
  // ... with disk_mu_ held.
  Status WriteFileLocked(const std::string& name, const std::string& bytes) const;
  // The script's directory, opened without following a link, made when missing, and brought to
  // its owner and mode.
  Result<process::Fd> OpenDirectory() const;
  // Makes the directory a file system of its own where the host offers one, unless it is one
  // already; the server's two files move into it.
  Status MountDisk();
  // Unmounts the directory's file system and removes its image, when it has one.
  Status DropDisk();
  // With the change held, and process_mu_ for the Locked ones.
  Status StartLocked(uint16_t port);
  Status StopLocked();
  Status RestartLocked(uint16_t port);
  void ShutdownLocked();
  void ForwardPipe(Run& run, process::Fd pipe);
  void DoRun(Run& run);
  // Clears the running flag of a run that ended, under the change lock: the run's end takes it
  // when it is free, or leaves its flag to whoever holds it, who clears it on release.
  void Drain();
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
  std::mutex change_mu_;            // see Change; the first lock taken
  std::atomic<bool> ended_{false};  // a run ended whose flag is not cleared yet

  mutable std::mutex process_mu_;  // starts and stops
  std::unique_ptr<Run> run_;

  mutable std::mutex stdout_mu_;
  std::shared_ptr<LogBuffer> stdout_;

  // The directory's files and its mount, the last lock taken.
  mutable std::mutex disk_mu_;
  bool mounted_ = false;
};

}  // namespace veyra::module::workflow::engine
