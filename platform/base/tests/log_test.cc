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

// Each cause has its own interval: a new cause is written at once, a repeated one is counted
// until its interval ended, whatever other causes came between.
TEST(LogGateTest, EachCauseIsWrittenOnceAnIntervalAndCountedMeanwhile) {
  std::chrono::steady_clock::time_point now{1h};
  LogGate gate(1min, [&] { return now; });
  std::vector<std::string> passed;
  auto pass = [&](const char* cause) {
    if (auto held = gate.Pass(cause))
      passed.push_back(std::string(cause) + "+" + std::to_string(*held));
  };
  for (int i = 0; i < 100; ++i) pass(i % 2 ? "claim lost" : "connection lost");
  pass("disk full");
  now += 59s;
  pass("claim lost");
  now += 1s;
  pass("claim lost");
  pass("claim lost");
  pass("connection lost");
  EXPECT_EQ(passed, (std::vector<std::string>{"connection lost+0", "claim lost+0", "disk full+0",
                                              "claim lost+50", "connection lost+49"}));
}

}  // namespace
}  // namespace veyra
