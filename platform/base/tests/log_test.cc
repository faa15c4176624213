#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra {
namespace {

using namespace std::chrono_literals;

// One line per interval goes through; the next one let through says how many were held back, and
// the count starts again from there.
TEST(LogGateTest, LetsOneLinePerIntervalThroughAndCountsTheRest) {
  std::chrono::steady_clock::time_point now{1h};
  LogGate gate(1s, [&] { return now; });
  std::vector<std::string> lines;
  SetLogSink(
      [&](LogLevel, std::string_view, std::string_view message) { lines.emplace_back(message); });
  Log(gate, LogLevel::kWarn, "test", "first");
  Log(gate, LogLevel::kWarn, "test", "held");
  now += 999ms;
  Log(gate, LogLevel::kWarn, "test", "held");
  now += 1ms;
  Log(gate, LogLevel::kWarn, "test", "second");
  now += 5s;
  Log(gate, LogLevel::kWarn, "test", "third");
  SetLogSink(nullptr);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"first", "second (and 2 more like it not logged)", "third"}));
}

}  // namespace
}  // namespace veyra
