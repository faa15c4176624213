// Threads for tasks that may block, apart from the threads that do I/O.
//
// A task may block for a long time (waiting for another service), so the pool grows a thread
// for every task that finds no idle one, up to `max_threads`; threads left idle for
// `idle_timeout` end, down to `min_threads`. Tasks beyond the threads wait in a queue of at most
// `max_queue`; beyond that `Submit` refuses them. Every thread is joined: ended ones by the next
// `Submit`, the rest by `Stop`.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/base/duration.h"

namespace veyra {

struct WorkerPoolOptions {
  size_t min_threads = 2;
  size_t max_threads = 1024;
  size_t max_queue = 4096;
  Duration idle_timeout = std::chrono::seconds(30);
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the pool is stopping or its queue is full; the task is then dropped.
  bool Submit(std::function<void()> task);
  // Runs what is queued, then joins every thread. Later submits are refused.
  void Stop();

  size_t Threads() const;

 private:
  // A task goes straight to the thread that went idle last, which wakes on its own semaphore:
  // the woken thread does not queue behind the others for the pool's lock, and the threads that
  // keep working stay few and warm while the rest time out.
  struct Worker {
    std::thread thread;
    bool done = false;
    std::function<void()> task;
    std::binary_semaphore wake{0};
  };
  void Run(Worker* self);
  void ReapLocked(std::vector<std::thread>& out);

  const WorkerPoolOptions options_;
  std::mutex stop_mu_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  // Waiting threads, the one that went idle last at the back.
  std::vector<Worker*> idle_;
  size_t live_ = 0;
  // Threads that ended and wait to be joined.
  size_t ended_ = 0;
  bool stopping_ = false;
};

}  // namespace veyra
