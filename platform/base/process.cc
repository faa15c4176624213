#include "platform/base/process.h"

#include <unistd.h>

#include <cstdio>

namespace veyra {

void ExitProcess(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace veyra
