// Ending the process.
#pragma once

namespace veyra {

// Flushes the C streams and ends the process at once with `code`, without running static
// destructors, so threads that still run cannot touch destroyed globals.
[[noreturn]] void ExitProcess(int code);

}  // namespace veyra
