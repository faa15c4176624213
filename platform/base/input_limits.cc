/*
 * Holds the process-wide nesting limit in an atomic, so it can be read and set from different
 * threads.
 */
#include "platform/base/input_limits.h"

#include <atomic>

namespace veyra {
namespace {

std::atomic<int> g_max_nesting{kDefaultMaxNesting};

}  // namespace

int MaxNesting() { return g_max_nesting.load(std::memory_order_relaxed); }

bool SetMaxNesting(int64_t levels) {
  const bool in_range = levels >= 1 && levels <= kHighestMaxNesting;
  // The range check precedes the cast, so narrowing cannot alter the value.
  g_max_nesting.store(in_range ? static_cast<int>(levels) : kDefaultMaxNesting,
                      std::memory_order_relaxed);
  return in_range;
}

}  // namespace veyra
