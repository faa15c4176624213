/*
 * Drives the command Handler with an executor that the test can hold still, to pin down what
 * callers are told while commands run, wait, time out or are stopped. Handle gives back a promise,
 * which is either awaited or given a callback, each with its own time-out, while the executor
 * works on another thread. A test opens the gate before it needs a successful answer or waits for
 * Stop to return. The last test reaches the handler through InProcessService, where the caller's
 * context can end the wait as well.
 */
#include "module/commander/internal/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "module/commander/internal/service.h"
#include "platform/testing/wait.h"

namespace veyra::module::commander::internal {
namespace {

using namespace std::chrono_literals;
using veyra::testing::WaitUntil;

// Runs commands only while the gate is open; records what it ran.
class GatedExecutor : public Executor {
 public:
  Status Prepare(CommandRequest& request) override {
    // Released before the wait at the gate, so WaitStarted tells a test that a command has left
    // the queue and is being held here.
    started_.Release();
    open_.Wait();
    if (request.Command.command_id() == "refuse") {
      return Fail(CodedError(Code::NOT_FOUND, "not found"));
    }
    return Ok();
  }
  Status Execute(CommandRequest& request) override {
    // The tests call Ran from their own thread while commands execute on the handler's, so both
    // take the lock.
    std::lock_guard lock(mu_);
    // Returns before the command is recorded, so a failed command does not show up in Ran.
    if (request.Command.command_id() == "plain") return Fail("a plain failure");
    // The shift lets a test tell the id after execution from the one that was sent: 7 becomes
    // 1007.
    request.Command.mutable_id()->set_thingid(request.Command.id().thingid() + 1000);
    ran_.push_back(request.Command.command_id());
    return Ok();
  }
  void Open() { open_.Release(); }
  bool WaitStarted() { return started_.Wait(); }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  veyra::testing::Latch open_, started_;
  std::mutex mu_;
  std::vector<std::string> ran_;
};

::cmd::Command Cmd(const std::string& command_id, uint64_t thing = 1) {
  ::cmd::Command c;
  c.set_command_id(command_id);
  c.mutable_id()->set_thingid(thing);
  c.mutable_id()->set_name("p");
  return c;
}

TEST(Handler, AnswersWithTheCommandsIdAndTheExecutorsOutcome) {
  auto exec = std::make_unique<GatedExecutor>();
  exec->Open();
  Handler handler(std::move(exec), boot::NewLogger());

  auto done = handler.Handle(Cmd("c1", 7))->Await(10s);
  EXPECT_EQ(done.status(), Code::OK);
  EXPECT_EQ(done.msg(), "");
  EXPECT_EQ(done.command_id(), "c1");
  EXPECT_EQ(done.id().thingid(), 1007u);  // the id after execution

  auto refused = handler.Handle(Cmd("refuse"))->Await(10s);
  EXPECT_EQ(refused.status(), Code::NOT_FOUND);
  EXPECT_EQ(refused.msg(), "not found");
  EXPECT_EQ(refused.command_id(), "refuse");

  auto plain = handler.Handle(Cmd("plain"))->Await(10s);
  // An error without a code of its own is reported as UNKNOWN, while the coded one above keeps
  // NOT_FOUND.
  EXPECT_EQ(plain.status(), Code::UNKNOWN);
  EXPECT_EQ(plain.msg(), "a plain failure");
}

TEST(Handler, The501stWaitingCommandFindsTheQueueFull) {
  auto owned = std::make_unique<GatedExecutor>();
  // The handler takes over the executor, so this pointer may only be used while the handler lives.
  GatedExecutor* exec = owned.get();
  Handler handler(std::move(owned), boot::NewLogger());

  std::vector<std::shared_ptr<Promise>> waiting;
  waiting.push_back(handler.Handle(Cmd("running")));
  ASSERT_TRUE(exec->WaitStarted());  // one runs, so 500 more may wait
  for (size_t i = 0; i < kQueueSize; ++i) waiting.push_back(handler.Handle(Cmd("w")));

  // Answered although the gate is still shut. The answer names the command, and its thing id is
  // the 42 that was sent, not 1042, because the command was not executed.
  auto full = handler.Handle(Cmd("late", 42))->Await(10s);
  EXPECT_EQ(full.status(), Code::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.msg(), "queue is full. try again later");
  EXPECT_EQ(full.command_id(), "late");
  EXPECT_EQ(full.id().thingid(), 42u);

  exec->Open();
  for (auto& p : waiting) EXPECT_EQ(p->Await(30s).status(), Code::OK);
  EXPECT_EQ(exec->Ran().size(), kQueueSize + 1);
  // What waited while the first command ran formed the next groups, at most kGroupSize each.
  const uint64_t groups = 1 + (kQueueSize + kGroupSize - 1) / kGroupSize;
  // The division rounds up, so a last group that is only partly filled counts as well. With 500
  // waiting commands and a group size of 150, say, it gives (500 + 149) / 150 = 4, and the first
  // command's own group makes 5.
  EXPECT_EQ(handler.GroupsRun(), (std::pair<uint64_t, uint64_t>{groups, kQueueSize + 1}));
}

TEST(Handler, TimeOutAnswersAtOnceWhileTheCommandRunsOn) {
  auto owned = std::make_unique<GatedExecutor>();
  GatedExecutor* exec = owned.get();
  Handler handler(std::move(owned), boot::NewLogger());

  auto promise = handler.Handle(Cmd("slow"));
  auto answer = promise->Await(1ms);
  EXPECT_EQ(answer.status(), Code::DEADLINE_EXCEEDED);
  EXPECT_EQ(answer.msg(), "took to long");
  // Unlike the answer for a full queue, the time-out answer carries neither the id nor the command
  // id.
  EXPECT_FALSE(answer.has_id());
  EXPECT_EQ(answer.command_id(), "");

  // The callback form answers from the timer in the same way.
  std::mutex mu;
  std::optional<::cmd::Response> got;
  // The callback runs on another thread and writes to locals of this test, hence the lock and the
  // wait for the answer before going on.
  handler.Handle(Cmd("slow2"))->Then(1ms, [&](const ::cmd::Response& r) {
    std::lock_guard lock(mu);
    got = r;
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.has_value();
  }));
  EXPECT_EQ(got->status(), Code::DEADLINE_EXCEEDED);

  // The command is not withdrawn: it still runs once the executor gets to it.
  exec->Open();
  // Commands run in the order they were handed in, so once this one is answered the two before it
  // are done and Ran can be compared as a whole.
  auto confirm = handler.Handle(Cmd("after"))->Await(10s);
  EXPECT_EQ(confirm.status(), Code::OK);
  EXPECT_EQ(exec->Ran(), (std::vector<std::string>{"slow", "slow2", "after"}));
  // A late completion changes nothing that was answered.
  EXPECT_EQ(promise->Await(1ms).msg(), "took to long");
}

TEST(Handler, AnsweredCallsDisarmTheirTimeOutsWhileTheTimerWaits) {
  auto exec = std::make_unique<GatedExecutor>();
  exec->Open();
  Handler handler(std::move(exec), boot::NewLogger());
  std::atomic<int> answered = 0;
  for (int i = 0; i < 50; ++i) {
    // The time-out is far longer than the test should take, so an OK here has to come from the
    // completed command and not from the timer.
    handler.Handle(Cmd("c"))->Then(1min, [&](const ::cmd::Response& r) {
      EXPECT_EQ(r.status(), Code::OK);
      ++answered;
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return answered == 50; }));
}

TEST(Handler, StopRunsTheQueuedCommandsAndThenRefusesAtOnce) {
  auto owned = std::make_unique<GatedExecutor>();
  GatedExecutor* exec = owned.get();
  Handler handler(std::move(owned), boot::NewLogger());
  auto running = handler.Handle(Cmd("running"));
  ASSERT_TRUE(exec->WaitStarted());
  auto queued = handler.Handle(Cmd("queued"));
  // Stop waits for the held command, and that waits for the gate, so it needs a thread of its own
  // while this one goes on to open the gate.
  std::thread stopper([&] { handler.Stop(); });
  // Once the stop has begun, a command is answered at once with the time-out answer (commands
  // handed in before that are queued and run).
  ASSERT_TRUE(WaitUntil([&] {
    // Before the stop begins, a probe is queued, the flag is still false on return and the loop
    // tries again. Afterwards the callback runs inside Then, so the flag is already set when it is
    // read. The flag is shared because a queued probe's callback outlives this lambda.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    handler.Handle(Cmd("probe"))->Then(1min, [refused](const ::cmd::Response& r) {
      *refused = r.status() == Code::DEADLINE_EXCEEDED;
    });
    return refused->load();
  }));
  exec->Open();
  stopper.join();
  // Stop has returned, so both commands are finished and a millisecond is enough.
  EXPECT_EQ(running->Await(1ms).status(), Code::OK);
  EXPECT_EQ(queued->Await(1ms).status(), Code::OK);
  auto ran = exec->Ran();
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], "running");
  EXPECT_EQ(ran[1], "queued");
  // How many probes were accepted before the stop depends on timing, so only their share is
  // checked: all but the first two entries.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "probe"), static_cast<long>(ran.size() - 2));

  auto late = handler.Handle(Cmd("late"))->Await(10s);
  EXPECT_EQ(late.status(), Code::DEADLINE_EXCEEDED);
  EXPECT_EQ(late.msg(), "took to long");
  EXPECT_EQ(exec->Ran().size(), ran.size());
}

TEST(InProcessService, WaitsAsAGrpcCallerWouldAndTheCommandRunsOn) {
  auto owned = std::make_unique<GatedExecutor>();
  GatedExecutor* exec = owned.get();
  auto handler = std::make_shared<Handler>(std::move(owned), boot::NewLogger());
  InProcessService service(handler, [] { return 10s; });

  // A context that has ended queues nothing.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto refused = service.SendCommand(cancelled, Cmd("never"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(cmdclient::kErrCallFailed));

  // The caller's deadline ends its wait, not the command.
  auto [short_ctx, done] = WithTimeout(Context::Background(), 100ms);
  // The context ends after 100ms with the gate still shut, long before the 10s of the service, so
  // it is the caller's wait that ends.
  auto late = service.SendCommand(short_ctx, Cmd("late"));
  done();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(cmdclient::kErrCallFailed));
  EXPECT_EQ(late.error().Text(), "Deadline Exceeded");
  ASSERT_TRUE(exec->WaitStarted());
  exec->Open();
  // The list holds "late" alone, which also shows that "never" was not queued.
  EXPECT_TRUE(WaitUntil([&] { return exec->Ran() == std::vector<std::string>{"late"}; }, 10s));

  auto answered = service.SendCommand(Context::Background(), Cmd("c2", 2));
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(answered->status(), Code::OK);
  EXPECT_EQ(answered->command_id(), "c2");
  EXPECT_EQ(answered->id().thingid(), 1002u);

  handler->Stop();

  // The commander's own time-out is an answer, as over gRPC.
  auto stuck_owned = std::make_unique<GatedExecutor>();
  GatedExecutor* stuck = stuck_owned.get();
  auto stuck_handler = std::make_shared<Handler>(std::move(stuck_owned), boot::NewLogger());
  InProcessService hasty(stuck_handler, [] { return 50ms; });
  // This context has no deadline, so the 50ms of the service end the wait. The result is then a
  // response with a status in it and not an error, unlike the ended contexts above.
  auto hurried = hasty.SendCommand(Context::Background(), Cmd("c3"));
  // The timed-out command is still held in the executor, and the gate must open before Stop can
  // finish it.
  stuck->Open();
  stuck_handler->Stop();
  ASSERT_TRUE(hurried) << hurried.error().Text();
  EXPECT_EQ(hurried->status(), Code::DEADLINE_EXCEEDED);
  EXPECT_EQ(hurried->msg(), "took to long");
}

}  // namespace
}  // namespace veyra::module::commander::internal
