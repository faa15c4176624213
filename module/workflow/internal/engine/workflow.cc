#include "module/workflow/internal/engine/workflow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <future>
#include <utility>

#include "common/utils/multi_error.h"
#include "common/utils/random.h"
#include "module/workflow/internal/engine/script_disk.h"
#include "platform/files/durable_file.h"
#include "platform/files/tree.h"

namespace veyra::module::workflow::engine {
namespace {

using boot::F;

constexpr Duration kDefaultKillTimeout = std::chrono::seconds(10);
// Walks of a script's directory in a row that a moved directory may cut short (a second of the
// watch) before the script counts as over its disk limit.
constexpr int kMovedWalks = 4;

std::string IdText(const std::string& id) {
  uint64_t n = 0;
  std::from_chars(id.data(), id.data() + id.size(), n);
  return std::to_string(n);
}

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// How long a stop waits for a killed process.
Duration KillTimeout(const Settings& settings) {
  return settings.kill_timeout > Duration::zero() ? settings.kill_timeout : kDefaultKillTimeout;
}

Status Finish(const utils::MultiError& errors) {
  if (auto err = errors.Return()) return Fail(*err);
  return Ok();
}

// The last line of the output of a run ended for what its directory holds.
std::string OverLine(const Limits& limits, const DiskUsage& disk) {
  if (disk.too_deep) {
    return "script ended: over its depth limit of " + std::to_string(kMaxDepth) + " levels";
  }
  return DiskLimitLine(limits);
}

// ... and its log line; `used` is what the watch measured.
void LogOver(const boot::Logger& logger, const std::string& id, const Limits& limits,
             const DiskUsage& disk, std::optional<int64_t> used) {
  if (disk.too_deep) {
    logger.Error("script over its depth limit", {F("workflow", id), F("limit", kMaxDepth)});
    return;
  }
  boot::Fields fields{F("workflow", id), F("limit", limits.disk)};
  if (used) fields.push_back(F("used", *used));
  logger.Error("script over its disk limit", std::move(fields));
}

// The longest file of the server's read back from a script's directory: the program text (16 MiB
// at most) or the description.
constexpr size_t kMaxServerFile = size_t{32} << 20;

}  // namespace

bool IsRefusal(const Error& err) {
  return err.Is(kErrNoRoom) || err.Is(kErrNoLoopDevice) || err.Is(kErrTextTooLarge);
}

Workflow::Change::~Change() {
  lock_.unlock();
  wf_.Drain();
}

// One run of the process: the process and the two threads that follow it.
struct Workflow::Run {
  std::unique_ptr<Process> process;
  std::thread output;
  std::thread exit;
  // The kernel's limits of the run's processes together; none where the host offers none.
  std::unique_ptr<process::ControlGroup> group;
  std::mutex over_mu;
  // What the run may still write on the data directory's disk, where its directory lies there.
  std::unique_ptr<DiskRoom::Claim> claim;
  std::string over;        // the line of a limit the run passed, set before it is killed
  bool over_disk = false;  // what it wrote goes once it has ended
  int moved_walks = 0;     // walks of its directory in a row that a moved directory cut short
};

Workflow::Workflow(std::string base_dir, WorkflowDescription description, StoreCallback store,
                   std::shared_ptr<const Settings> settings)
    : settings_(std::move(settings)),
      path_((std::filesystem::path(base_dir) / IdText(description.ID)).string()),
      id_(description.ID),
      store_(std::move(store)),
      description_(std::move(description)),
      stdout_(std::make_shared<LogBuffer>(kIdleStdoutSize)) {}

Workflow::~Workflow() {
  Shutdown();
  // Held while the run's threads are joined, so that the end of a run finds the change taken
  // and leaves (Drain) instead of waiting for the process lock held here.
  std::lock_guard change(change_mu_);
  std::lock_guard lock(process_mu_);
  if (run_) run_->process->WaitEnded(std::nullopt);
  Reap();
}

WorkflowDescription Workflow::Description() const {
  std::lock_guard lock(description_mu_);
  return description_;
}

std::string Workflow::Stdout() const {
  std::shared_ptr<LogBuffer> buf;
  {
    std::lock_guard lock(stdout_mu_);
    buf = stdout_;
  }
  return buf->Copy();
}

pid_t Workflow::Pid() const {
  std::lock_guard lock(process_mu_);
  return run_ ? run_->process->Pid() : -1;
}

pid_t Workflow::RunningPid() const {
  std::unique_lock lock(process_mu_, std::try_to_lock);
  return lock && RunningLocked() ? run_->process->Pid() : -1;
}

void Workflow::Enforce(pid_t pid, const Usage& usage) {
  std::unique_lock lock(process_mu_, std::try_to_lock);
  if (!lock || !RunningLocked() || run_->process->Pid() != pid) return;
  const Limits& limits = settings_->sandbox.limits;
  std::string line;
  bool over_disk = false;
  if (usage.memory > limits.memory) {
    line = MemoryLimitLine(limits);
    settings_->logger.Error(
        "script over its memory limit",
        {F("workflow", id_), F("limit", limits.memory), F("used", usage.memory)});
  } else if (usage.tasks > limits.processes) {
    line = "script ended: over its limit of " + std::to_string(limits.processes) +
           " processes and threads";
    settings_->logger.Error(
        "script over its process limit",
        {F("workflow", id_), F("limit", limits.processes), F("used", usage.tasks)});
  } else if (!settings_->sandbox.mkfs.empty()) {
    return;  // the directory's own file system holds the disk limit
  } else {
    // Files its processes hold without a name count beside what the directory names.
    DiskUsage disk = DiskUse(path_, limits.disk - usage.unlinked);
    disk.bytes += usage.unlinked;
    {
      std::lock_guard over(run_->over_mu);
      if (run_->claim) run_->claim->Used(disk.bytes);
    }
    // A script that keeps moving its directories while they are walked hides what they hold.
    run_->moved_walks = disk.moved ? run_->moved_walks + 1 : 0;
    const bool blinded = run_->moved_walks >= kMovedWalks;
    over_disk = disk.Over(limits.disk) || blinded;
    if (!over_disk) return;
    if (blinded) {
      line = DiskLimitLine(limits);
      settings_->logger.Error(
          "script over its disk limit",
          {F("workflow", id_), F("limit", limits.disk), F("used", disk.bytes),
           F("walks", std::to_string(kMovedWalks) + " in a row cut short by a moved directory")});
    } else {
      line = OverLine(limits, disk);
      LogOver(settings_->logger, id_, limits, disk, disk.bytes);
    }
  }
  {
    std::lock_guard over(run_->over_mu);
    run_->over = std::move(line);
    run_->over_disk = over_disk;
  }
  (void)run_->process->Stop();  // ending anyway
}

bool Workflow::RunningLocked() const { return run_ && run_->process->IsRunning(); }

void Workflow::Reap() {
  if (!run_) return;
  if (run_->output.joinable()) run_->output.join();
  if (run_->exit.joinable()) run_->exit.join();
  run_.reset();
}

Status Workflow::Start(uint16_t port) {
  auto change = Changing();
  std::lock_guard lock(process_mu_);
  return StartLocked(port);
}

Status Workflow::StartLocked(uint16_t port) {
  if (shutdown_ || RunningLocked()) return Ok();
  if (settings_->unavailable) return Fail(*settings_->unavailable);
  Reap();
  // A stale flag (a run that ended) is set right again below or stays off.
  if (auto st = SetRunning(false); !st) {
    settings_->logger.Error("cannot start workflow process",
                            {F("workflow", id_), F("error", st.error())});
    return Answer(st);
  }

  VEYRA_TRY_ASSIGN(secret, utils::RandomUuid());
  {
    std::lock_guard d(description_mu_);
    description_.Config.Secret = secret;
  }
  std::vector<std::string> args{"id=" + id_, "secret=" + secret,
                                "endpoint=127.0.0.1:" + std::to_string(port)};
  const Limits& limits = settings_->sandbox.limits;
  auto refused = [&](Status st) {
    if (st.error().Is(kErrNoSpace)) {
      // A write of the server's files found the data directory's disk full: no room, as when
      // its check finds it.
      st = Fail(Error::WithText(kErrNoRoom, kErrNoRoom.Text() + ": " + st.error().Text()));
    }
    if (IsRefusal(st.error())) {
      settings_->logger.Warn("script not started", {F("workflow", id_), F("error", st.error())});
    } else {
      settings_->logger.Error("cannot start workflow process",
                              {F("workflow", id_), F("error", st.error())});
    }
    return Answer(st);
  };
  // A program text that cannot fit under the disk limit (stored before the limit was lowered)
  // is refused at every start, never run in part or not at all.
  // Its size only as the server's own file: what the script put in its place is not looked at.
  struct stat text {};
  if (::lstat((std::filesystem::path(path_) / "script.js").c_str(), &text) == 0 &&
      S_ISREG(text.st_mode)) {
    if (auto st = CheckScriptText(static_cast<size_t>(text.st_size), limits.disk); !st) {
      return refused(st);
    }
  }
  if (auto st = MountDisk(); !st) return refused(st);
  auto run = std::make_unique<Run>();
  if (settings_->room && settings_->sandbox.mkfs.empty()) {
    // The directory lies on the data directory's disk: what the run may write there is held.
    auto claim = settings_->room->Take(limits.disk, DiskUse(path_, limits.disk).bytes);
    if (!claim) return refused(Fail(claim.error()));
    run->claim = std::move(*claim);
  }
  auto group = settings_->sandbox.groups.Make({limits.memory, limits.processes});
  if (!group) {
    settings_->logger.Error("cannot start workflow process",
                            {F("workflow", id_), F("error", group.error())});
    return Fail(group.error());
  }
  run->group = std::move(*group);
  process::Launch launch = ScriptLaunch(settings_->sandbox, path_, args, settings_->env);
  if (run->group) launch.cgroups = run->group->Dirs();
  run->process = std::make_unique<Process>(settings_->logger, settings_->root, std::move(launch));
  Run& r = *run;
  // The process is started by the thread that waits for its end: the sandbox ends itself when
  // the thread that started it ends, so that thread lives exactly as long as the process.
  std::promise<Result<pid_t>> spawned;
  r.exit = std::thread([this, &r, &spawned] {
    auto started = r.process->Start();
    const bool ok = started.has_value();
    spawned.set_value(std::move(started));
    if (ok) DoRun(r);
  });
  auto pid = spawned.get_future().get();
  if (!pid) {
    r.exit.join();
    settings_->logger.Error("cannot start workflow process",
                            {F("workflow", id_), F("error", pid.error())});
    return Answer(Fail(pid.error()));
  }
  settings_->logger.Debug("workflow started", {F("workflow", id_), F("pid", *pid)});
  r.output = std::thread(
      [this, &r, pipe = r.process->TakeStdout()]() mutable { ForwardPipe(r, std::move(pipe)); });
  run_ = std::move(run);

  Status st = SetRunning(true);
  if (!st) {
    // The answer says the script did not start: so it must not run.
    (void)r.process->Stop();  // ending anyway
    r.process->WaitEnded(std::chrono::steady_clock::now() + KillTimeout(*settings_));
    return refused(st);
  }
  return Ok();
}

void Workflow::ForwardPipe(Run& run, process::Fd pipe) {
  auto buf = std::make_shared<LogBuffer>(kStdoutSize);
  {
    std::lock_guard lock(stdout_mu_);
    stdout_ = buf;
  }
  run.process->Forward(pipe, *buf);
  pipe.Close();
  run.process->Error(*buf);
  std::string over;
  bool over_disk;
  {
    std::lock_guard lock(run.over_mu);
    over = run.over;
    over_disk = run.over_disk;
  }
  const Limits& limits = settings_->sandbox.limits;
  // A run stopped before the watch saw its directory over the limit is judged at its end,
  // unless a file system of the directory's own held the limit.
  if (!over_disk && settings_->sandbox.mkfs.empty()) {
    if (DiskUsage disk = DiskUse(path_, limits.disk); disk.Over(limits.disk)) {
      over_disk = true;
      if (over.empty()) over = OverLine(limits, disk);
      LogOver(settings_->logger, id_, limits, disk, std::nullopt);
    }
  }
  // Moved to the trash, not removed here: a deep tree would hold up the run's end (and with it
  // a stop or deletion that joins this thread) for as long as its removal takes.
  if (over_disk)
    RemoveWritten(path_, limits.disk,
                  [this](int dir, const std::string& name) { return Discard(dir, name); });
  if (over.empty() && run.group && run.group->MemoryKills() > 0) {
    // The kernel ended a process of the run at the memory limit of its group.
    over = MemoryLimitLine(limits);
    settings_->logger.Error("script over its memory limit",
                            {F("workflow", id_), F("limit", limits.memory)});
  }
  // Whatever the run left in its groups ends with them.
  run.group.reset();
  if (over.empty()) {
    // The runtime ended itself on its heap limit, or on memory the process could not get.
    if (auto line = LimitLine(limits, run.process->Aborted(), run.process->StderrTail(64 * 1024))) {
      over = *line;
      settings_->logger.Error("script over its memory limit",
                              {F("workflow", id_), F("limit", limits.memory)});
    }
  }
  if (!over.empty()) buf->Write("\r\n" + over + "\n");
}

void Workflow::DoRun(Run& run) {
  (void)run.process->Wait();  // logged there
  {
    std::lock_guard over(run.over_mu);
    run.claim.reset();  // the run writes no more
  }
  // The run's end is a change of the script like any other.
  ended_ = true;
  Drain();
}

void Workflow::Drain() {
  while (ended_) {
    std::unique_lock change(change_mu_, std::try_to_lock);
    if (!change) return;  // its holder clears the flag on release
    if (!ended_.exchange(false)) return;
    bool running;
    {
      std::lock_guard lock(process_mu_);
      running = RunningLocked();
    }
    // A start that followed the run set the flag of its own.
    if (running) continue;
    if (auto st = SetRunning(false); !st) {
      settings_->logger.Warn("cannot store the end of a script's run",
                             {F("workflow", id_), F("error", st.error())});
    }
  }
}

Status Workflow::Stop() {
  auto change = Changing();
  std::lock_guard lock(process_mu_);
  return StopLocked();
}

Status Workflow::StopLocked() {
  utils::MultiError errors;
  if (RunningLocked()) {
    auto deadline = std::chrono::steady_clock::now() + KillTimeout(*settings_);
    errors.Append(run_->process->Stop());
    if (!run_->process->WaitEnded(deadline)) {
      settings_->logger.Error("undying workflow process", {F("workflow", id_)});
      errors.Append(kErrUnstoppable);
      return Answer(Finish(errors));
    }
    // The run's end ends whatever it left in its groups (processes the sandbox's own child
    // started, still ending): once it is over, no process of the script is left.
    if (run_->output.joinable()) run_->output.join();
    settings_->logger.Debug("workflow process stopped", {F("workflow", id_)});
  }
  // Also when the run had ended before: whatever failed to clear its flag then, the stop says
  // "not running" in the file, the row and the memory, or fails.
  errors.Append(SetRunning(false));
  return Answer(Finish(errors));
}

Status Workflow::Restart(uint16_t port) {
  auto change = Changing();
  std::lock_guard lock(process_mu_);
  return RestartLocked(port);
}

Status Workflow::RestartLocked(uint16_t port) {
  VEYRA_TRY(StopLocked());
  return StartLocked(port);
}

void Workflow::Shutdown() {
  auto change = Changing();
  ShutdownLocked();
}

void Workflow::ShutdownLocked() {
  shutdown_ = true;
  {
    std::lock_guard lock(process_mu_);
    (void)StopLocked();  // shutting down anyway; an undying process is logged there
  }
  // The directory's own file system goes with the server's run, as the directory does.
  if (auto st = DropDisk(); !st) {
    // What is left of it goes at the next start.
    settings_->logger.Warn("cannot drop the script's file system",
                           {F("workflow", id_), F("error", st.error())});
  }
}

Status Workflow::Delete() {
  auto change = Changing();
  shutdown_ = true;
  utils::MultiError errors;
  {
    std::lock_guard lock(process_mu_);
    errors.Append(StopLocked());
  }
  // The mount point goes first: a mounted directory cannot be moved to the trash.
  errors.Append(DropDisk());
  errors.Append(Discard());
  return Answer(Finish(errors));
}

Status Workflow::Discard() const {
  return settings_->trash ? settings_->trash->Put(path_) : files::RemoveTree(path_);
}

Status Workflow::Discard(int dir, const std::string& name) const {
  return settings_->trash ? settings_->trash->Put(dir, name) : files::RemoveTree(dir, name);
}

Status Workflow::MountDisk() {
  const Sandbox& sandbox = settings_->sandbox;
  std::lock_guard lock(disk_mu_);
  if (mounted_ || sandbox.mkfs.empty()) return Ok();
  // The server's files written before (nothing else is there before the first run) are read
  // back under the lock every writer of them takes, as regular files only, never blocking, and
  // written again into the new file system.
  std::vector<std::pair<std::string, std::string>> kept;
  {
    process::Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A directory that is gone stays gone: the start fails on it.
    if (!dir.Valid()) return errno == ENOENT ? Status(Ok()) : Status(Fail(Errno("open " + path_)));
    for (const char* name : {"package.json", "script.js"}) {
      auto bytes = files::ReadRegularFileAt(dir.Get(), name, kMaxServerFile);
      if (bytes) {
        kept.emplace_back(name, std::move(*bytes));
      } else if (!bytes.error().Is(files::kErrNotFound)) {
        return Fail(Error::New("read " + path_ + "/" + name + ": " + bytes.error().Text()));
      }
    }
  }
  const int64_t disk = sandbox.limits.disk;
  auto mount = [&] { return MountScriptDisk(path_, disk, sandbox.mkfs, settings_->devices); };
  // The image takes its room of the data directory's disk now, once the room allows it.
  Status mounted =
      settings_->room ? settings_->room->Allocate(disk + ServerRoom(disk), mount) : mount();
  mounted_ = mounted.has_value();
  // Into the new file system, or back where they were when it could not be made (a refusal for
  // room leaves them as they are); when they do not go in, the directory is no file system of
  // its own again, and they go back.
  auto put_back = [&] {
    process::Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    for (const auto& [name, bytes] : kept) {
      if (dir.Valid() && ::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        continue;
      }
      if (auto again = WriteFileLocked(name, bytes); !again) {
        settings_->logger.Warn("cannot put the script's file back",
                               {F("workflow", id_), F("error", again.error())});
      }
    }
  };
  if (!mounted_) {
    put_back();
    return mounted;
  }
  for (const auto& [name, bytes] : kept) {
    if (auto st = WriteFileLocked(name, bytes); !st) {
      mounted_ = false;
      if (auto dropped = DropScriptDisk(path_); !dropped) {
        // The stale one goes at the next start.
        settings_->logger.Warn("cannot drop the script's file system",
                               {F("workflow", id_), F("error", dropped.error())});
      }
      put_back();
      return st;
    }
  }
  return Ok();
}

Status Workflow::DropDisk() {
  std::lock_guard lock(disk_mu_);
  if (!mounted_) return Ok();
  mounted_ = false;
  return DropScriptDisk(path_);
}

Status Workflow::SetRunning(bool running) {
  WorkflowDescription copy = Description();
  if (copy.Config.Running == running) return Ok();
  copy.Config.Running = running;
  copy.State.Status = running ? description::kWorkflowRunning : description::kWorkflowNotRunning;
  // The file first, then the row, then the memory: a failure of either leaves all three as they
  // were, and what the memory says the row said first.
  {
    std::lock_guard d(description_mu_);  // one writer of the description file at a time
    VEYRA_TRY(WriteFile("package.json", copy.MarshalJSON()));
  }
  if (!shutdown_) {
    if (auto st = store_(running); !st) {
      std::lock_guard d(description_mu_);
      if (auto undo = WriteFile("package.json", description_.MarshalJSON()); !undo) {
        settings_->logger.Warn("cannot restore the script's description file",
                               {F("workflow", id_), F("error", undo.error())});
      }
      return st;
    }
  }
  std::lock_guard d(description_mu_);
  description_.Config.Running = copy.Config.Running;
  description_.State.Status = copy.State.Status;
  return Ok();
}

Status Workflow::Answer(Status st) const {
  if (st) return st;
  const std::string base = std::filesystem::path(path_).parent_path().string();
  std::string text = st.error().Text();
  if (base.empty() || text.find(base) == std::string::npos) return st;
  for (size_t at; (at = text.find(base)) != std::string::npos;) {
    text.replace(at, base.size(), "workflows");
  }
  return Fail(Error::WithText(st.error(), text));
}

Status Workflow::Update(const Change& /*change*/, WorkflowDescription description) {
  return Answer(Replace(std::move(description)));
}

Status Workflow::Replace(WorkflowDescription description) {
  std::lock_guard d(description_mu_);
  WorkflowDescription old = std::exchange(description_, std::move(description));
  if (auto st = WriteFile("package.json", description_.MarshalJSON()); !st) {
    description_ = std::move(old);
    return st;
  }
  return Ok();
}

Status Workflow::WriteDescription() {
  auto change = Changing();
  std::lock_guard d(description_mu_);  // one writer of the description file at a time
  return Answer(WriteFile("package.json", description_.MarshalJSON()));
}

Status Workflow::WriteFile(const std::string& name, const std::string& bytes) const {
  std::lock_guard lock(disk_mu_);
  return WriteFileLocked(name, bytes);
}

Status Workflow::WriteFileLocked(const std::string& name, const std::string& bytes) const {
  if (shutdown_) return Ok();
  VEYRA_TRY_ASSIGN(dir, OpenDirectory());
  // The files are the server's: the script reads them (through its group) and cannot change them.
  const auto& user = settings_->sandbox.user;
  const gid_t gid = user ? user->gid : static_cast<gid_t>(-1);
  const mode_t mode = user ? 0640 : 0600;
  return WriteServerFile(dir.Get(), path_, name, bytes, gid, mode, mounted_);
}

Result<process::Fd> Workflow::OpenDirectory() const {
  VEYRA_TRY(files::MakeDirectories(path_, 0700));
  process::Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return Fail(Errno("open " + path_));
  // The directory is the server's, and the script's to write in through its group: sticky, so
  // that the script can neither rename nor remove the server's entries (its two files and, on
  // a file system of its own, ".server"), only its own. Where scripts run as the server's user,
  // the server's alone.
  const auto& user = settings_->sandbox.user;
  if (user ? ::fchown(dir.Get(), ::geteuid(), user->gid) != 0 || ::fchmod(dir.Get(), 01770) != 0
           : ::fchmod(dir.Get(), 0700) != 0) {
    return Fail(Errno("chmod " + path_));
  }
  return dir;
}

Status Workflow::WriteScript(const std::string& text, const PortFunc& port) {
  auto change = Changing();
  VEYRA_TRY(WriteScriptFile(change, text));
  return RestartRunning(change, port);
}

Status Workflow::WriteScriptFile(const Change& /*change*/, const std::string& text) {
  return Answer(WriteFile("script.js", text));
}

Status Workflow::RestartRunning(const Change& /*change*/, const PortFunc& port) {
  {
    std::lock_guard lock(process_mu_);
    if (!RunningLocked() || shutdown_) return Ok();
  }
  VEYRA_TRY_ASSIGN(p, port());
  std::lock_guard lock(process_mu_);
  return RestartLocked(p);
}

}  // namespace veyra::module::workflow::engine
