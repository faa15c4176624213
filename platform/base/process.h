// Ending the process.
#pragma once

#include <cstddef>

namespace veyra {

// Flushes the C streams and ends the process at once with `code`, without running static
// destructors, so threads that still run cannot touch destroyed globals.
[[noreturn]] void ExitProcess(int code);

// Raises the process's limit of open descriptors to its hard limit; returns the limit in force.
size_t RaiseDescriptorLimit();

}  // namespace veyra
