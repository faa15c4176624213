/*
 * Runs an operation until it succeeds, its retries run out or its context ends a wait. Until
 * resets the counters, then loops through execution, PreWait, TakeRetry and the wait; TakeRetry
 * moves the count and both wait times forward together.
 */
#include "common/utils/retry.h"

#include <algorithm>

#include "common/utils/clock.h"

namespace veyra::utils {
namespace {

std::optional<Error> WaitOnContext(const veyra::Context& ctx, Duration d) {
  if (ctx.WaitFor(std::chrono::duration_cast<veyra::Context::Clock::duration>(d))) {
    return ctx.Err();
  }
  return std::nullopt;
}

// Twice `d` but at most `cap`, without overflowing for long intervals.
Duration DoubledCapped(Duration d, Duration cap) {
  // Comparing with half the cap comes before doubling: at a cap of 60 s, 32 s is above 30 s and
  // gives 60 s.
  if (d > cap / 2) return cap;
  return std::min(d * 2, cap);
}

}  // namespace

RetryHandler::RetryHandler(uint32_t max_retries, Duration max_interval, Duration initial_interval)
    : max_retries_(max_retries),
      initial_interval_(initial_interval),
      max_interval_(max_interval),
      wait_(WaitOnContext) {
  ResetState();
}

RetryHandler NewRetryHandler(uint32_t max_retries, Duration max_interval,
                             Duration initial_interval) {
  return RetryHandler(max_retries, max_interval, initial_interval);
}

void RetryHandler::ResetState() {
  retries_ = 0;
  wait_time_ = initial_interval_;
  next_wait_time_ = DoubledCapped(initial_interval_, max_interval_);
}

bool RetryHandler::TakeRetry() {
  if (retries_ >= max_retries_) return false;
  ++retries_;
  // The value already doubled is taken, so an initial interval of 1 s makes the first wait 2 s.
  wait_time_ = next_wait_time_;
  next_wait_time_ = DoubledCapped(wait_time_, max_interval_);
  return true;
}

Status RetryHandler::Until(const Retry& retry) {
  ResetState();
  for (;;) {
    const TimePoint began = Now();
    // A missing Execute counts as success.
    Status st = retry.Execute ? retry.Execute(retry.Context) : Status{};
    if (st) return Ok();
    // Resetting before PreWait makes it report 0 retries after a long run.
    if (retry.FreshAfter > Duration(0) && Now() - began >= retry.FreshAfter) ResetState();
    if (retry.PreWait) retry.PreWait(retries_, st.error());
    if (!TakeRetry()) {
      if (retry.PreFail) retry.PreFail(kErrMaxRetries);
      return Fail(kErrMaxRetries);
    }
    if (auto ended = wait_(retry.Context, wait_time_)) return Fail(*ended);
  }
}

}  // namespace veyra::utils
