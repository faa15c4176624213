// Bounded waits for tests: a condition polled until it holds or a time limit passes, and a latch
// that holds back the tasks waiting on it until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace veyra::testing {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// Polls `done` every millisecond; true when it held within `limit`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kWaitLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds back every task that waits on it until `Release`, or `limit` at the most.
class Latch {
 public:
  explicit Latch(std::chrono::milliseconds limit = kWaitLimit) : limit_(limit) {}
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when released, false when the limit passed first.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit_, [this] { return open_; });
  }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace veyra::testing
