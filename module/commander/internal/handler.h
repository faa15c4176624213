// The commander's queue: callers hand in commands and wait on a promise; one worker runs the
// commands strictly in arrival order, in groups: the commands that arrived while the previous
// group was being stored are stored together (one transaction, one disk sync) and answered once
// their group is durable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/commander/internal/request.h"
#include "platform/base/duration.h"
#include "platform/context/context.h"

namespace veyra::module::commander::internal {

inline const Error kErrQueueFull = Error::New("queue is full. try again later");
inline const Error kErrTimedOut = Error::New("took to long");

// How many commands may wait while one group runs.
inline constexpr size_t kQueueSize = 500;
// How many commands one group takes at most.
inline constexpr size_t kGroupSize = 128;

class Timers;

// The answer to one command, completed once: by the worker, by a full queue, or by the timer.
class Promise : public std::enable_shared_from_this<Promise> {
 public:
  using Callback = std::function<void(const ::cmd::Response&)>;

  // Waits for completion, at most `timeout`, after which the time-out answer is given.
  ::cmd::Response Await(Duration timeout);
  // Calls `done` once with the answer, from the completing thread; arms the time-out.
  void Then(Duration timeout, Callback done);

  // Completes with the command's id and command id (when given) and the failure's code and
  // text; only the first call has an effect.
  void Done(const ::cmd::Command* command, const std::optional<Error>& failure);

 private:
  friend class Handler;
  explicit Promise(std::shared_ptr<Timers> timers) : timers_(std::move(timers)) {}

  std::shared_ptr<Timers> timers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool complete_ = false;
  ::cmd::Response resp_;
  Callback callback_;
  std::optional<std::pair<Context::Clock::time_point, uint64_t>> timer_;
};

class Handler {
 public:
  // Starts the worker, which runs until the handler is stopped or destroyed.
  Handler(std::unique_ptr<Executor> executor, boot::Logger logger);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Queues the command and returns its promise at once.
  std::shared_ptr<Promise> Handle(const ::cmd::Command& command);

  // Takes no more commands, lets the worker run the ones queued, then ends the worker and the
  // timers and joins their threads. Commands handed in afterwards get the time-out answer at
  // once. Safe to call more than once.
  void Stop();

  // Groups run so far and the commands they held.
  std::pair<uint64_t, uint64_t> GroupsRun() const {
    return {groups_.load(std::memory_order_relaxed), grouped_.load(std::memory_order_relaxed)};
  }

 private:
  struct Item {
    CommandRequest request;
    std::shared_ptr<Promise> promise;
  };
  void Work();

  std::unique_ptr<Executor> executor_;
  boot::Logger logger_;
  std::shared_ptr<Timers> timers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::atomic<uint64_t> groups_{0};
  std::atomic<uint64_t> grouped_{0};
  std::thread worker_;
};

}  // namespace veyra::module::commander::internal
