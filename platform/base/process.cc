#include "platform/base/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

int LimitAllocatorArenas() {
#if defined(__GLIBC__)
  // glibc gives a thread that meets a locked arena an arena of its own, up to eight per core.
  // With a few hundred threads each arena keeps the chunks freed in it, and the memory the
  // process holds grows well past what it uses; two arenas keep it within a few percent of it,
  // while the per-thread caches still serve most small allocations without a lock.
  constexpr int kArenas = 2;
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  return mallopt(M_ARENA_MAX, kArenas) == 1 ? kArenas : 0;
#else
  return 0;
#endif
}

}  // namespace veyra
