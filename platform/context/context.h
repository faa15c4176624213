// Cancellation contexts: a tree of scopes that end on cancellation or at a deadline.
//
// A context ends once, with `kErrCanceled` or `kErrDeadlineExceeded`; its children end with it.
// Contexts are cheap handles to shared state and safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace veyra {

inline const Error kErrCanceled = Error::New("context canceled");
inline const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root of every tree; never ends.
  static Context Background();

  bool Done() const;
  // Why the context ended; empty while it runs.
  std::optional<Error> Err() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passed; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at once when it already
  // has). The returned id removes the callback with `RemoveOnDone`. On the background context,
  // which never ends, nothing is kept (the id is 0), so that the many callers that pass it share
  // no lock.
  uint64_t OnDone(std::function<void()> fn) const;
  // True when the callback was removed before it ran.
  bool RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Ends a context; later calls do nothing. Copies end the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);

}  // namespace veyra
