#include "platform/base/worker_pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/log.h"

namespace veyra {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  if (ended_ == 0) return;
  ended_ = 0;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  Worker* woken = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue) return false;
    ReapLocked(ended);
    if (!idle_.empty()) {
      woken = idle_.back();
      idle_.pop_back();
      woken->task = std::move(task);
    } else if (live_ < options_.max_threads) {
      ++live_;
      auto it = workers_.emplace(workers_.end());
      it->task = std::move(task);
      Worker* w = &*it;
      it->thread = std::thread([this, w] { Run(w); });
    } else {
      queue_.push_back(std::move(task));
    }
  }
  // A worker taken off the idle list waits for this release before it ends.
  if (woken != nullptr) woken->wake.release();
  for (auto& t : ended) t.join();
  return true;
}

void WorkerPool::Run(Worker* self) {
  std::unique_lock lock(mu_);
  while (true) {
    std::function<void()> task = std::exchange(self->task, nullptr);
    if (!task && !queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (task) {
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        Log(LogLevel::kError, "worker", std::string("task failed: ") + e.what());
      } catch (...) {
        Log(LogLevel::kError, "worker", "task failed");
      }
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(self);
    lock.unlock();
    bool woken = self->wake.try_acquire_for(options_.idle_timeout);
    lock.lock();
    if (woken) continue;
    auto it = std::find(idle_.begin(), idle_.end(), self);
    if (it == idle_.end()) {
      // Taken off the idle list just as the wait ended: the release is on its way.
      lock.unlock();
      self->wake.acquire();
      lock.lock();
      continue;
    }
    idle_.erase(it);
    if (live_ > options_.min_threads) break;
  }
  --live_;
  ++ended_;
  self->done = true;
}

void WorkerPool::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  std::vector<Worker*> waiting;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    waiting.swap(idle_);
  }
  for (Worker* w : waiting) w->wake.release();
  // Once stopping, no thread is added or reaped elsewhere; an entry stays listed until its
  // thread is joined, since the thread marks it done as its last step.
  while (true) {
    std::thread t;
    std::list<Worker>::iterator it;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) break;
      it = workers_.begin();
      t = std::move(it->thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard lock(mu_);
    workers_.erase(it);
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace veyra
