/*
 * Drives WorkerPool with tasks that block on a latch, which keeps threads busy while the test
 * looks at the pool. One test follows it up to 40 threads and back to its minimum; the other fills
 * a pool of one thread and one queue place, then stops it.
 */
#include "platform/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/testing/wait.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;

using testing::Latch;
using testing::WaitUntil;

TEST(WorkerPoolTest, GrowsForBlockedTasksAndShrinksWhenIdle) {
  WorkerPool pool({.min_threads = 1, .max_threads = 64, .idle_timeout = 20ms});
  Latch latch;
  std::atomic<int> running{0}, finished{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++running;
      latch.Wait();
      ++finished;
    }));
  }
  // Every blocked task got a thread of its own.
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 40; }));
  EXPECT_EQ(pool.Threads(), 40u);
  latch.Release();
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 40; }));
  // A thread ends after 20ms without work only while more than min_threads are alive, so the last
  // one stays.
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 1; }));
  // Ended threads are joined as new work arrives; the pool keeps working.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(pool.Submit([&] { ran = true; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(WorkerPoolTest, RefusesBeyondItsQueueAndAfterStop) {
  WorkerPool pool({.min_threads = 1, .max_threads = 1, .max_queue = 1});
  Latch latch;
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool.Submit([&] {
    started = true;
    latch.Wait();
    ++done;
  }));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  // The only thread is held by the latch, so this task takes the single queue place and the next
  // is refused.
  EXPECT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  // The latch has to open before Stop, which joins the thread and would otherwise wait forever for
  // the blocked task.
  latch.Release();
  pool.Stop();  // runs what was queued
  EXPECT_EQ(done.load(), 2);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace veyra
