/*
 * Checks the run count, the waits, the callbacks and the final status of RetryHandler::Until.
 * Three tests swap the real wait for a recorder and so finish without sleeping; the last keeps the
 * real wait and cancels its context from another thread. Expected waits begin at twice the initial
 * interval, because the handler doubles before the first wait.
 */
#include "common/utils/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace veyra::utils {
namespace {

using std::chrono::seconds;

// Records every wait instead of sleeping.
struct FakeWaits {
  std::vector<Duration> waits;
  RetryHandler::WaitFunc Func() {
    // The function holds a pointer to this object, so the FakeWaits must outlive the handler's
    // runs.
    return [this](const veyra::Context& ctx, Duration d) -> std::optional<Error> {
      waits.push_back(d);
      // A background context has no error, so the retry loop goes on as if the wait had passed in
      // full.
      return ctx.Err();
    };
  }
};

std::vector<Duration> Secs(std::initializer_list<int> s) {
  std::vector<Duration> out;
  for (int v : s) out.push_back(seconds(v));
  return out;
}

const Error kErrBoom = Error::New("boom");

TEST(Retry, AlwaysFailingRunsElevenTimesWithCappedDoublingWaits) {
  FakeWaits fake;
  RetryHandler h = NewRetryHandler(10, seconds(60), seconds(1));
  h.SetWaitForTesting(fake.Func());
  int runs = 0;
  std::vector<uint32_t> pre_wait;
  std::vector<Error> pre_fail;
  Status st = h.Until({
      .Execute = [&](const veyra::Context&) -> Status {
        ++runs;
        return Fail(kErrBoom);
      },
      .PreWait =
          [&](uint32_t n, const Error& e) {
            EXPECT_TRUE(e.Is(kErrBoom));
            pre_wait.push_back(n);
          },
      .PreFail = [&](const Error& e) { pre_fail.push_back(e); },
  });
  // Reading error() of a successful status is undefined, so the test stops here if the run
  // succeeded.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrMaxRetries));
  EXPECT_EQ(st.error().Text(), "max retries reached");
  EXPECT_EQ(runs, 11);
  // From 1 s the waits double to 32 s; the next would be 64 s and is held at 60 s. Ten retries
  // make ten waits and, with the first execution, eleven runs.
  EXPECT_EQ(fake.waits, Secs({2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
  // PreWait also runs after the last failure, with 10, before the handler finds no retry left.
  EXPECT_EQ(pre_wait, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(pre_fail.size(), 1u);
  EXPECT_TRUE(pre_fail[0].Is(kErrMaxRetries));
}

TEST(Retry, SuccessAtThirdRunAndEachRunStartsAfresh) {
  FakeWaits fake;
  RetryHandler h = NewRetryHandler(10, seconds(60), seconds(1));
  h.SetWaitForTesting(fake.Func());
  // The first round leaves the handler with a next wait of 8 s, so a second round without a reset
  // would not begin at 2 s.
  for (int round = 0; round < 2; ++round) {
    fake.waits.clear();
    int runs = 0;
    std::vector<uint32_t> pre_wait;
    Status st = h.Until({
        .Execute = [&](const veyra::Context&) -> Status {
          return ++runs == 3 ? Ok() : Fail(kErrBoom);
        },
        .PreWait = [&](uint32_t n, const Error&) { pre_wait.push_back(n); },
    });
    EXPECT_TRUE(st) << "round " << round;
    EXPECT_EQ(fake.waits, Secs({2, 4})) << "round " << round;
    EXPECT_EQ(pre_wait, (std::vector<uint32_t>{0, 1}));
  }
}

TEST(Retry, ZeroRetriesFailsWithoutWaiting) {
  FakeWaits fake;
  RetryHandler h = NewRetryHandler(0, seconds(60), seconds(1));
  h.SetWaitForTesting(fake.Func());
  int runs = 0;
  Status st = h.Until({.Execute = [&](const veyra::Context&) -> Status {
    ++runs;
    return Fail(kErrBoom);
  }});
  EXPECT_TRUE(!st && st.error().Is(kErrMaxRetries));
  // The first execution is not a retry, so it takes place even with a limit of 0.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(fake.waits.empty());
}

TEST(Retry, ContextEndDuringRealWaitReturnsItsErrorWithoutPreFail) {
  auto [ctx, cancel] = WithCancel(veyra::Context::Background());
  // With an hour as interval and cap, a prompt return can only come from the cancellation, not
  // from the wait running out.
  RetryHandler h = NewRetryHandler(10, std::chrono::hours(1), std::chrono::hours(1));
  std::atomic<int> runs = 0;
  bool pre_fail = false;
  std::thread canceller;
  Status st = h.Until({
      .Execute = [&](const veyra::Context&) -> Status {
        ++runs;
        return Fail(kErrBoom);
      },
      .Context = ctx,
      // Cancels once the handler is about to wait; the real wait must end at once.
      .PreWait = [&](uint32_t, const Error&) { canceller = std::thread([c = cancel] { c(); }); },
      .PreFail = [&](const Error&) { pre_fail = true; },
  });
  // Joining comes before the assertion, which may leave the test early: destroying a thread that
  // is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled));
  EXPECT_EQ(runs, 1);
  // PreFail belongs to used-up retries; an ended context returns its own error past it.
  EXPECT_FALSE(pre_fail);
}

}  // namespace
}  // namespace veyra::utils
