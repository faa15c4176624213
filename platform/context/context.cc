#include "platform/context/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace veyra {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Written under `mu` (after `err`); read without it by Done and Err, which every SQL statement
  // asks of its context: a lock there made all threads that share a context take turns.
  std::atomic<bool> done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::weak_ptr<State> parent;
  uint64_t parent_callback = 0;
  std::atomic<uint64_t> timer_entry = 0;  // the deadline timer's entry; 0 for none

  void End(const Error& why);
};

namespace {
void RemoveTimerEntry(Context::Clock::time_point at, uint64_t entry);
}

void Context::State::End(const Error& why) {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(mu);
    if (done) return;
    err = why;
    done.store(true, std::memory_order_release);
    run.swap(callbacks);
  }
  cv.notify_all();
  if (uint64_t entry = timer_entry.load(); entry != 0) RemoveTimerEntry(*deadline, entry);
  if (auto p = parent.lock()) {
    std::lock_guard lock(p->mu);
    p->callbacks.erase(parent_callback);
  }
  for (auto& [id, fn] : run) fn();
}

namespace {

// One thread that ends contexts at their deadlines. Started on first use, joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // Returns the entry's id; the thread is woken only when it would otherwise wake later than
  // the entry's deadline. Entries that leave the queue keep the wake-up they set, so that
  // contexts made and ended one after another (one per request) do not wake it each time.
  uint64_t Add(Context::Clock::time_point at, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(at, id), std::move(state));
    if (at < wake_at_) {
      wake_at_ = at;
      cv_.notify_all();
    }
    return id;
  }

  // Drops the entry of a context that ended before its deadline, so the queue holds only
  // contexts that still run.
  void Remove(Context::Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(at, id));
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto now = Context::Clock::now();
      if (now < wake_at_) {
        if (wake_at_ == Context::Clock::time_point::max()) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wake_at_);
        }
        continue;
      }
      if (queue_.empty()) {
        wake_at_ = Context::Clock::time_point::max();
        continue;
      }
      auto first = queue_.begin();
      if (now < first->first.first) {
        wake_at_ = first->first.first;
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      if (!state) continue;
      lock.unlock();
      state->End(kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  using Key = std::pair<Context::Clock::time_point, uint64_t>;
  std::map<Key, std::weak_ptr<Context::State>> queue_;
  // When the thread wakes next: the first deadline it saw, or never.
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::max();
  uint64_t next_id_ = 1;
  std::thread thread_;
};

void RemoveTimerEntry(Context::Clock::time_point at, uint64_t entry) {
  DeadlineTimer::Get().Remove(at, entry);
}

}  // namespace

struct ContextFactory {
  static std::pair<Context, CancelFunc> Child(const Context& parent,
                                              std::optional<Context::Clock::time_point> at) {
    auto state = std::make_shared<Context::State>();
    auto parent_deadline = parent.Deadline();
    if (parent_deadline && (!at || *parent_deadline < *at)) at = parent_deadline;
    state->deadline = at;
    state->parent = parent.state_;
    std::weak_ptr<Context::State> weak = state;
    if (parent.state_ != Root()) {
      std::weak_ptr<Context::State> weak_parent = parent.state_;
      state->parent_callback = parent.OnDone([weak, weak_parent] {
        auto s = weak.lock();
        auto p = weak_parent.lock();
        if (!s) return;
        std::optional<Error> why;
        if (p) {
          std::lock_guard lock(p->mu);
          why = p->err;
        }
        s->End(why.value_or(kErrCanceled));
      });
    }
    if (at) {
      if (*at <= Context::Clock::now()) {
        state->End(kErrDeadlineExceeded);
      } else {
        state->timer_entry = DeadlineTimer::Get().Add(*at, weak);
      }
    }
    return {Context(state), CancelFunc(state)};
  }
  // The root state lives as long as the process, and its handles share no owner count: every
  // thread copies the background context for each statement, and a count written by all of them
  // on one cache line (next to the `done` flag they all read) made them wait on each other.
  static const std::shared_ptr<Context::State>& Root() {
    static auto* state = new Context::State();
    static const std::shared_ptr<Context::State> root(std::shared_ptr<Context::State>(), state);
    return root;
  }
  static Context Background() { return Context(Root()); }
};

Context Context::Background() { return ContextFactory::Background(); }

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!state_->done.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done.load(); });
}

// The deadline is set before the context is handed out and never changes: no lock, so that
// the children of one context (the background one above all) are made side by side.
std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (state_ == ContextFactory::Root()) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return false;
  std::lock_guard lock(state_->mu);
  return state_->callbacks.erase(id) > 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->End(kErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextFactory::Child(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  return ContextFactory::Child(parent, at);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return ContextFactory::Child(parent, Context::Clock::now() + d);
}

}  // namespace veyra
