// The connection stress of the HTTP server (platform/http/testing/connection_stress.h) for
// longer than the unit tests run it: many clients keep connections alive, pipeline, half-close,
// reset, go idle and call slow handlers, with and without time limits. Prints what it did and
// ends with 1 when any answer was wrong or missing, or a connection stayed open.
//
//   bench_http_stress [seconds (default 60)] [clients (default 64)]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/testing/connection_stress.h"

int main(int argc, char** argv) {
  veyra::http::testing::StressOptions options;
  options.run_for = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
  options.clients = argc > 2 ? std::atoi(argv[2]) : 64;
  auto result = veyra::http::testing::RunConnectionStress(options);
  std::printf("clients %d, %lld s: %llu exchanges, %llu failures, %zu connections left open\n",
              options.clients,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(options.run_for).count()),
              static_cast<unsigned long long>(result.exchanges),
              static_cast<unsigned long long>(result.failures), result.left_open);
  if (result.failures > 0) std::printf("first failure: %s\n", result.first_failure.c_str());
  return result.failures == 0 && result.left_open == 0 ? 0 : 1;
}
