#include "module/workflow/internal/engine/node_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "module/workflow/internal/engine/script_disk.h"
#include "module/workflow/internal/engine/tests/fake_node.h"
#include "module/workflow/internal/library/digest.h"
#include "platform/files/disk_image.h"
#include "platform/testing/wait.h"

namespace veyra::module::workflow::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using database::models::DatabaseWorkflows;
using database::models::Workflows;
using testing::ReadFile;
using veyra::testing::WaitUntil;

WorkflowRequest Req(std::string name, std::string title = "") {
  WorkflowRequest r;
  r.Name = std::move(name);
  r.Title = std::move(title);
  return r;
}

inline const Error kDown = Error::New("database down");

// What this host lacks for scripts' file systems of their own; none when it has all of it.
std::optional<std::string> NoLoopMounts() {
  if (::geteuid() != 0) return "not root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control";
  if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 && ::access("/sbin/mkfs.ext4", X_OK) != 0) {
    return "no mkfs.ext4";
  }
  return std::nullopt;
}

// Skips the test where a start of a script found every loop device taken: other users of the
// host hold them.
#define SKIP_WITHOUT_FREE_LOOP_DEVICE(status)                                               \
  if (!(status) && (status).error().Is(kErrNoLoopDevice)) {                                 \
    GTEST_SKIP() << "every loop device of this host is taken: " << (status).error().Text(); \
  }

// `levels` nested directories below `dir`, made one level at a time: their paths pass what a
// path may hold.
void Nest(const fs::path& dir, int levels) {
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    ::mkdirat(fd, "deeper", 0755);
    int next = ::openat(fd, "deeper", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// The rows in memory; `fail` makes every operation of that name fail with kDown.
class FakeStore : public store::WorkflowDatabase {
 public:
  Result<WorkflowDescription> Create(const WorkflowRequest& r) override {
    std::lock_guard lock(mu);
    Workflows w;
    w.ID = next++;
    w.Name = r.Name;
    w.TenantID = r.TenantID;
    rows[w.ID] = w;
    WorkflowDescription d;
    d.FromDBWorkflow(w);
    return d;
  }
  Status Delete(uint64_t id) override {
    std::lock_guard lock(mu);
    if (fail == "Delete") return Fail(kDown);
    if (!rows.erase(id)) return Fail(store::kErrNotFound);
    return Ok();
  }
  Result<Workflows> Find(uint64_t id) override {
    std::lock_guard lock(mu);
    if (!rows.count(id)) return Fail(store::kErrNotFound);
    return rows[id];
  }
  Result<DatabaseWorkflows> FindAll(const std::vector<uint64_t>& ids) override {
    std::lock_guard lock(mu);
    if (fail == "FindAll") return Fail(kDown);
    DatabaseWorkflows out;
    for (uint64_t id : ids) {
      if (rows.count(id)) out.push_back(rows[id]);
    }
    return out;
  }
  Result<std::string> FindScript(uint64_t id) override {
    std::lock_guard lock(mu);
    if (!rows.count(id) || rows[id].Name == "unreadable") return Fail(kDown);
    return rows[id].Script;
  }
  Result<DatabaseWorkflows> Load() override {
    std::lock_guard lock(mu);
    DatabaseWorkflows out;
    for (auto& [id, w] : rows) out.push_back(w);
    return out;
  }
  Result<std::vector<uint64_t>> Ids() override {
    std::lock_guard lock(mu);
    if (fail == "Ids") return Fail(kDown);
    std::vector<uint64_t> out;
    for (auto& [id, w] : rows) out.push_back(id);
    return out;
  }
  std::pair<WorkflowDescription, Status> Update(uint64_t id, const WorkflowRequest& r) override {
    std::lock_guard lock(mu);
    WorkflowDescription d;
    if (fail == "Update") return {d, Fail(kDown)};
    if (!rows.count(id)) return {d, Fail(sql::kErrNotFound)};
    if (!r.Name.empty()) rows[id].Name = r.Name;
    rows[id].Title = r.Title;
    d.FromDBWorkflow(rows[id]);
    return {d, Ok()};
  }
  Status UpdateRunning(uint64_t id, bool running) override {
    std::lock_guard lock(mu);
    if (fail == "UpdateRunning") return Fail(kDown);
    if (!rows.count(id)) return Fail(store::kErrNotFound);
    rows[id].Config.Running = running;
    if (running) {
      started[id] = true;
    } else if (started[id]) {
      ended[id] = true;
    }
    return Ok();
  }
  Status UpdateScript(uint64_t id, const std::string& text) override {
    std::lock_guard lock(mu);
    if (fail == "UpdateScript") return Fail(kDown);
    if (!rows.count(id)) return Fail(store::kErrNotFound);
    rows[id].Script = text;
    return Ok();
  }

  uint64_t Add(const std::string& name, const std::string& script, bool running) {
    std::lock_guard lock(mu);
    Workflows w;
    w.ID = next++;
    w.Name = name;
    w.Script = script;
    w.Config.Running = running;
    rows[w.ID] = w;
    return w.ID;
  }
  void FailOn(std::string operation) {
    std::lock_guard lock(mu);
    fail = std::move(operation);
  }
  bool Running(uint64_t id) {
    std::lock_guard lock(mu);
    return rows[id].Config.Running;
  }
  // Whether a run of the script was stored as started and then as ended.
  bool Ended(uint64_t id) {
    std::lock_guard lock(mu);
    return ended[id];
  }

  std::mutex mu;
  std::map<uint64_t, Workflows> rows;
  std::map<uint64_t, bool> started, ended;
  uint64_t next = 1;
  std::string fail;
};

// An engine over the fake store, with a library already installed and the port registered.
class NodeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = node_.Root() / "data" / "workflows";
    fs::create_directories(base_ / "node_modules" / "ovrant-wot");
    std::ofstream(base_ / "node_modules" / "ovrant-wot" / "package.json")
        << R"({"name":"ovrant-wot","version":"1.2.2"})";
    std::string failure;
    archive_ = {.zip = {},
                .version = "1.2.2",
                .digest = library::TreeDigest((base_ / "node_modules").string(), false, failure)};
    ASSERT_FALSE(archive_.digest.empty()) << failure;
    registration_ =
        std::make_unique<boot::Registration>(boot::ServiceRegistry().NewRegistration(port_name_));
    registration_->SetPort(4242);
    ASSERT_TRUE(registration_->Register(Context::Background()));
  }
  void TearDown() override {
    if (engine_) (void)engine_->Stop();  // the tests checked what they needed
    registration_->Deregister();
  }

  // Without `own_disks`, as on a host without loop devices: the watch holds the disk limit.
  void Start(Limits limits = {}, bool own_disks = false, std::string sandbox = kSandboxNone,
             int64_t reserve = kMinDiskReserve, std::string devices = "/dev") {
    EngineDeps deps{.logger = {},
                    .root = {},
                    .database = store_,
                    .data_dir = (node_.Root() / "data").string(),
                    .kill_timeout = 5s,
                    .env = std::nullopt,
                    .sandbox = std::move(sandbox),
                    .limits = limits,
                    .own_disks = own_disks,
                    .disk_reserve = reserve,
                    .devices = std::move(devices)};
    engine_ = NewNodeEngine(deps, archive_);
    ASSERT_TRUE(
        engine_->Start(boot::ServiceRegistry().FindService(port_name_), Context::Background()));
    // Every operation waits for the restore.
    ASSERT_TRUE(engine_->FindAll({}));
  }

  testing::FakeNode node_;
  fs::path base_;
  library::Archive archive_;
  const std::string port_name_ = std::string("workflow.grpc.") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::unique_ptr<boot::Registration> registration_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<Engine> engine_;
};

TEST_F(NodeEngineTest, RestoresTheStoredScripts) {
  uint64_t runs = store_->Add("runs", "echo $2; sleep 30\n", true);
  uint64_t rests = store_->Add("rests", "echo never\n", false);
  uint64_t broken = store_->Add("unreadable", "echo never\n", true);
  for (const char* dir : {"999", "1234567", "other/42"}) {
    fs::create_directories(base_ / dir);
    std::ofstream(base_ / dir / "package.json") << "{}";
  }
  // What runs before left: deep trees, also in a directory without its "package.json", a
  // script directory whose removal stopped half-way, and the trash of the server's last stop.
  Nest(base_ / "999", 600);
  Nest(base_ / std::to_string(rests), 600);
  for (const char* dir : {"77", ".trash/3"}) {
    fs::create_directories(base_ / dir);
    Nest(base_ / dir, 50);
  }
  Start();

  EXPECT_FALSE(fs::exists(base_ / "999"));
  EXPECT_FALSE(fs::exists(base_ / "77"));
  EXPECT_TRUE(WaitUntil([&] { return fs::is_empty(base_ / ".trash"); }));
  EXPECT_FALSE(fs::exists(base_ / "other" / "42"));
  EXPECT_TRUE(fs::exists(base_ / "1234567" / "package.json"));
  EXPECT_TRUE(fs::exists(base_ / "node_modules" / "ovrant-wot" / "package.json"));

  EXPECT_TRUE(WaitUntil([&] { return !engine_->Stdout(runs)->empty(); }));
  const std::string out = *engine_->Stdout(runs);
  ASSERT_EQ(out.substr(0, 7), "secret=");
  EXPECT_TRUE(engine_->AuthorizeWorkflow(runs, out.substr(7, out.size() - 8)));
  EXPECT_TRUE(store_->Running(runs));
  EXPECT_EQ(engine_->Find(rests)->State.Status, "not running");
  EXPECT_EQ(ReadFile(base_ / std::to_string(rests) / "script.js"), "echo never\n");
  EXPECT_FALSE(fs::exists(base_ / std::to_string(rests) / "deeper"));
  // A script whose text cannot be read gets no file and does not start.
  EXPECT_FALSE(fs::exists(base_ / std::to_string(broken) / "script.js"));
  EXPECT_EQ(*engine_->Stdout(broken), "");

  // The engine's stop leaves the stored flags and removes the directories, whatever they hold.
  fs::remove(base_ / std::to_string(rests) / "package.json");
  Nest(base_ / std::to_string(rests), 600);
  ASSERT_TRUE(engine_->Stop());
  EXPECT_FALSE(fs::exists(base_ / std::to_string(rests)));
  EXPECT_TRUE(store_->Running(runs));
  EXPECT_FALSE(fs::exists(base_ / std::to_string(runs)));
  EXPECT_TRUE(fs::exists(base_ / "node_modules"));
  EXPECT_TRUE(engine_->Find(runs).error().Is(description::kErrNotFound));
}

TEST_F(NodeEngineTest, AuthorizesOnlyTheCurrentSecret) {
  Start();
  EXPECT_TRUE(engine_->Create(Req("ab")).error().Is(description::kErrInvalidName));
  auto d = engine_->Create(Req("hello"));
  ASSERT_TRUE(d);
  uint64_t id = std::stoull(d->ID);
  EXPECT_EQ(store_->rows[id].Script.substr(0, 3), "/*\n");
  EXPECT_TRUE(engine_->AuthorizeWorkflow(id, "").error().Is(description::kErrWrongSecret));
  ASSERT_TRUE(engine_->UpdateScript(id, "sleep 30\n"));
  ASSERT_TRUE(engine_->StartWorkflow(id));
  ASSERT_TRUE(WaitUntil([&] { return store_->Running(id); }));
  std::string secret;
  // Only this test's own children: other tests run the same fake script side by side.
  const std::string parent = std::to_string(getpid());
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& p : fs::directory_iterator("/proc")) {
      const std::string name = p.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile(p.path() / "stat");
      // "pid (name) state ppid ...": the name may hold blanks, the part after it does not.
      auto close = stat.rfind(')');
      if (close == std::string::npos ||
          stat.compare(close + 4, parent.size() + 1, parent + " ") != 0) {
        continue;
      }
      std::string cmd = ReadFile(p.path() / "cmdline");
      if (cmd.find("id=" + std::to_string(id) + '\0') != std::string::npos &&
          cmd.find("endpoint=127.0.0.1:4242") != std::string::npos) {
        auto at = cmd.find("secret=") + 7;
        secret = cmd.substr(at, cmd.find('\0', at) - at);
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(engine_->AuthorizeWorkflow(id, secret));
  EXPECT_TRUE(
      engine_->AuthorizeWorkflow(id, secret.substr(1)).error().Is(description::kErrWrongSecret));
  EXPECT_TRUE(engine_->AuthorizeWorkflow(id + 1, secret).error().Is(description::kErrNotFound));
  // A change of the description keeps the process's access.
  ASSERT_TRUE(engine_->Update(id, Req("", "T")));
  EXPECT_TRUE(engine_->AuthorizeWorkflow(id, secret));
  ASSERT_TRUE(engine_->RestartWorkflow(id));
  EXPECT_FALSE(engine_->AuthorizeWorkflow(id, secret));
}

TEST_F(NodeEngineTest, StoreFailuresAreAnswered) {
  uint64_t id = store_->Add("kept", "sleep 30\n", true);
  Start();
  store_->FailOn("FindAll");
  EXPECT_TRUE(engine_->FindAll({id}).error().Is(kDown));

  store_->FailOn("Delete");
  EXPECT_TRUE(engine_->Delete(id).error().Is(kDown));
  EXPECT_TRUE(engine_->Find(id));
  EXPECT_TRUE(fs::exists(base_ / std::to_string(id) / "script.js"));

  // A row that is gone already does not keep the script.
  store_->FailOn("");
  {
    std::lock_guard lock(store_->mu);
    store_->rows.erase(id);
  }
  ASSERT_TRUE(engine_->Delete(id));
  EXPECT_FALSE(fs::exists(base_ / std::to_string(id)));
  EXPECT_TRUE(engine_->Delete(id).error().Is(description::kErrNotFound));
  // A script made through another server process is not held here: its row is all there is.
  uint64_t elsewhere = store_->Add("elsewhere", "sleep 30\n", false);
  EXPECT_TRUE(engine_->Delete(elsewhere));
  EXPECT_TRUE(engine_->Delete(elsewhere).error().Is(description::kErrNotFound));
}

TEST_F(NodeEngineTest, ScriptsWhoseRowsAreGoneArePruned) {
  uint64_t kept = store_->Add("kept", "sleep 30\n", true);
  uint64_t gone = store_->Add("gone", "echo out; sleep 30\n", true);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return store_->Running(kept) && store_->Running(gone); }));
  EXPECT_EQ(engine_->Prune(), 0u);
  {
    std::lock_guard lock(store_->mu);
    store_->rows.erase(gone);  // as a deleted tenant's rows go
  }
  // Without an answer of the database nothing counts as gone.
  store_->FailOn("Ids");
  EXPECT_EQ(engine_->Prune(), 0u);
  EXPECT_TRUE(engine_->Stdout(gone));
  store_->FailOn("");
  EXPECT_EQ(engine_->Prune(), 1u);
  EXPECT_TRUE(engine_->Stdout(gone).error().Is(description::kErrNotFound));
  EXPECT_FALSE(fs::exists(base_ / std::to_string(gone)));
  EXPECT_TRUE(fs::exists(base_ / std::to_string(kept)));
  EXPECT_TRUE(store_->Running(kept));
}

TEST_F(NodeEngineTest, AScriptOverItsProcessLimitIsEnded) {
  uint64_t id = store_->Add(
      "forks", "echo forking; for i in $(seq 40); do sleep 30 & done; echo forked; wait\n", true);
  Start({.memory = 512ll << 20, .processes = kMinProcesses});
  // The run may end before a look at the flag would see it on: its stored history tells.
  ASSERT_TRUE(WaitUntil([&] { return store_->Ended(id); }));
  if (process::ControlGroups::Find().Processes()) {
    // The kernel refuses the processes beyond the limit: a fork fails (which ends the shell).
    EXPECT_TRUE(WaitUntil([&] {
      auto out = engine_->Stdout(id);
      return out && out->starts_with("forking\n") && out->find("fork", 8) != std::string::npos &&
             out->find("forked") == std::string::npos &&
             out->find("script ended") == std::string::npos;
    })) << *engine_->Stdout(id);
    return;
  }
  const std::string want = "\r\nscript ended: over its limit of 16 processes and threads\n";
  EXPECT_TRUE(WaitUntil([&] {
    auto out = engine_->Stdout(id);
    return out && out->starts_with("forking\n") && out->ends_with(want);
  })) << *engine_->Stdout(id);
}

TEST_F(NodeEngineTest, HiddenOrDeepUseOfTheDiskEndsTheScript) {
  // Three times the limit in a file deleted before it was written and held open; a tree deeper
  // than any script may make, well within the limit.
  uint64_t unlinked = store_->Add(
      "unlinked", "exec 3>big; rm big; head -c 6291456 /dev/zero >&3; echo held; sleep 30\n", true);
  uint64_t deep =
      store_->Add("deep", "mkdir -p $(printf 'd/%.0s' $(seq 300)); echo made; sleep 30\n", true);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 2ll << 20});
  for (auto [id, want] : std::vector<std::pair<uint64_t, std::string>>{
           {unlinked, "\r\nscript ended: over its disk limit of 2 MiB\n"},
           {deep, "\r\nscript ended: over its depth limit of 256 levels\n"}}) {
    EXPECT_TRUE(WaitUntil([&] {
      auto out = engine_->Stdout(id);
      return out && out->ends_with(want);
    })) << *engine_->Stdout(id);
    EXPECT_FALSE(fs::exists(base_ / std::to_string(id) / "d"));
  }
}

// Makes a tree of 24 MiB in "z" beside 20 directories it keeps moving between two parents,
// each with 40 entries that take a walk some time to pass.
constexpr const char* kMover = R"(python3 - <<'EOF'
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
os.mkdir("z")
for i in range(3):
    with open(f"z/{i}", "wb") as f:
        f.write(b"x" * (8 << 20))
for i in range(10):
    for side in "ab":
        os.makedirs(f"{side}{i}/x")
        for j in range(40):
            open(f"{side}{i}/x/{j}", "w").close()
print("moving", flush=True)
while True:
    for i in range(10):
        libc.renameat2(-100, f"a{i}/x".encode(), -100, f"b{i}/x".encode(), 2)  # exchange
EOF
)";

TEST_F(NodeEngineTest, AScriptThatKeepsMovingItsDirectoriesIsEnded) {
  // The walk of its directory fails each time (a moved directory), or sees "z" first.
  uint64_t id = store_->Add("mover", kMover, true);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 8 << 20});
  EXPECT_TRUE(WaitUntil([&] {
    auto out = engine_->Stdout(id);
    return out && out->ends_with("\r\nscript ended: over its disk limit of 8 MiB\n");
  })) << *engine_->Stdout(id);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(base_ / std::to_string(id) / "z"); }));
}

// Counts its runs in its directory, makes a copy of a program setuid, and holds four files of
// 3 MiB, each unlinked and in flight over a socket nobody reads.
constexpr const char* kHider = R"(python3 - <<'EOF'
import os, shutil, socket
runs = int(open("runs").read()) + 1 if os.path.exists("runs") else 1
open("runs", "w").write(str(runs))
shutil.copy("/bin/true", "t")
os.chmod("t", 0o6755)
a, b = socket.socketpair()
for i in range(4):
    fd = os.open(f"f{i}", os.O_RDWR | os.O_CREAT, 0o644)
    os.unlink(f"f{i}")
    try:
        for _ in range(48):
            os.write(fd, b"x" * (64 << 10))
    except OSError as e:
        print("refused", i, e.strerror, flush=True)
        break
    socket.send_fds(a, [b"x"], [fd])
    os.close(fd)
print("run", runs, flush=True)
os.kill(os.getpid(), 19)  # holds what it has until it is ended
EOF
)";

TEST_F(NodeEngineTest, AScriptsDirectoryIsAFileSystemOfItsOwnBoundedAndNosuid) {
  if (auto lacks = NoLoopMounts()) GTEST_SKIP() << *lacks;
  uint64_t id = store_->Add("hider", kHider, false);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, true);
  const fs::path dir = base_ / std::to_string(id);
  const std::string image = dir.string() + ".disk";
  Status started = engine_->StartWorkflow(id);
  SKIP_WITHOUT_FREE_LOOP_DEVICE(started);
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(files::IsMountPoint(dir));
  for (int run = 1; run <= 2; ++run) {
    if (run == 2) {
      ASSERT_TRUE(engine_->RestartWorkflow(id));
    }
    const std::string last = "run " + std::to_string(run) + "\n";
    // Writing up to a full file system through a loop device is slow on a busy machine.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto out = engine_->Stdout(id);
          return out && out->ends_with(last);
        },
        30s))
        << *engine_->Stdout(id);
    // The second file no longer fits: what is in flight counts, and the image stays its size.
    const std::string out = *engine_->Stdout(id);
    EXPECT_NE(out.find("refused 1 No space left on device\n"), std::string::npos) << out;
    // Its disk and the server's room in it, all allocated when it was made.
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (4 << 20) + ServerRoom(4 << 20));
    EXPECT_GE(st.st_blocks * 512, st.st_size);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    EXPECT_TRUE(vfs.f_flag & ST_NOSUID) << "the copy must not run setuid on the host";
    // The server's files moved in with the first run and stay, the server's own.
    EXPECT_EQ(ReadFile(dir / "script.js"), kHider);
    ASSERT_EQ(::stat((dir / "script.js").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(dir / "package.json").find("\"running\""), std::string::npos);
  }
  // Its deletion leaves neither mount nor image nor directory.
  ASSERT_TRUE(engine_->Delete(id));
  EXPECT_FALSE(files::IsMountPoint(dir));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(NodeEngineTest, TheServersStopDropsTheFileSystemsAndTheNextStartWhatADeadOneLeft) {
  if (auto lacks = NoLoopMounts()) GTEST_SKIP() << *lacks;
  uint64_t id = store_->Add("held", "echo up; sleep 30\n", false);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, true);
  const fs::path dir = base_ / std::to_string(id);
  Status started = engine_->StartWorkflow(id);
  SKIP_WITHOUT_FREE_LOOP_DEVICE(started);
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return engine_->Stdout(id).value_or("") == "up\n"; }));
  ASSERT_TRUE(files::IsMountPoint(dir));
  ASSERT_TRUE(engine_->Stop());
  EXPECT_FALSE(files::IsMountPoint(dir));
  EXPECT_FALSE(fs::exists(dir.string() + ".disk"));
  // A server that is gone left a mount and its image: the next start drops both first.
  fs::create_directories(dir);
  ASSERT_TRUE(files::MakeImage(dir.string() + ".disk", 1 << 20, "mkfs.ext4"));
  ASSERT_TRUE(files::MountImage(dir.string() + ".disk", dir.string()));
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, true);
  ASSERT_TRUE(WaitUntil([&] { return engine_->Stdout(id).value_or("") == "up\n"; }));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  EXPECT_GT(static_cast<int64_t>(vfs.f_blocks * vfs.f_frsize), 1 << 20)
      << "the script's own file system of its limit, not the one left behind";
}

// Fills its directory to the last block and inode it may take, then says so and stays.
constexpr const char* kFiller =
    "head -c 67108864 /dev/zero > big 2>/dev/null\n"
    "i=0; while true 2>/dev/null > f$i; do i=$((i+1)); done\n"
    "echo full; sleep 30\n";

TEST_F(NodeEngineTest, AScriptThatFilledItsDiskLeavesTheServersChangesWhole) {
  if (auto lacks = NoLoopMounts()) GTEST_SKIP() << *lacks;
  uint64_t id = store_->Add("filler", kFiller, false);
  // Runnable by the scripts' user, who cannot take the room the server keeps for itself.
  fs::permissions(node_.Root() / "bin" / "node", fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, true, kSandboxBwrap);
  Status started = engine_->StartWorkflow(id);
  SKIP_WITHOUT_FREE_LOOP_DEVICE(started);
  ASSERT_TRUE(started) << started.error().Text();
  const fs::path dir = base_ / std::to_string(id);
  ASSERT_TRUE(files::IsMountPoint(dir));
  auto says = [&](const std::string& out) {
    return WaitUntil([&] { return engine_->Stdout(id).value_or("").ends_with(out); }, 60s);
  };
  ASSERT_TRUE(says("full\n")) << *engine_->Stdout(id);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_ffree, 0u) << "every inode taken";
  // Row, description file, memory and process agree after each change.
  auto agree = [&](bool running, const std::string& name) {
    EXPECT_EQ(store_->Running(id), running);
    EXPECT_EQ(engine_->Find(id)->State.Status, running ? "running" : "not running");
    const std::string file = ReadFile(dir / "package.json");
    EXPECT_NE(file.find(running ? "\"running\"" : "\"not running\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"" + name + "\""), std::string::npos) << file;
  };
  ASSERT_TRUE(engine_->StopWorkflow(id));
  agree(false, "filler");
  ASSERT_TRUE(engine_->StartWorkflow(id));
  ASSERT_TRUE(says("full\n")) << *engine_->Stdout(id);
  agree(true, "filler");
  ASSERT_TRUE(engine_->Update(id, Req("renamed")));
  agree(true, "renamed");
  EXPECT_EQ(store_->rows[id].Name, "renamed");
  const std::string next = "echo v2; sleep 30\n";
  ASSERT_TRUE(engine_->UpdateScript(id, next));
  EXPECT_EQ(ReadFile(dir / "script.js"), next);
  EXPECT_EQ(*engine_->FindScript(id), next);
  ASSERT_TRUE(says("v2\n")) << *engine_->Stdout(id);
  ASSERT_TRUE(engine_->RestartWorkflow(id));
  ASSERT_TRUE(says("v2\n")) << *engine_->Stdout(id);
  agree(true, "renamed");
  // The server's stop and start: the same script runs the new text again.
  ASSERT_TRUE(engine_->Stop());
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, true, kSandboxBwrap);
  ASSERT_TRUE(says("v2\n")) << *engine_->Stdout(id);
  agree(true, "renamed");
}

// Every entry below `top` (and `top` itself) without following a link: its owner, mode and
// bytes, or where it leads.
std::map<std::string, std::string> Snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  auto note = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                       std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) what += " " + ReadFile(path);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path).string();
    out[path.string()] = what;
  };
  note(top);
  for (const auto& e : fs::recursive_directory_iterator(top)) note(e.path());
  return out;
}

bool Says(const fs::path& file, const std::string& what) {
  return ReadFile(file).find(what) != std::string::npos;
}

// What a script that could rename the server's entries in its directory (one run as root; a
// script of its own user cannot, its directory is the server's and sticky) puts where the server
// keeps its files: the server neither follows nor writes through it, removes it and goes on.
TEST_F(NodeEngineTest, WhatAScriptPutsWhereTheServerKeepsItsFilesIsNeverFollowed) {
  if (auto lacks = NoLoopMounts()) GTEST_SKIP() << *lacks;
  uint64_t victim = store_->Add("victim", "echo victim; sleep 30\n", false);
  uint64_t hostile = store_->Add("hostile", "echo hostile; sleep 30\n", false);
  uint64_t piped = store_->Add("piped", "echo piped; sleep 30\n", false);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, true);
  for (uint64_t id : {victim, hostile}) {
    Status started = engine_->StartWorkflow(id);
    SKIP_WITHOUT_FREE_LOOP_DEVICE(started);
    ASSERT_TRUE(started) << started.error().Text();
  }
  const fs::path mine = base_ / std::to_string(hostile);
  const fs::path theirs = base_ / std::to_string(victim);
  const fs::path host = node_.Root() / "host";
  fs::create_directories(host / "empty");
  for (const char* name : {"package.json", "script.js"}) {
    std::ofstream(host / name) << "the host's " << name;
    ASSERT_EQ(::chown((host / name).c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod((host / name).c_str(), 0644), 0);
  }
  auto outside = [&] {
    auto all = Snapshot(theirs);
    all.merge(Snapshot(host));
    return all;
  };
  const auto before = outside();
  int moved = 0;
  auto aside = [&] { fs::rename(mine / ".server", mine / ("aside" + std::to_string(moved++))); };
  auto fifo = [](const fs::path& path) {
    fs::remove_all(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"a link to another script's directory",
       [&] {
         aside();
         fs::create_directory_symlink(theirs, mine / ".server");
       }},
      {"a link to a host directory",
       [&] {
         aside();
         fs::create_directory_symlink(host, mine / ".server");
       }},
      {"a link to an empty host directory",
       [&] {
         aside();
         fs::create_directory_symlink(host / "empty", mine / ".server");
       }},
      {"directories named like the server's files",
       [&] {
         aside();
         for (const char* name : {"package.json", "script.js"}) {
           fs::create_directories(mine / ".server" / name / "x");
           fs::remove_all(mine / name);
           fs::create_directories(mine / name / "x");
         }
       }},
      {"FIFOs",
       [&] {
         for (const char* name : {"package.json", "script.js"}) {
           fifo(mine / ".server" / name);
           fifo(mine / name);
         }
       }},
      {"a FIFO for the server's directory", [&] { fifo(mine / ".server"); }},
  };
  int round = 0;
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    ++round;
    make();
    ASSERT_TRUE(engine_->StopWorkflow(hostile));
    EXPECT_FALSE(store_->Running(hostile));
    EXPECT_EQ(engine_->Find(hostile)->State.Status, "not running");
    EXPECT_TRUE(Says(mine / "package.json", "\"not running\""));
    make();
    const std::string name = "hostile" + std::to_string(round);
    ASSERT_TRUE(engine_->Update(hostile, Req(name)));
    EXPECT_TRUE(Says(mine / "package.json", "\"" + name + "\""));
    make();
    const std::string text = "echo hostile " + std::to_string(round) + "; sleep 30\n";
    ASSERT_TRUE(engine_->UpdateScript(hostile, text));
    EXPECT_EQ(ReadFile(mine / "script.js"), text);
    ASSERT_TRUE(engine_->StartWorkflow(hostile));
    EXPECT_TRUE(WaitUntil([&] {
      return engine_->Stdout(hostile).value_or("") == "hostile " + std::to_string(round) + "\n";
    })) << *engine_->Stdout(hostile);
    EXPECT_TRUE(Says(mine / "package.json", "\"running\""));
    EXPECT_EQ(outside(), before);
    // The server's own directory is its own again.
    struct stat st {};
    ASSERT_EQ(::lstat((mine / ".server").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700);
  }
  // The other script's next run is its own program.
  ASSERT_TRUE(engine_->RestartWorkflow(victim));
  EXPECT_TRUE(WaitUntil([&] { return engine_->Stdout(victim).value_or("") == "victim\n"; }));

  // A FIFO where a file is read back at the first run never holds up the start.
  fifo(base_ / std::to_string(piped) / "script.js");
  Status st = engine_->StartWorkflow(piped);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("not a regular file"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(store_->Running(piped));
  ASSERT_TRUE(engine_->UpdateScript(piped, "echo piped; sleep 30\n"));
  ASSERT_TRUE(engine_->StartWorkflow(piped));
  EXPECT_TRUE(WaitUntil([&] { return engine_->Stdout(piped).value_or("") == "piped\n"; }));
}

// A row that fails after the file was written: the answer says so, and file, row and memory say
// what they said before; a stop whose row fails still ends the process, and the next one says
// "not running" everywhere.
TEST_F(NodeEngineTest, ARowThatFailsAfterTheFileLeavesEverythingAsItWas) {
  for (bool own : {false, true}) {
    if (own && NoLoopMounts()) break;
    SCOPED_TRACE(own ? "a file system of its own" : "on the data directory's disk");
    const std::string name = own ? "own" : "shared";
    uint64_t id = store_->Add(name, "echo v1; sleep 30\n", false);
    Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, own);
    const fs::path dir = base_ / std::to_string(id);
    store_->FailOn("UpdateRunning");
    Status st = engine_->StartWorkflow(id);
    SKIP_WITHOUT_FREE_LOOP_DEVICE(st);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kDown)) << st.error().Text();
    EXPECT_EQ(engine_->Find(id)->State.Status, "not running");
    EXPECT_TRUE(Says(dir / "package.json", "\"not running\""));

    store_->FailOn("");
    ASSERT_TRUE(engine_->StartWorkflow(id));
    ASSERT_TRUE(WaitUntil([&] { return engine_->Stdout(id).value_or("") == "v1\n"; }));
    // The script's processes: those working in its directory.
    auto processes = [&] {
      std::vector<pid_t> pids;
      for (const auto& p : fs::directory_iterator("/proc")) {
        const std::string name = p.path().filename().string();
        std::error_code ec;
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            !fs::equivalent(p.path() / "cwd", dir, ec)) {
          continue;
        }
        const std::string stat = ReadFile(p.path() / "stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') {
          pids.push_back(std::stoi(name));
        }
      }
      return pids;
    };
    ASSERT_FALSE(processes().empty());
    store_->FailOn("UpdateRunning");
    st = engine_->StopWorkflow(id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kDown)) << st.error().Text();
    EXPECT_TRUE(store_->Running(id));
    EXPECT_TRUE(Says(dir / "package.json", "\"running\""));
    EXPECT_TRUE(processes().empty()) << "ended all the same";
    store_->FailOn("");
    ASSERT_TRUE(engine_->StopWorkflow(id));
    EXPECT_FALSE(store_->Running(id));
    EXPECT_EQ(engine_->Find(id)->State.Status, "not running");
    EXPECT_TRUE(Says(dir / "package.json", "\"not running\""));

    store_->FailOn("Update");
    EXPECT_TRUE(engine_->Update(id, Req("renamed")).error().Is(kDown));
    EXPECT_TRUE(Says(dir / "package.json", "\"" + name + "\""));
    EXPECT_FALSE(Says(dir / "package.json", "renamed"));
    EXPECT_EQ(engine_->Find(id)->Name, name);
    store_->FailOn("UpdateScript");
    EXPECT_TRUE(engine_->UpdateScript(id, "echo v2\n").error().Is(kDown));
    EXPECT_EQ(ReadFile(dir / "script.js"), "echo v1; sleep 30\n");
    EXPECT_EQ(*engine_->FindScript(id), "echo v1; sleep 30\n");
    store_->FailOn("");
    ASSERT_TRUE(engine_->Stop());
  }
}

// Renames while the script starts and stops: each start's secret is the one the engine
// authorizes, and what the last change left, the row, the file and the memory agree on.
TEST_F(NodeEngineTest, ChangesOfOneScriptAtOnceNeverMix) {
  uint64_t id = store_->Add("busy", "echo $2; sleep 30\n", false);
  Start();
  const fs::path file = base_ / std::to_string(id) / "package.json";
  std::atomic<bool> done{false};
  std::thread renames([&] {
    for (int i = 0; !done; ++i) {
      (void)engine_->Update(id, Req(i % 2 ? "busy" : "busier"));  // checked through the row
    }
  });
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(engine_->StartWorkflow(id)) << round;
    std::string out;
    ASSERT_TRUE(WaitUntil([&] {
      out = engine_->Stdout(id).value_or("");
      return out.starts_with("secret=") && out.ends_with("\n");
    })) << round;
    EXPECT_TRUE(engine_->AuthorizeWorkflow(id, out.substr(7, out.size() - 8))) << round;
    EXPECT_TRUE(store_->Running(id)) << round;
    EXPECT_TRUE(Says(file, "\"running\"")) << round;
    ASSERT_TRUE(engine_->StopWorkflow(id)) << round;
    EXPECT_FALSE(store_->Running(id)) << round;
    EXPECT_TRUE(Says(file, "\"not running\"")) << round;
  }
  done = true;
  renames.join();
  EXPECT_EQ(engine_->Find(id)->State.Status, "not running");
}

TEST_F(NodeEngineTest, AProgramThatCannotFitUnderTheDiskLimitIsRefused) {
  const std::string big(1536 << 10, 'x');
  // Stored before the limit was lowered: refused at every start, never run.
  uint64_t stored = store_->Add("stored", "echo " + big + "\n", true);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 1 << 20});
  auto st = engine_->StartWorkflow(stored);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTextTooLarge)) << st.error().Text();
  EXPECT_FALSE(store_->Running(stored));
  EXPECT_EQ(*engine_->Stdout(stored), "");
  // Given anew: refused where it is given, and the old text stays in the row and the file.
  auto d = engine_->Create(Req("small"));
  ASSERT_TRUE(d);
  uint64_t id = std::stoull(d->ID);
  ASSERT_TRUE(engine_->UpdateScript(id, "echo small; sleep 30\n"));
  st = engine_->UpdateScript(id, big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "program text too large for the disk limit of 1 MiB: at most 65536 bytes, 1572864 "
            "given");
  EXPECT_EQ(*engine_->FindScript(id), "echo small; sleep 30\n");
  ASSERT_TRUE(engine_->StartWorkflow(id));
  EXPECT_TRUE(WaitUntil([&] { return engine_->Stdout(id).value_or("") == "small\n"; }));
}

TEST_F(NodeEngineTest, AStartIsRefusedWithoutRoomForItsDiskOrALoopDevice) {
  uint64_t id = store_->Add("room", "echo up; sleep 30\n", false);
  fs::create_directories(base_);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(base_.c_str(), &vfs), 0);
  // A reserve far beyond what the disk has free, whatever other processes free meanwhile:
  // nothing may start, and the stored state says so.
  const int64_t reserve = static_cast<int64_t>(vfs.f_blocks * vfs.f_frsize) + (1ll << 40);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, false, kSandboxNone, reserve);
  auto st = engine_->StartWorkflow(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNoRoom)) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with("scripts cannot start: ")) << st.error().Text();
  EXPECT_EQ(st.error().Text().find(node_.Root().string()), std::string::npos) << "no host path";
  EXPECT_FALSE(store_->Running(id));
  ASSERT_TRUE(engine_->Stop());
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20});
  ASSERT_TRUE(engine_->StartWorkflow(id));
  ASSERT_TRUE(engine_->StopWorkflow(id));
  // Loop devices as a fixed /dev offers them: the one the kernel names free has no file.
  if (auto lacks = NoLoopMounts()) GTEST_SKIP() << *lacks;
  ASSERT_TRUE(engine_->Stop());
  const fs::path devices = node_.Root() / "dev";
  fs::create_directories(devices);
  ASSERT_EQ(::mknod((devices / "loop-control").c_str(), S_IFCHR | 0600, ::makedev(10, 237)), 0);
  Start({.memory = 512ll << 20, .processes = 128, .disk = 4 << 20}, true, kSandboxNone,
        kMinDiskReserve, devices.string());
  st = engine_->StartWorkflow(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNoLoopDevice)) << st.error().Text();
  EXPECT_FALSE(store_->Running(id));
  EXPECT_FALSE(fs::exists(base_ / (std::to_string(id) + ".disk")));
  EXPECT_FALSE(files::IsMountPoint(base_ / std::to_string(id)));
}

TEST_F(NodeEngineTest, WithoutAFileSystemOfItsOwnTheSandboxRefusesSetuidBits) {
  uint64_t id = store_->Add(
      "setuid",
      "cp /bin/true t; chmod 4755 t 2>&1 | sed 's/.*: //'; mkdir -m 2755 g 2>&1 | sed 's/.*: //';"
      " chmod 755 t && echo plain; ls /proc/self/fd | tr '\\n' ' '\n",
      true);
  // Runnable by the scripts' user.
  fs::permissions(node_.Root() / "bin" / "node", fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);
  Start({}, false, kSandboxBwrap);
  if (!WaitUntil([&] { return store_->Ended(id); })) {
    GTEST_SKIP() << "no sandbox here";
  }
  EXPECT_TRUE(WaitUntil([&] {
    // The filter's descriptor is gone before the script runs (ls reads the listing with 3).
    return *engine_->Stdout(id) ==
           "Operation not permitted\nOperation not permitted\nplain\n0 1 2 3 ";
  })) << *engine_->Stdout(id);
  struct stat st {};
  ASSERT_EQ(::stat((base_ / std::to_string(id) / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(NodeEngineTest, AScriptUserOutsideItsRangeStopsTheStart) {
  for (int64_t user : {int64_t{0}, kHighestUser + 1}) {
    engine_ = NewNodeEngine({.logger = {},
                             .root = {},
                             .database = store_,
                             .data_dir = (node_.Root() / "data").string(),
                             .user = user},
                            archive_);
    auto st =
        engine_->Start(boot::ServiceRegistry().FindService(port_name_), Context::Background());
    ASSERT_FALSE(st) << user;
    EXPECT_EQ(st.error().Text(),
              "module.workflow.user: " + std::to_string(user) + " is outside 1 to 4294967294");
  }
  engine_.reset();
}

TEST(NodeEngineStart, ChecksTheRuntime) {
  for (auto [version, want] :
       std::vector<std::pair<std::string, const Error*>>{{"v10.15.9", &kErrNodeVer},
                                                         {"banana", &kErrNodeOut},
                                                         {"v10.16.0", nullptr},
                                                         {"22.1.0", nullptr}}) {
    testing::FakeNode node(version);
    auto engine = NewNodeEngine({.logger = {},
                                 .root = {},
                                 .database = std::make_shared<FakeStore>(),
                                 .data_dir = (node.Root() / "data").string(),
                                 .kill_timeout = 5s,
                                 .env = std::nullopt},
                                library::Archive{});
    auto st = engine->Start(boot::ServiceRegistry().FindService("nowhere"), Context::Background());
    if (want) {
      ASSERT_FALSE(st) << version;
      EXPECT_TRUE(st.error().Is(*want)) << version << ": " << st.error().Text();
    } else {
      // Past the runtime check: the empty archive cannot be installed.
      ASSERT_FALSE(st) << version;
      EXPECT_FALSE(st.error().Is(kErrNodeVer) || st.error().Is(kErrNodeOut)) << version;
    }
  }
}

}  // namespace
}  // namespace veyra::module::workflow::engine
