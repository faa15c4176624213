/*
 * Draws one random secret per process and can write it to a descriptor named in the environment.
 * The hand-over goes through the same accessor as other callers, so both get one value, whichever
 * runs first.
 */
#include "common/boot/registry/secret.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/utils/random.h"

namespace veyra::boot {
namespace {

std::string Draw() {
  auto secret = utils::RandHex(32);
  if (!secret) {
    std::fputs("cryptographic random source failed\n", stderr);
    std::abort();
  }
  return *secret;
}

}  // namespace

const std::string& InternalSecret() {
  // Concurrent first callers wait here for a single draw.
  static const std::string secret = Draw();
  return secret;
}

void HandOverInternalSecret() {
  const char* text = std::getenv("VEYRA_SECRET_FD");
  if (text == nullptr) return;
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, fd);
  // The standard streams are never the hand-over descriptor.
  if (ec != std::errc() || ptr != end || fd <= 2) return;
  const std::string line = InternalSecret() + "\n";
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = write(fd, line.data() + written, line.size() - written);
    // A failed write ends the loop but not the function: the descriptor is still closed below.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace veyra::boot
