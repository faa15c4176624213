// The threads of the HTTP server: event loops whose threads also run the request handlers.
//
// A request is served on the thread that read it: handing it to another thread and the answer
// back costs two thread wake-ups, more than a short handler takes. Each loop (an io_context) is
// normally run by one thread. A connection gets a loop of its own while there are fewer than
// `max_loops` (loops are made as connections come and kept): a client that waits for each answer
// before it sends the next request then finds the thread that answers it on the processor it
// runs on, where waking a thread on another processor costs more than the whole exchange. Beyond
// that, connections share the loop that has the fewest. A handler may block for a long time though
// (waiting for another service), and a loop whose every thread is held by a handler serves none of
// its other connections; so a monitor looks at the loops every `tick` and starts another thread for
// a loop whose threads have all been inside the same handlers since the last look. Threads beyond
// one per loop that were not needed for `spare_timeout` end, and so does a loop other than the
// first that held no connection for that long (with its thread and descriptors): what uses a loop
// holds a lease of it. Every thread is joined: ended ones by the monitor, the rest by `Stop`.
//
// At most `max_handlers` handlers run at once. A request beyond them does not hold a thread while
// it waits: it queues, first come first served, and gets the slot of the next handler that
// returns; one that waited `max_wait` in vain is refused. So the threads are at most one per loop
// for I/O plus one per running handler, and those kept for a while after a burst.
//
// Extra threads are started late on purpose: starting one as soon as a handler begins would
// start (or wake) a thread for nearly every request, since most handlers are quick. While no
// handler runs, the monitor looks less often.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/duration.h"

namespace veyra::http {

struct RunnerPoolOptions {
  size_t max_loops = 1;
  // Handlers running at once.
  size_t max_handlers = 1024;
  // How long a handler may wait for a slot before it is refused.
  Duration max_wait = std::chrono::seconds(10);
  Duration spare_timeout = std::chrono::seconds(5);
  Duration tick = std::chrono::milliseconds(1);
};

class RunnerPool {
 public:
  explicit RunnerPool(RunnerPoolOptions options);
  ~RunnerPool();
  RunnerPool(const RunnerPool&) = delete;
  RunnerPool& operator=(const RunnerPool&) = delete;

  struct LoopState;
  struct Runner;

  // A connection's hold on its loop.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(LoopState* loop) : loop_(loop) {}
    Lease(Lease&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    boost::asio::io_context& Loop() const;
    // Another hold on the same loop, for what goes on using it when this one goes.
    Lease Share() const;

   private:
    LoopState* loop_ = nullptr;
  };

  // The loop for a new connection: an empty one, else a new one while there may be more, else
  // the one with the fewest connections.
  Lease LeaseLoop();
  // The first loop, which is always there.
  boost::asio::io_context& FirstLoop();
  size_t Loops() const;

  // Called on a loop thread before a handler that may block. True: it may run now; call
  // `LeaveHandler` once it returned. False: every slot is taken (or others wait for one); the
  // caller then waits with `AwaitHandler` instead of running it.
  bool EnterHandler();
  // Queues for a slot without holding a thread. `granted` is called once, on any thread (it
  // should post the handler to its loop): with true when a slot is kept for the caller, which
  // then calls `ResumeHandler` on the loop thread that runs the handler and `LeaveHandler` after
  // it; with false when none came within `max_wait` or the pool stops.
  void AwaitHandler(std::function<void(bool granted)> granted);
  void ResumeHandler();
  void LeaveHandler();

  // Stops the loops (what is pending is dropped) and joins every thread; threads inside a
  // handler are waited for. Handlers still waiting for a slot are refused.
  void Stop();

  size_t Threads() const;
  // Handlers running, and handlers waiting for a slot.
  size_t Running() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    std::function<void(bool)> granted;
    std::chrono::steady_clock::time_point until;
  };

  void AddLoopLocked();
  // Takes the loops other than the first that held no connection for `spare_timeout` out of
  // `loops_`, their threads asked to leave; they are destroyed once those are joined.
  void RetireIdleLoopsLocked(std::chrono::steady_clock::time_point now,
                             std::vector<std::unique_ptr<LoopState>>& retired);
  void StartRunnerLocked(LoopState& loop);
  void RetireOneLocked(LoopState& loop);
  void Run(Runner* self);
  void Monitor();
  bool TakeSlot();
  void MarkBusy();
  // Gives free slots to the waiters in their order; with `now`, first refuses those that waited
  // too long.
  void GrantWaiters(std::chrono::steady_clock::time_point* now = nullptr);

  const RunnerPoolOptions options_;
  // Reserved to `max_loops` up front, so that the first loop may be read without the lock.
  std::vector<std::unique_ptr<LoopState>> loops_;
  std::atomic<size_t> threads_{0};

  // Slots taken, and waiters queued (changed under `wait_mu_`).
  std::atomic<size_t> running_{0};
  std::atomic<size_t> waiting_{0};
  mutable std::mutex wait_mu_;
  std::deque<Waiter> waiters_;
  bool refusing_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::mutex stop_mu_;
  std::thread monitor_;
};

}  // namespace veyra::http
