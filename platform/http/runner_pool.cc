#include "platform/http/runner_pool.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdint>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/base/log.h"

namespace veyra::http {

namespace {
// How long a thread waits in its loop before it looks whether it was asked to leave.
constexpr auto kLeaveCheck = std::chrono::seconds(1);
// After this many looks that found no handler running, the monitor looks less often.
constexpr int kQuietLooks = 100;
constexpr auto kQuietTick = std::chrono::milliseconds(20);
}  // namespace

struct RunnerPool::Runner {
  RunnerPool* pool = nullptr;
  LoopState* loop = nullptr;
  std::thread thread;
  // Odd while inside a handler; counts up at every entry and exit, so that the monitor tells a
  // handler that went on since its last look from a new one.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> leave{false};
  // Set under the pool's lock as the thread's last step; the monitor then joins it.
  bool done = false;
  // The monitor's last look at `state`, and whether the thread was inside the same handler at the
  // look before.
  uint64_t seen = 0;
  bool stuck = false;
};

struct RunnerPool::LoopState {
  // Declared before the loop: connections still queued there release it as the loop ends.
  std::atomic<size_t> connections{0};
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // Threads inside a handler, and threads not asked to leave.
  std::atomic<size_t> busy{0};
  std::atomic<size_t> runners{0};
  // Guarded by the pool's lock.
  std::list<Runner> threads;
  // Since when the loop has had more threads than it needed, and since when it has held no
  // connection, if it has.
  std::optional<std::chrono::steady_clock::time_point> spare_since;
  std::optional<std::chrono::steady_clock::time_point> empty_since;
};

namespace {
thread_local RunnerPool::Runner* current_runner = nullptr;
}  // namespace

namespace {
RunnerPoolOptions Checked(RunnerPoolOptions options) {
  options.max_loops = std::max<size_t>(options.max_loops, 1);
  options.max_handlers = std::max<size_t>(options.max_handlers, 1);
  if (options.tick <= Duration(0)) options.tick = std::chrono::milliseconds(1);
  return options;
}
}  // namespace

RunnerPool::RunnerPool(RunnerPoolOptions options) : options_(Checked(options)) {
  loops_.reserve(options_.max_loops);
  std::lock_guard lock(mu_);
  AddLoopLocked();
  monitor_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "http-monitor");
    Monitor();
  });
}

RunnerPool::~RunnerPool() { Stop(); }

RunnerPool::Lease& RunnerPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (loop_ != nullptr) loop_->connections.fetch_sub(1, std::memory_order_relaxed);
    loop_ = std::exchange(other.loop_, nullptr);
  }
  return *this;
}

RunnerPool::Lease::~Lease() {
  if (loop_ != nullptr) loop_->connections.fetch_sub(1, std::memory_order_relaxed);
}

boost::asio::io_context& RunnerPool::Lease::Loop() const { return loop_->io; }

RunnerPool::Lease RunnerPool::Lease::Share() const {
  if (loop_ == nullptr) return Lease();
  // Held already: the loop is not retired meanwhile.
  loop_->connections.fetch_add(1, std::memory_order_relaxed);
  return Lease(loop_);
}

void RunnerPool::AddLoopLocked() {
  auto loop = std::make_unique<LoopState>();
  loop->work.emplace(boost::asio::make_work_guard(loop->io));
  StartRunnerLocked(*loop);
  loops_.push_back(std::move(loop));
}

RunnerPool::Lease RunnerPool::LeaseLoop() {
  std::lock_guard lock(mu_);
  LoopState* fewest = loops_.front().get();
  for (auto& loop : loops_) {
    if (loop->connections.load(std::memory_order_relaxed) <
        fewest->connections.load(std::memory_order_relaxed)) {
      fewest = loop.get();
    }
  }
  if (fewest->connections.load(std::memory_order_relaxed) > 0 && !stopping_ &&
      loops_.size() < options_.max_loops) {
    AddLoopLocked();
    fewest = loops_.back().get();
  }
  fewest->connections.fetch_add(1, std::memory_order_relaxed);
  return Lease(fewest);
}

boost::asio::io_context& RunnerPool::FirstLoop() { return loops_.front()->io; }

size_t RunnerPool::Loops() const {
  std::lock_guard lock(mu_);
  return loops_.size();
}

void RunnerPool::StartRunnerLocked(LoopState& loop) {
  auto it = loop.threads.emplace(loop.threads.end());
  it->pool = this;
  it->loop = &loop;
  Runner* runner = &*it;
  try {
    runner->thread = std::thread([this, runner] { Run(runner); });
  } catch (const std::system_error& e) {
    Log(LogLevel::kError, "http", std::string("cannot start a thread: ") + e.what());
    loop.threads.erase(it);
    return;
  }
  loop.runners.fetch_add(1, std::memory_order_relaxed);
  threads_.fetch_add(1, std::memory_order_relaxed);
}

bool RunnerPool::TakeSlot() {
  size_t running = running_.load();
  while (running < options_.max_handlers) {
    if (running_.compare_exchange_weak(running, running + 1)) return true;
  }
  return false;
}

void RunnerPool::MarkBusy() {
  Runner* self = current_runner;
  if (self == nullptr || self->pool != this) return;
  self->loop->busy.fetch_add(1, std::memory_order_relaxed);
  self->state.fetch_add(1, std::memory_order_relaxed);
}

bool RunnerPool::EnterHandler() {
  // Once some wait, newcomers queue behind them.
  if (waiting_.load() > 0 || !TakeSlot()) return false;
  MarkBusy();
  return true;
}

void RunnerPool::ResumeHandler() { MarkBusy(); }

void RunnerPool::LeaveHandler() {
  if (Runner* self = current_runner; self != nullptr && self->pool == this) {
    self->state.fetch_add(1, std::memory_order_relaxed);
    self->loop->busy.fetch_sub(1, std::memory_order_relaxed);
  }
  // The slot is given back before the waiters are looked at, and a waiter is queued before it
  // looks for a slot: one of the two sees the other.
  running_.fetch_sub(1);
  if (waiting_.load() > 0) GrantWaiters();
}

void RunnerPool::AwaitHandler(std::function<void(bool granted)> granted) {
  bool queued = false;
  {
    std::lock_guard lock(wait_mu_);
    if (!refusing_) {
      waiters_.push_back(
          {std::move(granted), std::chrono::steady_clock::now() + options_.max_wait});
      waiting_.fetch_add(1);
      queued = true;
    }
  }
  if (!queued) return granted(false);
  GrantWaiters();
}

void RunnerPool::GrantWaiters(std::chrono::steady_clock::time_point* now) {
  std::vector<std::function<void(bool)>> refused, granted;
  {
    std::lock_guard lock(wait_mu_);
    while (now != nullptr && !waiters_.empty() && waiters_.front().until <= *now) {
      refused.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
      waiting_.fetch_sub(1);
    }
    while (!waiters_.empty() && TakeSlot()) {
      granted.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
      waiting_.fetch_sub(1);
    }
  }
  for (auto& f : refused) f(false);
  for (auto& f : granted) f(true);
}

void RunnerPool::Run(Runner* self) {
  pthread_setname_np(pthread_self(), "http-loop");
  current_runner = self;
  boost::asio::io_context& io = self->loop->io;
  while (!self->leave.load(std::memory_order_relaxed)) {
    // A completion handler that throws must not end the thread: report it and go on.
    try {
      io.run_one_for(kLeaveCheck);
    } catch (const std::exception& e) {
      Log(LogLevel::kError, "http", std::string("I/O handler failed: ") + e.what());
    } catch (...) {
      Log(LogLevel::kError, "http", "I/O handler failed");
    }
    if (io.stopped()) break;
  }
  current_runner = nullptr;
  threads_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  self->done = true;
}

void RunnerPool::Monitor() {
  int quiet_looks = 0;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Looking often costs a wake-up each time: an idle server is looked at less often.
    Duration wait = quiet_looks >= kQuietLooks ? Duration(kQuietTick) : options_.tick;
    cv_.wait_for(lock, wait, [this] { return stopping_; });
    if (stopping_) break;
    auto now = std::chrono::steady_clock::now();
    bool running = false;
    std::vector<std::thread> ended;
    for (auto& loop : loops_) {
      if (loop->busy.load(std::memory_order_relaxed) > 0) running = true;
      size_t live = 0, stuck = 0;
      for (auto it = loop->threads.begin(); it != loop->threads.end();) {
        if (it->done) {
          ended.push_back(std::move(it->thread));
          it = loop->threads.erase(it);
          continue;
        }
        if (!it->leave.load(std::memory_order_relaxed)) {
          ++live;
          uint64_t state = it->state.load(std::memory_order_relaxed);
          it->stuck = (state & 1) != 0 && state == it->seen;
          it->seen = state;
          if (it->stuck) ++stuck;
        }
        ++it;
      }
      if (live <= stuck) {
        // Stuck threads are inside handlers, of which there are at most `max_handlers`.
        loop->spare_since.reset();
        StartRunnerLocked(*loop);
      } else if (live > stuck + 1) {
        if (!loop->spare_since) loop->spare_since = now;
        if (now - *loop->spare_since >= options_.spare_timeout) {
          loop->spare_since.reset();
          RetireOneLocked(*loop);
        }
      } else {
        loop->spare_since.reset();
      }
    }
    quiet_looks = running ? 0 : std::min(quiet_looks + 1, kQuietLooks);
    std::vector<std::unique_ptr<LoopState>> retired;
    RetireIdleLoopsLocked(now, retired);
    bool waiting = waiting_.load() > 0;
    if (!ended.empty() || waiting || !retired.empty()) {
      lock.unlock();
      for (auto& t : ended) t.join();
      // Their threads leave at once: no connection holds them in a handler.
      for (auto& loop : retired) {
        for (auto& r : loop->threads) {
          if (r.thread.joinable()) r.thread.join();
        }
        loop.reset();
      }
      if (waiting) GrantWaiters(&now);
      lock.lock();
    }
  }
}

void RunnerPool::RetireIdleLoopsLocked(std::chrono::steady_clock::time_point now,
                                       std::vector<std::unique_ptr<LoopState>>& retired) {
  for (auto it = loops_.begin() + 1; it != loops_.end();) {
    LoopState& loop = **it;
    // A lease is only taken under the lock, or from a lease held: none comes once it is empty.
    if (loop.connections.load(std::memory_order_relaxed) > 0) {
      loop.empty_since.reset();
    } else if (!loop.empty_since) {
      loop.empty_since = now;
    } else if (now - *loop.empty_since >= options_.spare_timeout && !stopping_) {
      for (auto& r : loop.threads) r.leave.store(true, std::memory_order_relaxed);
      loop.work.reset();
      loop.io.stop();
      retired.push_back(std::move(*it));
      it = loops_.erase(it);
      continue;
    }
    ++it;
  }
}

void RunnerPool::RetireOneLocked(LoopState& loop) {
  // One outside a handler leaves at once; one in a short handler, after it.
  Runner* spare = nullptr;
  for (auto& r : loop.threads) {
    if (r.done || r.leave.load(std::memory_order_relaxed) || r.stuck) continue;
    if ((r.seen & 1) == 0) {
      spare = &r;
      break;
    }
    if (spare == nullptr) spare = &r;
  }
  if (spare == nullptr) return;
  spare->leave.store(true, std::memory_order_relaxed);
  loop.runners.fetch_sub(1, std::memory_order_relaxed);
}

void RunnerPool::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !monitor_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  std::deque<Waiter> refused;
  {
    std::lock_guard lock(wait_mu_);
    refusing_ = true;
    refused.swap(waiters_);
    waiting_.store(0);
  }
  for (auto& w : refused) w.granted(false);
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  // With the monitor gone, the lists change no more; a thread marks itself done under the lock
  // as its last step, so it is joined without holding it.
  for (auto& loop : loops_) {
    for (auto& r : loop->threads) {
      if (r.thread.joinable()) r.thread.join();
    }
    std::lock_guard lock(mu_);
    loop->threads.clear();
  }
}

size_t RunnerPool::Threads() const { return threads_.load(std::memory_order_relaxed); }

size_t RunnerPool::Running() const { return running_.load(); }

size_t RunnerPool::Waiting() const { return waiting_.load(); }

}  // namespace veyra::http
