// Ending the process.
#pragma once

#include <cstddef>

namespace veyra {

// Flushes the C streams and ends the process at once with `code`, without running static
// destructors, so threads that still run cannot touch destroyed globals.
[[noreturn]] void ExitProcess(int code);

// Raises the process's limit of open descriptors to its hard limit; returns the limit in force.
size_t RaiseDescriptorLimit();

// Limits the C allocator to a few memory arenas; returns the limit set, or 0 when none was (an
// allocator without arenas, or MALLOC_ARENA_MAX set in the environment, which then rules). Call
// before the first thread starts.
int LimitAllocatorArenas();

}  // namespace veyra
