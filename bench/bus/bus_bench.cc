// Events per second from one publisher to three callback subscribers, through the bus and
// through a bare mutex-and-condition-variable hand-off of the same shape.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bus/bus.h"

namespace {

// Measures how fast one publishing thread hands the same shared event to three receivers, once
// through the bus and once through one bounded queue and thread per receiver. Both runs allocate
// the event before the loop, so the loop passes shared pointers and builds no events. The bus run
// then waits, outside the timed loop, until its counter shows every delivery; the queue run closes
// its queues and joins the consumers.
struct Ev {
  int64_t n;
};
struct Cmd {};
using Bus = veyra::bus::BasicBus<Ev, Cmd, int>;
constexpr int kSubscribers = 3;

void BM_Bus(benchmark::State& state) {
  Bus bus;
  std::atomic<int64_t> received = 0;
  std::vector<veyra::bus::Subscription> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(*bus.SubscribeEvent(
        [&](const Bus::EventPtr&) { received.fetch_add(1, std::memory_order_relaxed); }));
  }
  auto event = std::make_shared<const Ev>(Ev{1});
  int64_t sent = 0;
  for (auto _ : state) {
    if (!bus.PublishEvent(event)) state.SkipWithError("publish failed");
    ++sent;
  }
  while (received.load() < sent * kSubscribers) std::this_thread::yield();
  // Reached only when the count is complete: 10 events sent mean 30 deliveries.
  subs.clear();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_Bus)->UseRealTime();

// The baseline: bounded queues of the same size, one consumer thread each.
class BareQueue {
 public:
  void Push(std::shared_ptr<const Ev> e) {
    std::unique_lock lock(mu_);
    // A full queue of 100 blocks the publisher, so the slowest consumer sets the pace.
    not_full_.wait(lock, [&] { return q_.size() < 100; });
    q_.push_back(std::move(e));
    not_empty_.notify_one();
  }
  bool Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
    // After Close the remaining events are still handed out; false means closed and drained.
    if (q_.empty()) return false;
    q_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::shared_ptr<const Ev>> q_;
  bool closed_ = false;
};

void BM_BareQueues(benchmark::State& state) {
  std::vector<std::unique_ptr<BareQueue>> queues;
  std::vector<std::thread> consumers;
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(std::make_unique<BareQueue>());
  for (auto& q : queues) {
    consumers.emplace_back([q = q.get()] {
      while (q->Pop()) {
      }
    });
  }
  auto event = std::make_shared<const Ev>(Ev{1});
  int64_t sent = 0;
  for (auto _ : state) {
    for (auto& q : queues) q->Push(event);
    ++sent;
  }
  // Must come before the joins, because an idle consumer waits in Pop until its queue is closed.
  for (auto& q : queues) q->Close();
  for (auto& t : consumers) t.join();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_BareQueues)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
