/*
 * Runs submitted tasks on threads that are added under load and end after idling. `Submit` queues
 * a task, then starts a thread or wakes one; `Run` takes tasks in order and marks its entry done
 * when it ends, and a later `Submit` or `Stop` joins it. The queue, the thread list and the counts
 * are shared under `mu_`, which is released while a task runs or a thread is joined.
 */
#include "platform/http/worker_pool.h"

#include <cstdio>
#include <exception>
#include <vector>

namespace veyra::http {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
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
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue) return false;
    queue_.push_back(std::move(task));
    ReapLocked(ended);
    // `idle_` still counts a woken thread that has not yet retaken the lock, so it is compared
    // with the whole queue: with one idle thread and two tasks queued, 1 < 2 starts another.
    if (idle_ < queue_.size() && live_ < options_.max_threads) {
      ++live_;
      auto it = workers_.emplace(workers_.end());
      // The new thread blocks on `mu_` until this block ends, so `it->thread` is set before the
      // entry can be marked done.
      it->thread = std::thread([this, it] { Run(it); });
    } else {
      cv_.notify_one();
    }
  }
  for (auto& t : ended) t.join();
  return true;
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http worker: task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "http worker: task failed\n");
      }
      // Destroys what the task captured before the lock is retaken, so those destructors do not
      // run under `mu_`.
      task = nullptr;
      lock.lock();
      continue;
    }
    // Reached only with an empty queue, so tasks accepted before `Stop` still run.
    if (stopping_) break;
    ++idle_;
    bool woken =
        cv_.wait_for(lock, options_.idle_timeout, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken && live_ > options_.min_threads) break;
  }
  --live_;
  self->done = true;
}

void WorkerPool::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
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

}  // namespace veyra::http
