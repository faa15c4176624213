/*
 * Tests the tree of contexts: an end spreads to children but not to the parent, deadlines fire and
 * are inherited, and callbacks and waits follow the end. A context is ended here by its cancel
 * function, by the timer thread or through its parent, and Err tells cancellation from a passed
 * deadline.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veyra {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // The end travels through the callbacks that each child registered on its parent, on this
  // thread, so the grandchild is done when the call returns.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kErrCanceled));

  cancel_parent();
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(parent.Err()->Is(kErrCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
  // OnDone finds the parent already ended and runs the child's callback inside WithCancel.
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Done()) << "a child of an ended context ends at once";
}

TEST(Context, DeadlinesStillFireAfterEarlierOnesWereCancelled) {
  // The timer waits for the first deadline; that context then ends early and leaves the queue.
  auto [first, cancel_first] = WithTimeout(Context::Background(), 1h);
  cancel_first();
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    cancel();
  }
  // The timer thread still plans to wake in about an hour; adding this earlier deadline has to
  // wake it, or the wait below runs out.
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(soon.WaitFor(10s));
  EXPECT_TRUE(soon.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs = 0;
  ctx.OnDone([&] { ++runs; });
  auto removed = ctx.OnDone([&] { runs += 100; });
  EXPECT_TRUE(ctx.RemoveOnDone(removed));
  // The callback runs on the thread that cancels, so the join comes before `runs` is read. The
  // second cancel finds the context ended and leaves the count at 1; a callback that was not
  // removed would make it 101.
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(runs, 1);
  ctx.OnDone([&] { ++runs; });  // an ended context runs it at once
  EXPECT_EQ(runs, 2);
}

TEST(Context, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ctx.Err().has_value());
}

}  // namespace
}  // namespace veyra
