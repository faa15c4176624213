/*
 * Supplies the current Unix time in seconds, from a replacement function when one is set and from
 * the system clock otherwise.
 */
#include "platform/sql/model.h"

#include <chrono>
#include <mutex>

namespace veyra::sql {
namespace {

std::mutex clock_mu;
std::function<int64_t()>& Clock() {
  static std::function<int64_t()> now;
  return now;
}

}  // namespace

int64_t NowUnix() {
  {
    // Held while the replacement runs, so that function must not call NowUnix or SetNowUnix.
    std::lock_guard lock(clock_mu);
    if (Clock()) return Clock()();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetNowUnix(std::function<int64_t()> now) {
  std::lock_guard lock(clock_mu);
  Clock() = std::move(now);
}

}  // namespace veyra::sql
