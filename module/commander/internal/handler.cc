/*
 * Takes commands from callers' threads, runs them on one worker thread and answers each through a
 * promise that several threads may race to complete. Handle puts a command and its promise in the
 * queue; Work takes a group off it, runs it and passes each command's failure to its promise.
 * Timers completes promises whose wait, set by Then, has run out, and holds them weakly so a table
 * entry keeps no promise alive. Locks are taken in the order handler, promise, timers, so Timers
 * must let go of its own lock before it completes a promise.
 */
#include "module/commander/internal/handler.h"

#include <map>
#include <utility>

namespace veyra::module::commander::internal {

using boot::F;

// One thread that fires the time-outs of pending promises.
class Timers {
 public:
  Timers() : thread_([this] { Run(); }) {}
  ~Timers() { Stop(); }

  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  // The key disarms the time-out again; none when the timers have stopped.
  std::optional<Key> Arm(Context::Clock::time_point at, std::weak_ptr<Promise> promise) {
    std::lock_guard lock(mu_);
    if (stopping_) return std::nullopt;
    // The counter keeps keys apart when deadlines are equal: two promises due at t get {t, 0} and
    // {t, 1}.
    Key key{at, next_++};
    pending_.emplace(key, std::move(promise));
    cv_.notify_all();
    return key;
  }

  // Answered callers need no time-out; dropping it keeps the table as small as the waiting.
  void Disarm(const Key& key) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }

  // Fires every pending time-out at once and joins the thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (!stopping_ && pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Context::Clock::now();
      if (!stopping_ && pending_.begin()->first.first > now) {
        // A copy: the entry may be disarmed while this thread waits.
        const auto next = pending_.begin()->first.first;
        // Arm wakes this wait too, so a new entry with an earlier deadline is looked at instead of
        // being slept past.
        cv_.wait_until(lock, next);
        continue;
      }
      // Empty here means stopping, since a running timer with an empty table waits above. While
      // stopping, entries fire regardless of their deadline.
      if (pending_.empty()) return;
      auto promise = pending_.begin()->second.lock();
      pending_.erase(pending_.begin());
      // Done calls back into Disarm, which takes this mutex, so holding it here would deadlock.
      lock.unlock();
      if (promise) promise->Done(nullptr, CodedError(Code::DEADLINE_EXCEEDED, kErrTimedOut.Text()));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Promise>> pending_;
  uint64_t next_ = 0;
  bool stopping_ = false;
  // Last member, so the mutex, the condition and the table exist before the thread starts using
  // them.
  std::thread thread_;
};

void Promise::Done(const ::cmd::Command* command, const std::optional<Error>& failure) {
  Callback callback;
  ::cmd::Response resp;
  std::optional<std::pair<Context::Clock::time_point, uint64_t>> timer;
  {
    std::lock_guard lock(mu_);
    if (complete_) return;
    complete_ = true;
    if (command != nullptr) {
      resp_.set_command_id(command->command_id());
      if (command->has_id()) *resp_.mutable_id() = command->id();
    }
    if (failure) {
      auto code = CodeOf(*failure);
      resp_.set_msg(failure->Text());
      resp_.set_status(code ? *code : Code::UNKNOWN);
    }
    // Moved out and called after the lock is released, so the callback can use this promise
    // without deadlocking.
    callback = std::move(callback_);
    if (callback) resp = resp_;
    timer = timer_;
    cv_.notify_all();
  }
  if (timer && timers_) timers_->Disarm(*timer);
  if (callback) callback(resp);
}

::cmd::Response Promise::Await(Duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return complete_; })) {
    // Done takes the same mutex. If another thread completes the promise in this gap, Done has no
    // effect and that thread's answer is returned.
    lock.unlock();
    Done(nullptr, CodedError(Code::DEADLINE_EXCEEDED, kErrTimedOut.Text()));
    lock.lock();
  }
  return resp_;
}

void Promise::Then(Duration timeout, Callback done) {
  {
    std::unique_lock lock(mu_);
    if (!complete_) {
      callback_ = std::move(done);
      // Armed under mu_, so a completion cannot slip in between storing the callback and storing
      // its key.
      if (timers_) timer_ = timers_->Arm(Context::Clock::now() + timeout, weak_from_this());
      return;
    }
  }
  // Already complete, so the callback runs on the caller's own thread; resp_ no longer changes
  // once complete_ is set.
  done(resp_);
}

Handler::Handler(std::unique_ptr<Executor> executor, boot::Logger logger)
    : executor_(std::move(executor)),
      logger_(std::move(logger)),
      timers_(std::make_shared<Timers>()) {
  worker_ = std::thread([this] { Work(); });
}

Handler::~Handler() { Stop(); }

void Handler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // The worker runs what is queued before it ends: a command taken is stored.
  if (worker_.joinable()) worker_.join();
  // After the worker, so queued commands can still be answered with their results.
  timers_->Stop();
}

std::shared_ptr<Promise> Handler::Handle(const ::cmd::Command& command) {
  std::shared_ptr<Promise> promise(new Promise(timers_));
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kQueueSize && !stopping_) {
      Item item;
      item.request.Command = command;
      item.promise = promise;
      queue_.push_back(std::move(item));
      cv_.notify_all();
      return promise;
    }
    if (stopping_) {
      // No worker and no timer any more: the answer a caller would get after its wait.
      promise->Done(nullptr, CodedError(Code::DEADLINE_EXCEEDED, kErrTimedOut.Text()));
      return promise;
    }
  }
  promise->Done(&command, CodedError(Code::RESOURCE_EXHAUSTED, kErrQueueFull.Text()));
  return promise;
}

void Handler::Work() {
  while (true) {
    std::vector<Item> group;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // While stopping, a queue that still holds commands is drained first: 300 waiting commands
      // run as groups of 128, 128 and 44.
      if (queue_.empty()) return;
      // Whatever arrived while the last group was being stored forms the next one.
      while (!queue_.empty() && group.size() < kGroupSize) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::vector<CommandRequest*> requests;
    requests.reserve(group.size());
    // The pointers stay good because the group is not resized or moved until its promises are
    // done.
    for (auto& item : group) requests.push_back(&item.request);
    std::vector<std::optional<Error>> failures;
    try {
      failures = executor_->RunGroup(requests);
    } catch (const std::exception& ex) {
      logger_.Error("command failed unexpectedly", {F("error", std::string(ex.what()))});
      // The exception does not tell which command caused it, so the whole group gets the same
      // failure.
      failures.assign(group.size(), CodedError(Code::INTERNAL, ex.what()));
    } catch (...) {
      logger_.Error("command failed unexpectedly");
      failures.assign(group.size(), CodedError(Code::INTERNAL, "internal error"));
    }
    // One slot for each command keeps the index below in range; an added slot is empty and counts
    // as success.
    failures.resize(group.size());
    groups_.fetch_add(1, std::memory_order_relaxed);
    grouped_.fetch_add(group.size(), std::memory_order_relaxed);
    for (size_t i = 0; i < group.size(); ++i) {
      // Has no effect on a promise that timed out meanwhile, though its command has run.
      group[i].promise->Done(&group[i].request.Command, failures[i]);
    }
  }
}

}  // namespace veyra::module::commander::internal
