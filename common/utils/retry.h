// A bounded retry with doubling waits, for operations that may fail at start or at run time
// (listeners, the database connection).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::utils {

inline const Error kErrMaxRetries = Error::New("max retries reached");
// The name the rest of the server knows the sentinel by.
inline const Error& ErrMaxRetries = kErrMaxRetries;

// One operation to run with retries.
struct Retry {
  // The operation; an error means it failed and may be retried.
  std::function<Status(const veyra::Context&)> Execute = nullptr;
  // Handed to `Execute`; its end also ends the waiting.
  veyra::Context Context = veyra::Context::Background();
  // Before each retry decision: the retries taken so far and the execution's error.
  std::function<void(uint32_t retries, const Error& err)> PreWait = nullptr;
  // Once, with kErrMaxRetries, when the retries are used up.
  std::function<void(const Error& err)> PreFail = nullptr;
  // An execution that ran this long before it failed starts the count anew, its failure taken as
  // the first (by the clock of utils::Now); zero: never.
  Duration FreshAfter{0};
};

// The policy and the state of one run. Not thread-safe: one run at a time; each run starts
// afresh.
class RetryHandler {
 public:
  // Waits for `d` or for the end of `ctx`; returns the context's error when it ended first.
  using WaitFunc = std::function<std::optional<Error>(const veyra::Context& ctx, Duration d)>;

  RetryHandler(uint32_t max_retries, Duration max_interval, Duration initial_interval);

  // Runs the operation until it succeeds, the retries are used up (kErrMaxRetries) or the
  // context ends during a wait (the context's error). The k-th wait is the initial interval
  // times 2^k, at most the maximum wait.
  Status Until(const Retry& retry);

  // Replaces the real wait, so tests can follow the waits without sleeping.
  void SetWaitForTesting(WaitFunc wait) { wait_ = std::move(wait); }

  uint32_t retries() const { return retries_; }
  Duration wait_time() const { return wait_time_; }
  Duration next_wait_time() const { return next_wait_time_; }

 private:
  void ResetState();
  bool TakeRetry();

  uint32_t retries_ = 0;
  uint32_t max_retries_;
  Duration initial_interval_;
  Duration wait_time_{};
  Duration next_wait_time_{};
  Duration max_interval_;
  WaitFunc wait_;
};

RetryHandler NewRetryHandler(uint32_t max_retries, Duration max_interval,
                             Duration initial_interval);

}  // namespace veyra::utils
