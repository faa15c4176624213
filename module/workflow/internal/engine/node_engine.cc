#include "module/workflow/internal/engine/node_engine.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "common/utils/multi_error.h"
#include "common/utils/patterns.h"
#include "module/workflow/internal/engine/script_disk.h"
#include "module/workflow/internal/engine/workflow.h"
#include "module/workflow/internal/library/version.h"
#include "platform/files/tree.h"
#include "platform/process/child.h"

namespace veyra::module::workflow::engine {
namespace {

namespace fs = std::filesystem;
using boot::F;
using description::kErrInvalidName;
using description::kErrNameTaken;
using description::kErrNotFound;
using description::kErrWrongSecret;

inline const Error kErrNoPort = Error::New("url contains no port");

constexpr Duration kBootPortLimit = std::chrono::seconds(10);
// How often the running scripts' use of processes and memory is looked at.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
// How long a stop lets the trash go on removing; what is left goes after the next start.
constexpr auto kTrashGrace = std::chrono::milliseconds(500);
// How many scripts the engine's stop shuts down at once.
constexpr size_t kShutdownWorkers = 8;

constexpr const char* kTemplate =
    "/*\n"
    " * This is your new and empty script \"%s\"\n"
    " * Use the WoT object to access the functionality of the scripting API.\n"
    " * For detailed information, have a look at the user manual.\n"
    " */\n"
    "const WoT = require(\"ovrant-wot\");\n";

// The failure of `st`, or null for none.
boot::Field ErrorField(std::string key, const Status& st) {
  return st ? F(std::move(key), nlohmann::ordered_json(nullptr)) : F(std::move(key), st.error());
}

std::string NewScript(const std::string& name) {
  std::string text = kTemplate;
  text.replace(text.find("%s"), 2, name);
  return text;
}

std::optional<uint64_t> ParseId(const std::string& text) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// A reader/writer lock whose write side may be released by another thread than the one that
// took it: the start takes it, the boot restore releases it. Waiting writers go first.
class EngineLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++waiting_writers_;
    cv_.wait(l, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

class NodeEngine : public Engine {
 public:
  NodeEngine(const EngineDeps& deps, const library::Archive& archive)
      : deps_(deps),
        base_path_((fs::path(deps.data_dir.empty() ? "." : deps.data_dir) / "workflows")
                       .lexically_normal()
                       .string()),
        provider_(base_path_, archive, deps.logger),
        trash_(std::make_shared<Trash>(base_path_, deps.logger)) {
    auto settings = std::make_shared<Settings>();
    settings->trash = trash_;
    settings->logger = deps.logger;
    settings->root = deps.root;
    settings->kill_timeout = deps.kill_timeout;
    settings->env = deps.env;
    settings->room = std::make_shared<DiskRoom>(base_path_, deps.disk_reserve);
    settings->devices = deps.devices;
    settings_ = settings;
  }

  ~NodeEngine() override {
    end_restore_();
    EndWatch();
    if (restore_.joinable()) restore_.join();
    trash_->Stop(Duration::zero());
  }

  Status AuthorizeWorkflow(uint64_t id, const std::string& secret) override {
    VEYRA_TRY_ASSIGN(wf, Lookup(id));
    const std::string expected = wf->Description().Config.Secret;
    if (secret.empty() || secret.size() != expected.size() ||
        CRYPTO_memcmp(secret.data(), expected.data(), secret.size()) != 0) {
      return Fail(kErrWrongSecret);
    }
    return Ok();
  }

  Result<WorkflowDescription> Create(const WorkflowRequest& request) override {
    if (!RE2::FullMatch(request.Name, utils::RExpName())) return Fail(kErrInvalidName);
    std::lock_guard lock(mtx_);
    auto d = deps_.database->Create(request);
    if (!d) {
      if (!d.error().Is(kErrNameTaken)) {
        deps_.logger.Error("Failed to write workflow to database", {F("error", d.error())});
      }
      return Fail(d.error());
    }
    auto id = ParseId(d->ID).value_or(0);
    if (auto st = deps_.database->UpdateScript(id, NewScript(request.Name)); !st) {
      deps_.logger.Error("Failed to write script to database", {F("error", st.error())});
      return Fail(st.error());
    }
    auto wf = MakeWorkflow(*d);
    Status written = wf->WriteDescription();
    if (written)
      written = wf->WriteScript(NewScript(request.Name), [] { return Result<uint16_t>(0); });
    if (!written) {
      // Whole or not at all: the row goes with what was written.
      if (auto undo = deps_.database->Delete(id); !undo) {
        deps_.logger.Warn("cannot remove the row of a script not created",
                          {F("workflow", d->ID), F("error", undo.error())});
      }
      if (auto undo = wf->Delete(); !undo) {
        deps_.logger.Warn("cannot remove the directory of a script not created",
                          {F("workflow", d->ID), F("error", undo.error())});
      }
      return Fail(written.error());
    }
    workflows_[id] = wf;
    return d;
  }

  Status Delete(uint64_t id) override {
    // The row goes first, outside the lock: a slow database holds up no other script. Should
    // `Prune` take the script meanwhile, it is gone below already.
    const Status deleted = deps_.database->Delete(id);
    if (!deleted) {
      deps_.logger.Error("Failed to delete workflow from database", {F("error", deleted.error())});
      // A row that is gone already still lets the script itself go; any other failure leaves
      // everything as it is, so that the answer tells what happened.
      if (!deleted.error().Is(store::kErrNotFound)) return deleted;
    }
    std::shared_ptr<Workflow> wf;
    {
      std::lock_guard lock(mtx_);
      auto it = workflows_.find(id);
      // A script that another server process created runs there only, and one that `Prune`
      // took is gone: its row is gone now.
      if (it == workflows_.end()) return deleted ? Ok() : Fail(kErrNotFound);
      wf = it->second;
      workflows_.erase(it);
    }
    // Out of the table, the script is deleted without the lock: the end of its process (up to
    // the kill timeout) holds up no other script's request.
    if (auto st = wf->Delete(); !st) {
      deps_.logger.Error("Failed to delete workflow itself", {F("error", st.error())});
      return st;
    }
    deps_.logger.Debug("Workflow deleted", {F("workflow", std::to_string(id))});
    return Ok();
  }

  Result<WorkflowDescription> Find(uint64_t id) override {
    VEYRA_TRY(Lookup(id));
    auto row = deps_.database->Find(id);
    if (!row) {
      deps_.logger.Error("Failed to find workflow", {F("error", row.error())});
      return Fail(row.error());
    }
    WorkflowDescription d;
    d.FromDBWorkflow(*row);
    return d;
  }

  Result<WorkflowDescriptions> FindAll(const std::vector<uint64_t>& ids) override {
    std::shared_lock lock(mtx_);
    auto rows = deps_.database->FindAll(ids);
    if (!rows) {
      deps_.logger.Error("failed to receive workflow", {F("error", rows.error())});
      return Fail(rows.error());
    }
    WorkflowDescriptions out;
    for (const auto& row : *rows) {
      out.emplace_back();
      out.back().FromDBWorkflow(row);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return out;
  }

  Result<std::string> FindScript(uint64_t id) override {
    VEYRA_TRY(Lookup(id));
    return deps_.database->FindScript(id);
  }

  size_t Prune() override {
    // The scripts held now, then the stored ids in one query made without the lock, so that a
    // slow database holds up no request on scripts. A script created meanwhile is not among
    // them; one deleted meanwhile through this server is not found in the map below.
    std::vector<uint64_t> held;
    {
      std::shared_lock lock(mtx_);
      for (const auto& entry : workflows_) held.push_back(entry.first);
    }
    if (held.empty()) return 0;
    auto stored = deps_.database->Ids();
    // Without an answer nothing counts as gone.
    if (!stored) return 0;
    const std::unordered_set<uint64_t> rows(stored->begin(), stored->end());
    std::vector<std::shared_ptr<Workflow>> gone;
    {
      std::lock_guard lock(mtx_);
      for (uint64_t id : held) {
        if (rows.contains(id)) continue;
        auto it = workflows_.find(id);
        if (it == workflows_.end()) continue;
        gone.push_back(it->second);
        workflows_.erase(it);
      }
    }
    // Deleted without the lock, as `Delete` does.
    for (auto& wf : gone) {
      if (auto st = wf->Delete(); !st) {
        deps_.logger.Error("Failed to delete workflow itself", {F("error", st.error())});
      }
    }
    if (!gone.empty())
      deps_.logger.Debug("removed scripts whose rows are gone", {F("count", gone.size())});
    return gone.size();
  }

  Status RestartWorkflow(uint64_t id) override {
    VEYRA_TRY_ASSIGN(wf, Lookup(id));
    VEYRA_TRY_ASSIGN(port, Port(boot::kStandardInterval));
    return wf->Restart(port);
  }

  Status Start(boot::ServiceQuery grpc_port, const Context& stop) override {
    VEYRA_TRY(VerifyNodeInstallation());
    grpc_port_ = std::move(grpc_port);
    mtx_.lock();
    if (auto st = SetupNodeModules(stop); !st) {
      mtx_.unlock();
      return st;
    }
    if (auto st = SetupSandbox(); !st) {
      mtx_.unlock();
      return st;
    }
    trash_->Start();
    // Ended by the server's stop, or by this engine's, whichever comes first.
    auto [restoring, end_restore] = WithCancel(stop);
    end_restore_ = end_restore;
    restore_ = std::thread([this, restoring = restoring] {
      LoadAndStartWorkflow(restoring);
      mtx_.unlock();
    });
    watch_ = std::thread([this] { Watch(); });
    return Ok();
  }

  Status StartWorkflow(uint64_t id) override {
    VEYRA_TRY_ASSIGN(wf, Lookup(id));
    VEYRA_TRY_ASSIGN(port, Port(boot::kStandardInterval));
    return wf->Start(port);
  }

  Result<std::string> Stdout(uint64_t id) override {
    VEYRA_TRY_ASSIGN(wf, Lookup(id));
    return wf->Stdout();
  }

  Status Stop() override {
    // A stop during the start-up ends the restore's wait for the service it would have met;
    // first, since the watch waits for the lock that the restore holds.
    end_restore_();
    EndWatch();
    if (restore_.joinable()) restore_.join();
    utils::MultiError errors;
    {
      // Released after the lock: the scripts' threads are joined without it.
      std::map<uint64_t, std::shared_ptr<Workflow>> stopped;
      std::lock_guard lock(mtx_);
      ShutdownAll();
      for (auto& [id, wf] : workflows_) {
        // Also when the script took its "package.json", which marks a script's directory.
        errors.Append(wf->Discard());
      }
      stopped.swap(workflows_);
      errors.Append(DropStaleScriptDisks(base_path_));
      errors.Append(CleanWorkflowDirectory());
    }
    // The directories are in the trash: a stop waits a moment for their removal, not for as
    // long as a deep tree takes.
    trash_->Stop(kTrashGrace);
    if (auto err = errors.Return()) return Fail(*err);
    return Ok();
  }

  Status StopWorkflow(uint64_t id) override {
    VEYRA_TRY_ASSIGN(wf, Lookup(id));
    return wf->Stop();
  }

  Result<WorkflowDescription> Update(uint64_t id, const WorkflowRequest& request) override {
    if (!request.Name.empty() && !RE2::FullMatch(request.Name, utils::RExpName())) {
      return Fail(kErrInvalidName);
    }
    VEYRA_TRY_ASSIGN(wf, Lookup(id));
    auto change = wf->Changing();
    // The file first, then the row: either failing leaves both as they were.
    const WorkflowDescription old = wf->Description();
    WorkflowDescription next = old;
    if (!request.Name.empty()) next.Name = request.Name;
    next.Title = request.Title;
    next.Description = request.Description;
    next.Version = request.Version;
    if (auto st = wf->Update(change, next); !st) {
      deps_.logger.Error("Failed to update workflow on disk", {F("error", st.error())});
      return Fail(st.error());
    }
    auto [d, st] = deps_.database->Update(id, request);
    if (!st) {
      if (!st.error().Is(kErrNameTaken)) {
        deps_.logger.Error("Failed to update workflow", {F("error", st.error())});
      }
      if (auto undo = wf->Update(change, old); !undo) {
        deps_.logger.Warn("cannot restore the script's description file",
                          {F("workflow", old.ID), F("error", undo.error())});
      }
      return Fail(st.error());
    }
    // The stored row is the truth; the process keeps the secret of its start, and the running
    // flag stays as it is (no start, stop or run's end comes between: they take the change).
    WorkflowDescription current = d;
    current.Config.Secret = old.Config.Secret;
    current.Config.Running = old.Config.Running;
    current.State = old.State;
    if (auto again = wf->Update(change, std::move(current)); !again) {
      // What the file says already, but for what the row itself keeps.
      deps_.logger.Warn("cannot write the stored description to the script's file",
                        {F("workflow", old.ID), F("error", again.error())});
    }
    return d;
  }

  Status UpdateScript(uint64_t id, const std::string& text) override {
    VEYRA_TRY_ASSIGN(wf, Lookup(id));
    VEYRA_TRY(CheckScriptText(text.size(), DiskLimit()));
    auto change = wf->Changing();
    // The file first, then the row; the old text comes back into the file when the row fails.
    auto old = deps_.database->FindScript(id);
    if (!old) {
      deps_.logger.Error("Failed to update script in database", {F("error", old.error())});
      return Fail(old.error());
    }
    if (auto st = wf->WriteScriptFile(change, text); !st) {
      deps_.logger.Error("Failed to update script on disk", {F("error", st.error())});
      return st;
    }
    if (auto st = deps_.database->UpdateScript(id, text); !st) {
      deps_.logger.Error("Failed to update script in database", {F("error", st.error())});
      if (auto undo = wf->WriteScriptFile(change, *old); !undo) {
        deps_.logger.Warn("cannot restore the script's program file",
                          {F("workflow", std::to_string(id)), F("error", undo.error())});
      }
      return st;
    }
    return wf->RestartRunning(change, [this] { return Port(boot::kStandardInterval); });
  }

 private:
  int64_t DiskLimit() const { return std::max(deps_.limits.disk, kMinDisk); }

  Result<std::shared_ptr<Workflow>> Lookup(uint64_t id) {
    std::shared_lock lock(mtx_);
    auto it = workflows_.find(id);
    if (it == workflows_.end()) return Fail(kErrNotFound);
    return it->second;
  }

  std::shared_ptr<Workflow> MakeWorkflow(const WorkflowDescription& d) {
    uint64_t id = ParseId(d.ID).value_or(0);
    auto db = deps_.database;
    return std::make_shared<Workflow>(
        base_path_, d, [db, id](bool running) { return db->UpdateRunning(id, running); },
        settings_);
  }

  Result<uint16_t> Port(Duration limit) const {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto port = Port(ctx);
    cancel();
    return port;
  }

  // The port of the scripts' gRPC service, once registered, or "service not found" when `ctx`
  // ends first.
  Result<uint16_t> Port(const Context& ctx) const {
    VEYRA_TRY_ASSIGN(address, grpc_port_.Run(ctx));
    static const RE2 pattern(R"(^(?:(?:http|grpc)s?://)?(.*)(?::(\d+))/?)");
    std::string host, digits;
    if (!RE2::PartialMatch(address, pattern, &host, &digits)) return Fail(kErrNoPort);
    uint64_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Fail("strconv.ParseUint: parsing \"" + digits + "\": invalid syntax");
    }
    return static_cast<uint16_t>(port);
  }

  Status VerifyNodeInstallation() const {
    process::Launch launch;
    launch.program = "node";
    launch.args = {"-v"};
    launch.env = deps_.env;
    auto run = process::Run(launch);
    if (!run || !run->exit.exited || run->exit.code != 0) return Fail(kErrNoNode);
    std::string text = run->text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t start = text.find_first_not_of("\r\n");
    text = start == std::string::npos ? "" : text.substr(start);
    auto version = library::ParseVersion(text);
    if (!version) return Fail(kErrNodeOut);
    if (*version < *library::ParseVersion(kMinimumNodeVersion)) return Fail(kErrNodeVer);
    return Ok();
  }

  // Looks at what the running scripts use every kWatchInterval and ends those over a limit.
  // Each look reads a bounded share of each script (see Meter), so that one script's many
  // mappings or descriptors hold up neither the server nor the looks at the others.
  void Watch() {
    Meter meter;
    const Sandbox& sandbox = settings_->sandbox;
    // Where a memory group of the kernel holds the memory limit, the watch leaves it to it.
    const std::optional<int64_t> memory_limit =
        sandbox.groups.Memory() ? std::nullopt : std::optional<int64_t>(sandbox.limits.memory);
    std::unique_lock l(watch_mu_);
    while (!watch_cv_.wait_for(l, kWatchInterval, [this] { return watch_end_; })) {
      l.unlock();
      std::vector<std::pair<std::shared_ptr<Workflow>, pid_t>> running;
      {
        std::shared_lock lock(mtx_);
        for (auto& [id, wf] : workflows_) {
          if (pid_t pid = wf->RunningPid(); pid > 0) running.emplace_back(wf, pid);
        }
      }
      if (!running.empty()) {
        std::vector<Watched> roots;
        for (const auto& [wf, pid] : running) {
          struct stat st {};
          // Where the directory is a file system of its own, the kernel holds its disk limit.
          const bool own_disk = !settings_->sandbox.mkfs.empty();
          roots.push_back({pid, !own_disk && ::stat(wf->Path().c_str(), &st) == 0 ? st.st_dev : 0});
        }
        auto usage = meter.Measure(roots, memory_limit);
        for (auto& [wf, pid] : running) {
          if (auto it = usage.find(pid); it != usage.end()) wf->Enforce(pid, it->second);
        }
      }
      l.lock();
    }
  }

  // Shuts every script down, a few at a time: each waits for the end of its process and for
  // the unmount of its file system, which writes back what the script left unwritten.
  void ShutdownAll() {
    std::vector<Workflow*> all;
    for (auto& [id, wf] : workflows_) all.push_back(wf.get());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers(std::min<size_t>(kShutdownWorkers, all.size()));
    for (auto& worker : workers) {
      worker = std::thread([&] {
        for (size_t k; (k = next++) < all.size();) all[k]->Shutdown();
      });
    }
    for (auto& worker : workers) worker.join();
  }

  void EndWatch() {
    {
      std::lock_guard l(watch_mu_);
      watch_end_ = true;
    }
    watch_cv_.notify_all();
    if (watch_.joinable()) watch_.join();
  }

  // Finds the sandbox and tries it. A sandbox that cannot run leaves the scripts refused, with
  // the reason logged now and answered at every start of a script; an unknown one fails.
  Status SetupSandbox() {
    auto settings = std::make_shared<Settings>(*settings_);
    if (::geteuid() == 0 && deps_.sandbox == kSandboxBwrap && deps_.user >= 1 &&
        deps_.user <= kHighestUser) {
      // Passable by the scripts' user through its group, before it is asked whether it may.
      Sandbox as;
      as.user =
          process::Launch::User{static_cast<uid_t>(deps_.user), static_cast<gid_t>(deps_.user)};
      VEYRA_TRY(PrivateBase(as));
    }
    auto sandbox = FindSandbox(deps_.sandbox, base_path_, deps_.limits, deps_.user);
    if (!sandbox && !sandbox.error().Is(kErrNoSandbox)) return Fail(sandbox.error());
    auto disks = deps_.own_disks ? FindScriptDisks(base_path_)
                                 : Result<std::string>(Fail(Error::New("switched off")));
    if (!disks) {
      deps_.logger.Warn("scripts' directories are no file systems of their own",
                        {F("reason", disks.error())});
    }
    if (sandbox) sandbox->mkfs = disks.value_or("");
    settings->sandbox.mkfs = disks.value_or("");
    Status usable = sandbox ? ProbeSandbox(*sandbox) : Status(Fail(sandbox.error()));
    if (sandbox) settings->sandbox = *sandbox;
    const Sandbox& s = settings->sandbox;
    // Without a group of the kernel for a limit, the watch alone ends a script over it.
    deps_.logger.Info(
        "script limits",
        {F("memory", s.limits.memory), F("processes", s.limits.processes), F("disk", s.limits.disk),
         F("disk held by", s.mkfs.empty() ? "the watch" : "a file system per script"),
         F("control groups", s.groups.Describe()),
         F("user", s.user ? std::to_string(s.user->uid) : "the server's")});
    if (!s.closed.empty()) {
      deps_.logger.Warn(
          "scripts run as the server's user (root without capabilities in their sandbox): their "
          "user cannot pass a directory on the way to the data directory; give that directory "
          "o+x, move the data directory, or choose another module.workflow.user",
          {F("directory", s.closed), F("user", deps_.user)});
    }
    if (!usable) {
      deps_.logger.Error("scripts cannot start", {F("error", usable.error())});
      settings->unavailable = kErrNoSandbox;
    } else if (!settings->sandbox.enabled) {
      deps_.logger.Warn(
          "scripts run without a sandbox (module.workflow.sandbox: none): each script can read "
          "and change whatever the server can",
          {F("sandbox", deps_.sandbox)});
    }
    settings_ = settings;
    return PrivateBase(s);
  }

  // The scripts' base directory is the server's: the scripts' user may only pass it (through its
  // group) to its own directory and the library; no one else even that. An older server's
  // directory is brought to this at every start.
  Status PrivateBase(const Sandbox& s) const {
    const gid_t gid = s.user ? s.user->gid : static_cast<gid_t>(-1);
    if (::chown(base_path_.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
        ::chmod(base_path_.c_str(), s.user ? 0710 : 0700) != 0) {
      return Fail(Error::New("chmod " + base_path_ + ": " + std::strerror(errno)));
    }
    return Ok();
  }

  Status SetupNodeModules(const Context& stop) const {
    deps_.logger.Debug("verifying node_modules installation", {F("path", base_path_)});
    Status verified = provider_.Verify();
    deps_.logger.Debug("verified node_modules installation",
                       {ErrorField("validation error", verified)});
    if (verified) return Ok();
    auto started = std::chrono::steady_clock::now();
    deps_.logger.Debug("extracting node_modules", {F("path", base_path_)});
    Status extracted = provider_.Extract(stop);
    deps_.logger.Debug("extracted node_modules",
                       {ErrorField("error", extracted),
                        F("duration", Duration(std::chrono::steady_clock::now() - started))});
    return extracted;
  }

  // Rebuilds the script directories from the stored rows and starts the scripts marked running,
  // until `restoring` ends (a stop). Runs with the write lock held.
  void LoadAndStartWorkflow(const Context& restoring) {
    if (auto st = DropStaleScriptDisks(base_path_); !st) {
      deps_.logger.Error("error loading workflows", {F("error", st.error())});
    }
    if (auto st = CleanWorkflowDirectory(); !st) {
      deps_.logger.Error("error loading workflows", {F("error", st.error())});
    }
    std::vector<WorkflowDescription> loaded;
    if (auto rows = deps_.database->Load(); !rows) {
      deps_.logger.Error("error merging database", {F("error", rows.error())});
    } else {
      for (const auto& row : *rows) {
        loaded.emplace_back();
        loaded.back().FromDBWorkflow(row);
      }
    }
    auto [waiting, end_wait] = WithTimeout(restoring, kBootPortLimit);
    auto port = Port(waiting);
    end_wait();
    if (restoring.Done()) {
      deps_.logger.Info("scripts not started: the server stops");
      return;
    }
    if (!port) {
      deps_.logger.Error("error getting port at boot time", {F("error", port.error())});
      return;
    }
    if (loaded.empty()) {
      deps_.logger.Debug("No workflow found");
      return;
    }
    for (const auto& d : loaded) {
      uint64_t id = ParseId(d.ID).value_or(0);
      auto wf = MakeWorkflow(d);
      workflows_[id] = wf;
      // Rebuilt from the row alone: whatever a run before left there goes first (to the trash,
      // which removes it after the lock is released).
      if (auto st = wf->Discard(); !st) {
        deps_.logger.Error("error removing workflow directory",
                           {F("workflow", d.ID), F("error", st.error())});
      }
      if (auto st = wf->WriteDescription(); !st) {
        deps_.logger.Error("error writing workflow description",
                           {F("workflow", d.ID), F("error", st.error())});
      }
      auto text = deps_.database->FindScript(id);
      if (!text) {
        // Neither an empty file nor a start: the stored text comes back at the next start.
        deps_.logger.Error("error reading script", {F("workflow", d.ID), F("error", text.error())});
        continue;
      }
      if (auto st = wf->WriteScript(*text, [] { return Result<uint16_t>(0); }); !st) {
        deps_.logger.Error("error writing script to disk",
                           {F("workflow", d.ID), F("error", st.error())});
        continue;
      }
      if (d.Config.Running && !restoring.Done()) {
        // A refusal (no room, say) is logged once by the start.
        if (auto st = wf->Start(*port); !st && !IsRefusal(st.error())) {
          deps_.logger.Error("error booting workflow",
                             {F("workflow", d.ID), F("error", st.error())});
        }
      }
    }
  }

  // Removes every script directory (moves it to the trash): a directory of the base directory
  // named by up to six digits, with its "package.json" or without one (what a removal stopped
  // half-way left), and below other directories, down to kMaxDepth levels, one named so that
  // holds a "package.json". The library, the trash and anything else stay. Links are not
  // followed, and the walk holds one directory open whatever the depth.
  Status CleanWorkflowDirectory() const {
    deps_.logger.Debug("loading workflows...", {F("directory", base_path_)});
    static const RE2 pattern(R"(^\d{1,6}$)");
    std::error_code ec;
    if (!fs::exists(base_path_, ec)) return Ok();
    utils::MultiError errors;
    Status walked = files::WalkTree(base_path_, kMaxDepth, [&](const files::TreeEntry& e) {
      const std::string name = e.name;
      if (!S_ISDIR(e.st.st_mode) || name == "node_modules" ||
          (e.depth == 1 && name == kTrashName)) {
        return files::Step::kSkip;
      }
      struct stat package {};
      const bool marked =
          ::fstatat(e.dir, (name + "/package.json").c_str(), &package, AT_SYMLINK_NOFOLLOW) == 0;
      auto number = ParseId(name);
      if ((marked || e.depth == 1) && RE2::FullMatch(name, pattern) && number &&
          *number <= 0xffffffffu) {
        deps_.logger.Debug("removing directory: " + name, {F("depth", e.depth)});
        errors.Append(trash_->Put(e.dir, name));
        return files::Step::kSkip;
      }
      return marked || e.depth == kMaxDepth ? files::Step::kSkip : files::Step::kDescend;
    });
    errors.Append(walked);
    if (auto err = errors.Return()) return Fail(*err);
    return Ok();
  }

  EngineDeps deps_;
  std::string base_path_;
  library::Provider provider_;
  std::shared_ptr<Trash> trash_;
  std::shared_ptr<const Settings> settings_;
  boot::ServiceQuery grpc_port_;
  EngineLock mtx_;
  std::map<uint64_t, std::shared_ptr<Workflow>> workflows_;
  std::thread restore_;
  CancelFunc end_restore_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_end_ = false;
  std::thread watch_;
};

}  // namespace

std::shared_ptr<Engine> NewNodeEngine(const EngineDeps& deps, const library::Archive& archive) {
  return std::make_shared<NodeEngine>(deps, archive);
}

std::shared_ptr<Engine> NewNodeEngine(const EngineDeps& deps) {
  return NewNodeEngine(deps, library::BuiltinArchive());
}

}  // namespace veyra::module::workflow::engine
