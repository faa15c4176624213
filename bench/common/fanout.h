// What the benchmarks of live values to many clients share: the send time of every value, paced
// writers, latency quantiles, and the threads and memory of a process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace veyra::bench {

// Nanoseconds on the steady clock.
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When each value was sent, by its sequence number.
class Sent {
 public:
  explicit Sent(size_t n) : at_(n) {}
  void Mark(size_t seq) { at_[seq].store(Now(), std::memory_order_release); }
  size_t Size() const { return at_.size(); }
  // 0 for a number that was not sent.
  int64_t At(int64_t seq) const {
    return seq >= 0 && size_t(seq) < at_.size() ? at_[seq].load(std::memory_order_acquire) : 0;
  }

 private:
  std::vector<std::atomic<int64_t>> at_;
};

// Sends `count` values at `rate` a second, spread over the callers of `send` (one per writer),
// each on its own schedule; returns when all went out.
inline void Pace(int count, int rate, const std::vector<std::function<void(int seq)>>& send) {
  std::vector<std::thread> writers;
  const auto start = std::chrono::steady_clock::now();
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL * int64_t(send.size()) / rate);
  for (size_t w = 0; w < send.size(); ++w) {
    writers.emplace_back([&, w] {
      auto next = start + interval * w / send.size();
      for (int seq = int(w); seq < count; seq += int(send.size())) {
        std::this_thread::sleep_until(next);
        send[w](seq);
        next += interval;
      }
    });
  }
  for (auto& t : writers) t.join();
}

// The `q` quantile of sorted nanoseconds, in milliseconds.
inline double QuantileMs(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * double(sorted.size())))] / 1e6;
}

struct ProcessStats {
  long threads = 0;
  long rss_kb = 0;
};

inline ProcessStats StatsOf(pid_t pid) {
  ProcessStats out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> out.threads;
    if (key == "VmRSS:") in >> out.rss_kb;
    in.ignore(1 << 16, '\n');
  }
  return out;
}

// Raises the descriptor limit to the hard one: every client holds a socket here, and another in
// the server.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace veyra::bench
