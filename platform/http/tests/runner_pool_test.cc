#include "platform/http/runner_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/tests/waiting.h"

namespace veyra::http {
namespace {

using namespace std::chrono_literals;

using waiting::Latch;
using waiting::WaitUntil;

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
TEST(RunnerPoolTest, AddsThreadsForBlockedHandlersAndRetiresThem) {
  RunnerPool pool({.max_loops = 2, .max_threads = 64, .spare_timeout = 20ms});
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
  EXPECT_GE(pool.Threads(), 22u);
  EXPECT_EQ(refused.load(), 0);

  latch.Release();
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 20; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 2; })) << pool.Threads();
  for (auto* loop : loops) boost::asio::post(*loop, [&] { ++quick; });
  EXPECT_TRUE(WaitUntil([&] { return quick.load() == 4; }));
}

// At the thread limit, the last thread of a loop that is free for I/O is kept free.
TEST(RunnerPoolTest, RefusesTheLastFreeThreadAtTheLimit) {
  RunnerPool pool({.max_loops = 1, .max_threads = 2});
  Latch latch;
  std::atomic<bool> blocked{false}, done{false};
  std::atomic<int> second{-1};
  boost::asio::post(pool.FirstLoop(), [&] {
    if (!pool.EnterHandler()) return;
    blocked = true;
    latch.Wait();
    pool.LeaveHandler();
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return blocked.load() && pool.Threads() == 2; }));
  boost::asio::post(pool.FirstLoop(), [&] {
    bool entered = pool.EnterHandler();
    if (entered) pool.LeaveHandler();
    second = entered ? 1 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return second.load() >= 0; }));
  EXPECT_EQ(second.load(), 0);
  latch.Release();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace veyra::http
