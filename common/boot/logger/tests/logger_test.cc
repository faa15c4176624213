/*
 * Checks the exact text of log lines, the level threshold, the path from the platform layers' log
 * into the logger, and rate limiting. The fixture's capture takes the place of standard output,
 * and `Tail` cuts off the time stamp so that the rest can be compared literally. The fatal entry
 * ends its process and therefore runs in a death test without the fixture.
 */
#include "common/boot/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "platform/base/log.h"

namespace veyra::boot {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public ::testing::Test {
 protected:
  // The level belongs to the process and would otherwise carry over into the next test.
  void TearDown() override { SetLevel(Level::kInfo); }
  testing::LogCapture log_;
};

// The parts of a line after its time stamp.
std::string Tail(const std::string& line) {
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\t)")))
      << line;
  // The stamp's 19 characters and the tab after it make 20.
  return line.substr(20);
}

TEST_F(LoggerTest, LineFormat) {
  Logger root = NewLogger();
  root.Info("started");
  root.Named("http.external").Warn("x");
  root.Named("email.internal").Info("y");
  root.Named("a-name-longer-than-15").Info("z");
  root.Error("critical error. stopping.", {F("during", "module start"), F("error", "boom")});
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Tail(lines[0]), "info\tstarted");
  EXPECT_EQ(Tail(lines[1]), "warn\thttp.external  \tx");
  EXPECT_EQ(Tail(lines[2]), "info\temail.internal \ty");
  EXPECT_EQ(Tail(lines[3]), "info\ta-name-longer-than-15\tz");
  EXPECT_EQ(
      Tail(lines[4]),
      "error\tcritical error. stopping.\t{\"during\": \"module start\", \"error\": \"boom\"}");
}

TEST_F(LoggerTest, LevelThreshold) {
  // This logger is made before the level changes, yet its second debug line appears: the threshold
  // is read at each call.
  Logger log = NewLogger().Named("bus");
  log.Debug("hidden");
  SetLevel(Level::kDebug);
  log.Debug("shown");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Tail(lines[0]), "debug\tbus            \tshown");
}

// What the platform layers report goes through the logger once it is made, named after the
// reporting component.
TEST_F(LoggerTest, PlatformReportsGoThroughTheLogger) {
  NewLogger();
  Log(LogLevel::kError, "http", "handler of GET / failed");
  Log(LogLevel::kWarn, "worker", "task failed");
  SetLogSink(nullptr);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Tail(lines[0]), "error\thttp           \thandler of GET / failed");
  EXPECT_EQ(Tail(lines[1]), "warn\tworker         \ttask failed");
}

TEST_F(LoggerTest, FieldValues) {
  // The values show the forms of the `F` overloads: 1500us becomes the quoted text "1.5ms",
  // numbers and booleans stay bare, and angle brackets are written as Unicode escapes.
  NewLogger().Info(
      "m", {F("status", 200), F("latency", 1500us), F("ok", true), F("x", 0.5), F("html", "<b>")});
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Tail(lines[0]),
            "info\tm\t{\"status\": 200, \"latency\": \"1.5ms\", \"ok\": true, \"x\": 0.5, "
            "\"html\": \"\\u003cb\\u003e\"}");
}

TEST_F(LoggerTest, RateLimitedLinesPassOnceAnIntervalWithTheCountHeldBack) {
  Logger log = NewLogger().Named("authority");
  RateLimited hourly(1h);
  int written = 0;
  // All 100 calls fall within the hour, so the first is written and 99 are held back. The field
  // named "error" is no `cause`, so it opens no way past the limit.
  for (int i = 0; i < 100; ++i) written += hourly.Error(log, "m", {F("error", "mail off")});
  EXPECT_EQ(written, 1);

  RateLimited quick(20ms);
  ASSERT_TRUE(quick.Error(log, "n"));
  int held = 0;
  // Bounds the loop below, which counts refused lines until one passes; that line must carry the
  // same count.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!quick.Error(log, "n") && std::chrono::steady_clock::now() < deadline) ++held;
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Tail(lines[0]), "error\tauthority      \tm\t{\"error\": \"mail off\"}");
  EXPECT_EQ(Tail(lines[1]), "error\tauthority      \tn");
  // If 20ms pass before the second call, nothing was held back and the line has no "suppressed"
  // field.
  EXPECT_EQ(Tail(lines[2]),
            held == 0
                ? std::string("error\tauthority      \tn")
                : "error\tauthority      \tn\t{\"suppressed\": " + std::to_string(held) + "}");
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(
      {
        testing::LinesToStderr();
        NewLogger().Fatal("Error during command line parsing");
      },
      ::testing::ExitedWithCode(1), "fatal\tError during command line parsing");
}

}  // namespace
}  // namespace veyra::boot
