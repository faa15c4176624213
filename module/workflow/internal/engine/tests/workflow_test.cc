/*
 * Runs real shell scripts through Workflow and checks what can be seen from outside: the process
 * id, the description in memory, package.json and script.js on disk, the joined output, and the
 * running flag handed to the store callback. The fixture builds each Workflow over a fake node's
 * root and records every flag value it is asked to store. Tests write a script first, then start
 * it, and poll with WaitUntil wherever the process's end or its output arrives on its own time.
 * Further cases cover a failing store, a missing port, shutdown, pipes held by a left-over process
 * and an unavailable sandbox.
 */
#include "module/workflow/internal/engine/workflow.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "module/workflow/internal/engine/tests/fake_node.h"
#include "platform/testing/wait.h"

namespace veyra::module::workflow::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ReadFile;
using veyra::testing::WaitUntil;

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = std::make_shared<Settings>();
    settings->kill_timeout = 5s;
    settings_ = settings;
  }

  // The id is fixed at "7", so every Workflow made in one test shares the directory workflows/7.
  // Settings are taken from settings_ at the time of the call, so a test that wants others must
  // replace settings_ first.
  std::unique_ptr<Workflow> Make(std::function<Status(bool)> store = nullptr) {
    WorkflowDescription d;
    d.ID = "7";
    d.Name = "hello";
    d.State.Status = description::kWorkflowNotRunning;
    auto record = [this, store](bool running) -> Status {
      {
        std::lock_guard lock(mu_);
        stored_.push_back(running);
      }
      // The value is recorded before the store is asked, so stored_ holds attempts, including
      // those that the store refuses. The lock is released by then, which keeps a test's own store
      // function from running under mu_.
      return store ? store(running) : Ok();
    };
    return std::make_unique<Workflow>((root_ / "workflows").string(), d, record, settings_);
  }

  // False when nothing has been stored yet, as well as when the last value was false.
  bool LastStored() {
    std::lock_guard lock(mu_);
    return !stored_.empty() && stored_.back();
  }

  static PortFunc Port(uint16_t p) {
    return [p] { return Result<uint16_t>(p); };
  }

  testing::FakeNode node_;
  // Bound to node_'s root, so node_ has to stay declared above it.
  const fs::path& root_ = node_.Root();
  std::shared_ptr<const Settings> settings_;
  // Guards stored_, since the callback can run while the test's thread is polling it.
  std::mutex mu_;
  std::vector<bool> stored_;
};

TEST_F(WorkflowTest, RunsWithItsContractAndKeepsItsOutput) {
  auto wf = Make();
  ASSERT_TRUE(wf->WriteDescription());
  EXPECT_EQ(wf->Stdout(), "");
  // The script runs until a file named stop appears in its working directory, so the test decides
  // when it ends. The read fails at once if standard input has nothing to give, which prints
  // no-input.
  ASSERT_TRUE(wf->WriteScript(
      "echo \"$0 $*\"; echo to-err >&2; read line || echo no-input; while [ ! -f stop ]; do sleep "
      "0.01; done\n",
      Port(1)));
  ASSERT_TRUE(wf->Start(4242));
  const std::string secret = wf->Description().Config.Secret;
  // The shape of a random UUID: version digit 4, then a variant digit of 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(
      secret, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_TRUE(LastStored());
  EXPECT_EQ(wf->Description().State.Status, "running");
  EXPECT_NE(ReadFile(root_ / "workflows" / "7" / "package.json").find("\"running\""),
            std::string::npos);
  // Starting again changes nothing.
  pid_t pid = wf->Pid();
  ASSERT_TRUE(wf->Start(4242));
  EXPECT_EQ(wf->Pid(), pid);

  std::ofstream(root_ / "workflows" / "7" / "stop") << "";
  // Standard output comes first, then a "\r\n" separator, then standard error, whatever order the
  // script wrote them in.
  const std::string want =
      "script.js id=7 secret=" + secret + " endpoint=127.0.0.1:4242\nno-input\n\r\nto-err\n";
  EXPECT_TRUE(WaitUntil([&] { return wf->Stdout() == want; })) << wf->Stdout();
  EXPECT_TRUE(WaitUntil([&] { return !wf->Description().Config.Running && !LastStored(); }));
  EXPECT_NE(ReadFile(root_ / "workflows" / "7" / "package.json").find("not running"),
            std::string::npos);
  // The secret stays until the next start, which makes a new one.
  EXPECT_EQ(wf->Description().Config.Secret, secret);
  // With the file left in place the second run would end by itself, and Stop would have nothing to
  // stop.
  fs::remove(root_ / "workflows" / "7" / "stop");
  ASSERT_TRUE(wf->Start(4242));
  EXPECT_NE(wf->Description().Config.Secret, secret);
  ASSERT_TRUE(wf->Stop());
  EXPECT_FALSE(wf->Description().Config.Running);
  EXPECT_FALSE(LastStored());
}

TEST_F(WorkflowTest, AProcessThatEndsAtOnceEndsNotRunning) {
  auto wf = Make();
  ASSERT_TRUE(wf->WriteScript("exit 0\n", Port(1)));
  // An exit this quick can overlap the end of Start. Repeating it gives a late "running" the
  // chance to overwrite the "not running" of the exit; the stored flag must already be false once
  // Running reads false.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(wf->Start(1));
    ASSERT_TRUE(WaitUntil([&] { return !wf->Description().Config.Running; }, 2s)) << i;
    ASSERT_FALSE(LastStored()) << i;
  }
}

TEST_F(WorkflowTest, AFlagThatCannotBeStoredStopsTheStart) {
  std::atomic<bool> fail_on{true};
  auto wf = Make([&](bool running) -> Status {
    if (running && fail_on) return Fail("database gone");
    return Ok();
  });
  ASSERT_TRUE(wf->WriteScript("sleep 30\n", Port(1)));
  auto st = wf->Start(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "database gone");
  EXPECT_FALSE(wf->Description().Config.Running);
  pid_t pid = wf->Pid();
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the pid exists. An unreaped process still counts as existing, so
  // this passes only after the process has been both ended and reaped.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(WorkflowTest, RewritingTheScriptRestartsARunningProcess) {
  auto wf = Make();
  ASSERT_TRUE(wf->WriteScript("sleep 30\n", Port(1)));
  ASSERT_TRUE(wf->Start(1));
  pid_t first = wf->Pid();
  std::string secret = wf->Description().Config.Secret;
  ASSERT_TRUE(wf->WriteScript("echo second; sleep 30\n", Port(2)));
  EXPECT_NE(wf->Pid(), first);
  EXPECT_NE(wf->Description().Config.Secret, secret);
  EXPECT_TRUE(WaitUntil([&] { return wf->Stdout() == "second\n"; }));
  EXPECT_EQ(ReadFile(root_ / "workflows" / "7" / "script.js"), "echo second; sleep 30\n");

  // Without a port the text is written and the old process goes on.
  pid_t second = wf->Pid();
  // The port function fails here, so the call reports an error although the new text reaches
  // script.js.
  auto st =
      wf->WriteScript("echo third\n", [] { return Result<uint16_t>(Fail("service not found")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(wf->Pid(), second);
  EXPECT_EQ(ReadFile(root_ / "workflows" / "7" / "script.js"), "echo third\n");
  ASSERT_TRUE(wf->Stop());
}

TEST_F(WorkflowTest, AfterShutdownNothingRunsOrIsWritten) {
  auto wf = Make();
  ASSERT_TRUE(wf->WriteScript("sleep 30\n", Port(1)));
  ASSERT_TRUE(wf->Start(1));
  size_t stored = stored_.size();
  wf->Shutdown();
  EXPECT_EQ(stored_.size(), stored);  // the stored flag stays "running"
  ASSERT_TRUE(wf->Start(1));
  EXPECT_FALSE(wf->Description().Config.Running);
  // Removed so that a write after the shutdown would show up as a directory made anew.
  fs::remove_all(root_ / "workflows");
  ASSERT_TRUE(wf->WriteScript("x", Port(1)));
  EXPECT_FALSE(fs::exists(root_ / "workflows"));

  auto other = Make();
  ASSERT_TRUE(other->WriteScript("sleep 30\n", Port(1)));
  ASSERT_TRUE(other->Start(1));
  ASSERT_TRUE(other->Delete());
  EXPECT_FALSE(fs::exists(root_ / "workflows" / "7"));
}

TEST_F(WorkflowTest, PipesHeldByWhatARunLeftBehindEndWithinABound) {
  // The left-over process has a session of its own, out of reach of the group's kill, and holds
  // both output pipes for a minute; it notes its pid once it is out of the group.
  auto wf = Make();
  // The script counts the lines in leftover before launching the sleeper and exits only when there
  // is one more. In the first run n is 0 and it waits for 1 line; in the second n is 1 and it
  // waits for 2. That way the sleeper has left the group before the script ends.
  ASSERT_TRUE(wf->WriteScript(
      "echo hi; echo err >&2; n=$(cat ../leftover 2>/dev/null | wc -l)\n"
      "setsid sh -c 'echo $$ >> ../leftover; exec sleep 60' &\n"
      "while [ \"$(cat ../leftover 2>/dev/null | wc -l)\" -le \"$n\" ]; do sleep 0.01; done\n",
      Port(1)));
  const fs::path leftover = root_ / "workflows" / "leftover";
  auto lines = [&] {
    std::istringstream in(ReadFile(leftover));
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  };
  for (size_t run = 0; run < 2; ++run) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wf->Start(1)) << run;
    // The second start reaps the first run, whose pipes are still held.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << run;
    ASSERT_TRUE(WaitUntil([&] { return lines().size() == run + 1; }, 15s)) << run;
    ASSERT_TRUE(WaitUntil([&] { return !wf->Description().Config.Running; }, 15s)) << run;
    // An exact match also shows that the second run's output replaces the first's instead of
    // following it.
    ASSERT_TRUE(WaitUntil([&] { return wf->Stdout() == "hi\n\r\nerr\n"; }, 15s))
        << run << ": " << wf->Stdout();
  }
  auto ended = std::chrono::steady_clock::now();
  // Destroying the workflow must not wait for the sleeper's minute to pass either.
  wf.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 10s);
  // A successful kill proves the sleepers outlived the checks, so the pipes were held all along
  // and the time limits meant something. It also cleans them up.
  for (pid_t pid : lines()) EXPECT_EQ(::kill(pid, SIGKILL), 0) << "the left-over process ended";
}

TEST_F(WorkflowTest, AScriptIsRefusedWhileItsSandboxCannotRun) {
  // settings_ points to const, so the change is made on a copy, before Make hands it on.
  auto settings = std::make_shared<Settings>(*settings_);
  settings->unavailable = kErrNoSandbox;
  settings_ = settings;
  auto wf = Make();
  ASSERT_TRUE(wf->WriteScript("echo ran\n", Port(1)));
  auto st = wf->Start(1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNoSandbox));
  // No process was ever created: the refusal comes before the launch, unlike a failed store, which
  // leaves a real pid behind.
  EXPECT_EQ(wf->Pid(), -1);
  EXPECT_FALSE(wf->Description().Config.Running);
}

}  // namespace
}  // namespace veyra::module::workflow::engine
