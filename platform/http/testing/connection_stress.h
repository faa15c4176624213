// A stress of the server's connections: many clients at once keep connections alive, pipeline
// requests, half-close, reset, go idle and call slow handlers, against a server with few handler
// slots and, in turn, with and without time limits. Every answer is checked and every read is
// bounded, so a request the server forgets shows as a failure. The unit tests run it for a few
// seconds; `bench/http_stress` longer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/duration.h"

namespace veyra::http::testing {

struct StressOptions {
  Duration run_for = std::chrono::seconds(2);
  int clients = 16;
  // Handlers at once: few, so that requests also wait for one.
  size_t max_handlers = 4;
  // Time limits of the round that has them (the other has none): long enough for a burst of
  // requests with bodies to be read on a loaded machine, short enough to be seen in a round.
  Duration read_timeout = std::chrono::seconds(2);
  Duration idle_timeout = std::chrono::seconds(1);
};

struct StressResult {
  uint64_t exchanges = 0;  // requests answered as expected
  uint64_t failures = 0;
  std::string first_failure;
  // Connections the server still had open a bound after the clients were done.
  size_t left_open = 0;
};

// Runs two rounds of `run_for` / 2 each, with and without time limits.
StressResult RunConnectionStress(const StressOptions& options);

}  // namespace veyra::http::testing
