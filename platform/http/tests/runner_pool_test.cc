#include "platform/http/runner_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/testing/wait.h"

namespace veyra::http {
namespace {

using namespace std::chrono_literals;

using veyra::testing::Latch;
using veyra::testing::WaitUntil;

TEST(RunnerPoolTest, ConnectionsGetLoopsOfTheirOwnUpToTheLimit) {
  RunnerPool pool({.max_loops = 2});
  EXPECT_EQ(pool.Loops(), 1u);
  std::optional<RunnerPool::Lease> a = pool.LeaseLoop();
  RunnerPool::Lease b = pool.LeaseLoop();
  EXPECT_EQ(pool.Loops(), 2u);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_NE(&a->Loop(), &b.Loop());
  // Beyond the limit loops are shared; an emptied loop is taken first.
  RunnerPool::Lease c = pool.LeaseLoop();
  EXPECT_EQ(pool.Loops(), 2u);
  boost::asio::io_context* shared = &c.Loop();
  boost::asio::io_context* alone = shared == &b.Loop() ? &a->Loop() : &b.Loop();
  if (shared == &a->Loop()) a.reset();
  if (shared == &b.Loop()) b = RunnerPool::Lease();
  EXPECT_EQ(&pool.LeaseLoop().Loop(), shared);
  EXPECT_NE(shared, alone);
}

// Handlers that block get threads of their own while each loop goes on serving quick work; the
// added threads end once not needed.
// Loops made for a burst are given back, with their threads, once no connection held them for the
// spare time; one still held by a lease shared from another (a WebSocket's) stays and runs.
TEST(RunnerPoolTest, LoopsOfABurstAreGivenBackOnceNoConnectionHoldsThem) {
  RunnerPool pool({.max_loops = 4, .spare_timeout = 20ms});
  std::vector<RunnerPool::Lease> burst;
  for (int i = 0; i < 4; ++i) burst.push_back(pool.LeaseLoop());
  ASSERT_EQ(pool.Loops(), 4u);
  RunnerPool::Lease kept = burst.back().Share();
  burst.clear();
  EXPECT_TRUE(WaitUntil([&] { return pool.Loops() == 2 && pool.Threads() == 2; }))
      << pool.Loops() << " loops, " << pool.Threads() << " threads";
  std::atomic<bool> ran{false};
  boost::asio::post(kept.Loop(), [&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  kept = RunnerPool::Lease();
  EXPECT_TRUE(WaitUntil([&] { return pool.Loops() == 1 && pool.Threads() == 1; }));
  // New connections make new loops again.
  RunnerPool::Lease a = pool.LeaseLoop();
  RunnerPool::Lease b = pool.LeaseLoop();
  EXPECT_EQ(pool.Loops(), 2u);
  ran = false;
  boost::asio::post(b.Loop(), [&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(RunnerPoolTest, AddsThreadsForBlockedHandlersAndRetiresThem) {
  RunnerPool pool({.max_loops = 2, .max_handlers = 64, .spare_timeout = 20ms});
  RunnerPool::Lease first = pool.LeaseLoop(), second = pool.LeaseLoop();
  boost::asio::io_context* loops[] = {&first.Loop(), &second.Loop()};
  EXPECT_EQ(pool.Threads(), 2u);
  Latch latch;
  std::atomic<int> running{0}, finished{0}, refused{0};
  for (int i = 0; i < 20; ++i) {
    boost::asio::post(*loops[i % 2], [&] {
      if (!pool.EnterHandler()) {
        ++refused;
        return;
      }
      ++running;
      latch.Wait();
      ++finished;
      pool.LeaveHandler();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 20; }));
  std::atomic<int> quick{0};
  for (auto* loop : loops) boost::asio::post(*loop, [&] { ++quick; });
  EXPECT_TRUE(WaitUntil([&] { return quick.load() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() >= 22; })) << pool.Threads();
  EXPECT_EQ(refused.load(), 0);

  latch.Release();
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 20; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 2; })) << pool.Threads();
  for (auto* loop : loops) boost::asio::post(*loop, [&] { ++quick; });
  EXPECT_TRUE(WaitUntil([&] { return quick.load() == 4; }));
}

// Beyond `max_handlers`, handlers queue without holding a thread, the loop goes on serving, and
// they take the slots of those that return in their order.
TEST(RunnerPoolTest, HandlersBeyondTheLimitWaitForASlotInTurn) {
  RunnerPool pool({.max_loops = 1, .max_handlers = 1});
  auto& loop = pool.FirstLoop();
  Latch latch;
  std::atomic<bool> blocked{false};
  boost::asio::post(loop, [&] {
    ASSERT_TRUE(pool.EnterHandler());
    blocked = true;
    latch.Wait();
    pool.LeaveHandler();
  });
  ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(loop, [&, i] {
      ASSERT_FALSE(pool.EnterHandler());
      pool.AwaitHandler([&, i](bool granted) {
        boost::asio::post(loop, [&, i, granted] {
          if (!granted) return;
          pool.ResumeHandler();
          {
            std::lock_guard lock(mu);
            order.push_back(i);
          }
          pool.LeaveHandler();
        });
      });
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.Waiting() == 3; }));
  std::atomic<bool> quick{false};
  boost::asio::post(loop, [&] { quick = true; });
  EXPECT_TRUE(WaitUntil([&] { return quick.load(); }));
  latch.Release();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(WaitUntil([&] { return pool.Running() == 0; }));
}

// A wait for a slot ends without one at its limit, and when the pool stops.
TEST(RunnerPoolTest, AWaitForASlotEndsAtItsLimitOrWhenThePoolStops) {
  for (bool stop : {false, true}) {
    RunnerPool pool(
        {.max_handlers = 1, .max_wait = stop ? Duration(std::chrono::minutes(1)) : Duration(50ms)});
    // Taken from outside the loops: only the slot is held.
    ASSERT_TRUE(pool.EnterHandler());
    std::atomic<int> granted{-1};
    pool.AwaitHandler([&](bool g) { granted = g; });
    if (stop) pool.Stop();
    ASSERT_TRUE(WaitUntil([&] { return granted.load() >= 0; }));
    EXPECT_EQ(granted.load(), 0);
    pool.LeaveHandler();
  }
}

}  // namespace
}  // namespace veyra::http
