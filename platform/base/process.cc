/*
 * Ends the process without cleanup and raises its descriptor limit.
 */
#include "platform/base/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace veyra {

void ExitProcess(int code) {
  std::fflush(nullptr);
  _exit(code);
}

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit is reported; 0 means the limit could not be read.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace veyra
