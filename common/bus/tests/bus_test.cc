/*
 * Exercises the bus and its queue with real threads: pattern matching, delivery order,
 * back-pressure, the three kinds of event subscription, and commands. Published events reach
 * either a queue, drained by a delivery thread or by the test itself, or a callback run inside the
 * publish. Tests hold a callback at a latch to fix the moment they look at, then release it. Sinks
 * and latches are declared before the subscriptions that use them, so the handles go first and
 * join their threads while the captured objects still exist; the bus comes before both because a
 * handle's removal calls back into it.
 */
#include "common/bus/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/wait.h"

namespace veyra::bus {
namespace {

using namespace std::chrono_literals;
using veyra::testing::Latch;

struct Ev {
  int n;
};
struct Cmd {
  int n;
};
using TestBus = BasicBus<Ev, Cmd, int>;
using Ptr = TestBus::EventPtr;

Ptr E(int n) { return std::make_shared<const Ev>(Ev{n}); }

// Collects delivered numbers and waits, bounded, until enough arrived.
struct Sink {
  // Guards `got`, which a delivery thread fills while the test thread reads it.
  std::mutex mu;
  std::vector<int> got;
  void Add(const Ptr& e) {
    std::lock_guard lock(mu);
    got.push_back(e->n);
  }
  // Returns a copy of whatever has arrived, even when the wait gave up, so callers must check the
  // size or the whole content.
  std::vector<int> WaitFor(size_t n) {
    veyra::testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      return got.size() >= n;
    });
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(BusPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool match;
  };
  // "*" becomes \w+, which takes neither a hyphen nor a point, so de-vice.event and a.device.event
  // fail. ">" becomes .+ and needs a character after "agency.". A pattern without special
  // characters is compared as a plain string.
  const Case cases[] = {
      {"agency.>", "agency.Created", true},    {"agency.>", "agency.a.b", true},
      {"agency.>", "agency", false},           {"agency.>", "agency.", false},
      {"agency.>", "gateway.Created", false},  {"*.event", "device.event", true},
      {"*.event", "de-vice.event", false},     {"*.event", "a.device.event", false},
      {"device.event", "deviceXevent", false}, {"device.event", "device.event", true},
      {"dev*.event", "device.event", true},
  };
  for (const auto& c : cases) {
    auto p = Pattern::Compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ((*p)->Matches(c.topic), c.match) << c.pattern << " ~ " << c.topic;
  }
  // Parentheses pass through into the regular expression, so an unclosed group is a compile error.
  EXPECT_FALSE(Pattern::Compile("a.(b"));
}

TEST(Bus, DeliversInOrderToMatchingSubscribersOnly) {
  TestBus bus;
  Sink events, agency;
  auto s1 = bus.SubscribeEvent([&](const Ptr& e) { events.Add(e); });
  auto s2 = bus.SubscribeToTopic("agency.>", [&](const Ptr& e) { agency.Add(e); });
  ASSERT_TRUE(s1 && s2);
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(bus.PublishEvent(E(i)));
  EXPECT_TRUE(bus.PublishToTopic("agency.Created", E(-1)));
  auto got = events.WaitFor(500);
  ASSERT_EQ(got.size(), 500u);
  // One publisher and one queue: the numbers must come out exactly as they went in.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(agency.WaitFor(1), std::vector<int>{-1});
}

// Events published together reach per-event and batch subscribers in order, nothing lost
// although the lists are longer than a queue and the callbacks slower than the publishers.
TEST(Bus, PublishedListsArriveInOrderInBatchesOfAtMostAQueue) {
  TestBus bus;
  Sink single, batched, fast;
  std::atomic<size_t> largest = 0;
  std::atomic<int> calls = 0;
  auto s1 = bus.SubscribeEvent([&](const Ptr& e) { single.Add(e); });
  auto s2 = bus.SubscribeEventBatch([&](const std::vector<Ptr>& events) {
    ++calls;
    largest = std::max(largest.load(), events.size());
    std::this_thread::sleep_for(1ms);  // a slow consumer lets the queue fill up
    for (const auto& e : events) batched.Add(e);
  });
  auto s3 = bus.SubscribeEventBatch([&](const std::vector<Ptr>& events) {
    largest = std::max(largest.load(), events.size());
    for (const auto& e : events) fast.Add(e);
  });
  // Shares the counter with the slow subscriber, but no event here matches its pattern, so it adds
  // nothing.
  auto other = bus.SubscribeToTopicBatch("agency.>", [&](const std::vector<Ptr>&) { ++calls; });
  ASSERT_TRUE(s1 && s2 && s3 && other);
  std::vector<Ptr> list;
  int n = 0;
  // 1000 * 5 / 2 = 2500 events per list, 7500 over three rounds. Each list exceeds the queue, so
  // PushAll has to wait for room in the middle of it.
  const int length = static_cast<int>(kCallbackQueueSize) * 5 / 2;
  for (int round = 0; round < 3; ++round) {
    list.clear();
    for (int i = 0; i < length; ++i) list.push_back(E(n++));
    EXPECT_TRUE(bus.PublishEvents(list));
  }
  // An empty list queues nothing and wakes nobody, so the totals below stay at 7500.
  EXPECT_TRUE(bus.PublishEvents({}));
  for (auto* sink : {&single, &batched, &fast}) {
    auto got = sink->WaitFor(static_cast<size_t>(n));
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
  }
  // A batch is what one PopSome returns, and that is capped at the queue's capacity.
  EXPECT_LE(largest.load(), kCallbackQueueSize);
  EXPECT_LT(calls.load(), n) << "queued events are delivered together";
}

TEST(Bus, FullQueueHoldsThePublisherUntilTheCallbackTakesOne) {
  TestBus bus;
  Latch gate;
  std::atomic<int> delivered = 0;
  std::atomic<bool> entered = false;
  auto sub = bus.SubscribeEvent([&](const Ptr&) {
    entered = true;
    gate.Wait();
    ++delivered;
  });
  // One event is held by the blocked callback, the queue holds a queue's worth more.
  EXPECT_TRUE(bus.PublishEvent(E(0)));
  // Event 0 must be out of the queue before the rest is published. Otherwise the delivery thread
  // could take several events in one batch, and the number that fits would no longer be known.
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return entered.load(); }, 10s));
  const int full = static_cast<int>(kCallbackQueueSize);
  for (int i = 1; i <= full; ++i) EXPECT_TRUE(bus.PublishEvent(E(i)));
  // With event 0 in the callback and events 1 to 1000 filling the queue, event 1001 finds no room.
  // It is published on another thread so that the test can watch it wait.
  auto late = std::async(std::launch::async, [&] { EXPECT_TRUE(bus.PublishEvent(E(full + 1))); });
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  // Once the callback returns, the delivery thread takes the queued events in one PopSome, which
  // wakes the held publisher.
  gate.Release();
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
}

// Room that comes free wakes the waiting pushers one after another: in every way a consumer
// frees room, all of many pushers held by a full queue get through, each pusher's items in
// their order.
TEST(Queue, ManyWaitingPushersAllGetThroughWhateverFreesTheRoom) {
  enum class Frees { kPopOne, kPopSome };
  for (Frees frees : {Frees::kPopOne, Frees::kPopSome}) {
    SCOPED_TRACE(static_cast<int>(frees));
    // Filled before the pushers start, so they find no room until the loop below takes something
    // out.
    Queue<int> queue(2);
    ASSERT_TRUE(queue.Push(-1));
    ASSERT_TRUE(queue.Push(-2));
    constexpr int kPushers = 6;
    std::vector<std::future<bool>> pushers;
    for (int p = 0; p < kPushers; ++p) {
      pushers.push_back(std::async(std::launch::async, [&queue, p] {
        // Even pushers push one item, odd ones a list of three, which waits between its items.
        if (p % 2 == 0) return queue.Push(p * 10);
        std::vector<int> list{p * 10, p * 10 + 1, p * 10 + 2};
        return queue.PushAll(list.begin(), list.end());
      }));
    }
    // The 2 items already queued, 3 single items and 3 lists of three: 2 + 3 + 9 = 14.
    const size_t want = 2 + kPushers / 2 + 3 * (kPushers / 2);
    std::vector<int> got;
    // A lost wake-up would leave pushers waiting for good; the deadline turns that into a wrong
    // count.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      switch (frees) {
        case Frees::kPopOne:
          if (auto item = queue.PopFor(100ms)) got.push_back(*item);
          break;
        case Frees::kPopSome:
          // PopSome has no time-out, so it is called only when something is queued. This thread is
          // the sole consumer, so the item cannot vanish in between.
          if (queue.Size() > 0) {
            // May free both places but wakes only one pusher, which then has to pass the remaining
            // room on to the next.
            for (int item : queue.PopSome(2)) got.push_back(item);
          } else {
            std::this_thread::yield();
          }
          break;
      }
    }
    ASSERT_EQ(got.size(), want);
    for (auto& pusher : pushers) {
      ASSERT_EQ(pusher.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(pusher.get());
    }
    // PushAll lets go of the lock while it waits, so other pushers' items may fall between those
    // of a list. The searches therefore check order, not adjacency: 10, then 11, then 12 for
    // pusher 1.
    for (int p = 1; p < kPushers; p += 2) {
      auto first = std::find(got.begin(), got.end(), p * 10);
      ASSERT_NE(first, got.end());
      auto second = std::find(first, got.end(), p * 10 + 1);
      EXPECT_NE(std::find(second, got.end(), p * 10 + 2), got.end()) << "pusher " << p;
    }
  }
}

TEST(Bus, UnsubscribeStillDeliversQueuedEventsThenNothing) {
  TestBus bus;
  Latch gate;
  Sink sink;
  auto sub = bus.SubscribeEvent([&](const Ptr& e) {
    gate.Wait();
    sink.Add(e);
  });
  ASSERT_TRUE(sub);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bus.PublishEvent(E(i)));
  // Returns although the callback may be held at the gate: it removes the listener and closes the
  // queue, but does not join the thread.
  EXPECT_TRUE(sub->Unsubscribe());
  EXPECT_TRUE(bus.PublishEvent(E(99)));
  // Must come before the handle is dropped, as the join would otherwise wait for a callback that
  // cannot finish.
  gate.Release();
  sub = Subscription();  // joins the delivery thread
  // Read without the mutex, since the delivery thread has ended.
  EXPECT_EQ(sink.got, (std::vector<int>{0, 1, 2}));
}

// A subscription in the publisher has its events when the publish returns, on the publisher's
// thread, what was published together in one call; other topics never reach it.
TEST(Bus, InPublisherSubscriptionRunsWithinThePublish) {
  struct Case {
    const char* name;
    std::function<void(TestBus&)> publish;
    // The expected callback calls, one inner list of event numbers for each.
    std::vector<std::vector<int>> calls;
  };
  const Case cases[] = {
      {"one event", [](TestBus& b) { EXPECT_TRUE(b.PublishEvent(E(1))); }, {{1}}},
      {"a list",
       [](TestBus& b) {
         EXPECT_TRUE(b.PublishEvents({E(1), E(2), E(3)}));
       },
       {{1, 2, 3}}},
      {"two publishes",
       [](TestBus& b) {
         EXPECT_TRUE(b.PublishEvents({E(1), E(2)}));
         EXPECT_TRUE(b.PublishToTopic(kDeviceEventTopic, E(3)));
       },
       {{1, 2}, {3}}},
      {"another topic", [](TestBus& b) { EXPECT_TRUE(b.PublishToTopic("agency.x", E(1))); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBus bus;
    Sink queued;
    std::vector<std::vector<int>> calls;
    bool on_publisher = true;
    const auto publisher = std::this_thread::get_id();
    auto sub = bus.SubscribeEventInPublisher([&](const std::vector<Ptr>& events) {
      // Plain variables suffice here because the callback is expected to run on this very thread.
      on_publisher = on_publisher && std::this_thread::get_id() == publisher;
      calls.emplace_back();
      for (const auto& e : events) calls.back().push_back(e->n);
    });
    auto beside = bus.SubscribeEvent([&](const Ptr& e) { queued.Add(e); });
    ASSERT_TRUE(sub && beside);
    c.publish(bus);
    EXPECT_EQ(calls, c.calls);  // read at once: the publish has returned
    EXPECT_TRUE(on_publisher);
    // The queued subscriber gets the events one by one, so only their total counts, not how they
    // were grouped.
    size_t total = 0;
    for (const auto& call : c.calls) total += call.size();
    EXPECT_EQ(queued.WaitFor(total).size(), total) << "queued subscribers get them too";
  }
}

// Unsubscribe returns only after a call in progress has returned, so that what the callback
// uses can go right after it; later publishes do not call it.
TEST(Bus, InPublisherUnsubscribeWaitsForTheCallInProgress) {
  TestBus bus;
  Latch gate;
  std::atomic<bool> entered = false;
  std::atomic<int> calls = 0;
  auto sub = bus.SubscribeEventInPublisher([&](const std::vector<Ptr>&) {
    ++calls;
    entered = true;
    gate.Wait();
  });
  ASSERT_TRUE(sub);
  auto publishing = std::async(std::launch::async, [&] { EXPECT_TRUE(bus.PublishEvent(E(1))); });
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return entered.load(); }, 10s));
  // The publish holds the bus's lock shared while the callback runs, and the removal needs it
  // exclusively, so this waits until the gate opens.
  auto ending = std::async(std::launch::async, [&] { EXPECT_TRUE(sub->Unsubscribe()); });
  EXPECT_EQ(ending.wait_for(50ms), std::future_status::timeout);
  gate.Release();
  EXPECT_EQ(ending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(publishing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(bus.PublishEvent(E(2)));
  EXPECT_EQ(calls.load(), 1);
}

TEST(Bus, OwnQueueSubscribedTwiceKeepsOneEntry) {
  TestBus bus;
  auto queue = std::make_shared<TestBus::EventQueue>(10);
  auto a = bus.ChanSubscribeToTopic("x.*", queue);
  // The same queue is found again and its pattern replaced, so "x.*" no longer matches anything
  // and event 1 is lost.
  auto b = bus.ChanSubscribeToTopic("y.*", queue);
  EXPECT_TRUE(bus.PublishToTopic("x.1", E(1)));
  EXPECT_TRUE(bus.PublishToTopic("y.1", E(2)));
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ((*queue->Pop())->n, 2);
  // Removal goes by the queue's address, so the first handle also ends what the second one set up.
  EXPECT_TRUE(a->Unsubscribe());
  EXPECT_TRUE(bus.PublishToTopic("y.1", E(3)));
  EXPECT_EQ(queue->Size(), 0u);
  // Closed() also requires an empty queue; the size check above makes false mean that the queue is
  // still open.
  EXPECT_FALSE(queue->Closed()) << "the bus never closes a queue it did not make";
}

TEST(Bus, Commands) {
  TestBus bus;
  EXPECT_TRUE(bus.SendCommand(Cmd{1}).error().Is(kErrNoCommandHandler));
  // SendCommand passes true as the flag, so 21 gives 42; -1 would show a false one.
  auto sub = bus.SubscribeCommand([](const Cmd& c, bool flag) { return flag ? c.n * 2 : -1; });
  EXPECT_EQ(*bus.SendCommand(Cmd{21}), 42);
  EXPECT_TRUE(sub->Unsubscribe());
  EXPECT_TRUE(bus.SendCommand(Cmd{1}).error().Is(kErrNoCommandHandler));
}

TEST(Bus, PublishWithoutSubscriberIsLostAndCloseChangesNothing) {
  TestBus bus;
  EXPECT_TRUE(bus.PublishEvent(E(1)));
  Sink sink;
  auto sub = bus.SubscribeEvent([&](const Ptr& e) { sink.Add(e); });
  bus.Close();
  EXPECT_TRUE(bus.PublishEvent(E(2)));
  // Event 1 had no listener and is not kept for later subscribers; event 2 arrives although Close
  // was called.
  EXPECT_EQ(sink.WaitFor(1), std::vector<int>{2});
}

}  // namespace
}  // namespace veyra::bus
