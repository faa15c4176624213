#include "common/boot/life/life.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace veyra::boot {
namespace {

using namespace std::chrono_literals;

// Lines go to stderr so the death tests can match them; `on_line` sees each one.
void LogToStderr(std::function<void(std::string_view)> on_line = nullptr) {
  SetSinkForTesting([on_line](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    if (on_line) on_line(line);
  });
}

// Waits with a bound until `flag` is set.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

class LifeDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LifeDeathTest, SignalRunsAllTearDownsTogetherThenExitsZero) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> started = false;
        LogToStderr([](std::string_view line) {
          if (line.ends_with("\tstarted")) started = true;
        });
        static Life life;
        life.Start(NewLogger());
        std::thread killer([] {
          if (WaitFor(started)) kill(getpid(), SIGTERM);
        });
        killer.detach();
        static std::atomic<int> running = 0;
        auto tear_down = [](const char* name) {
          return [name] {
            ++running;
            // Each tear-down waits for the other: they only finish when they run together.
            for (int i = 0; i < 500 && running < 2; ++i) std::this_thread::sleep_for(10ms);
            std::fprintf(stderr, "%s with %d\n", name, running.load());
          };
        };
        life.Block({tear_down("first"), tear_down("second")});
      },
      ::testing::ExitedWithCode(0),
      "started\n(.|\n)*(first|second) with 2\n(.|\n)*(first|second) with 2\n(.|\n)*shut down\\. "
      "the end\\.");
}

TEST_F(LifeDeathTest, FailedStepLogsReasonAndExitsThirteen) {
  EXPECT_EXIT(
      {
        LogToStderr();
        static Life life;
        life.Start(NewLogger());
        life.EndIf(std::optional<Error>(), "nothing");  // no error: returns
        life.EndIf(Status(Fail("boom")), "module start");
      },
      ::testing::ExitedWithCode(13),
      "initializing\n.*\terror\tcritical error\\. stopping\\.\t\\{\"during\": \"module start\", "
      "\"error\": \"boom\"\\}\n.*shut down\\. the end\\.");
}

TEST_F(LifeDeathTest, CancelledStepExitsZeroWithoutErrorLine) {
  EXPECT_EXIT(
      {
        LogToStderr([](std::string_view line) {
          if (line.find("critical") != std::string_view::npos) std::fprintf(stderr, "UNEXPECTED\n");
        });
        static Life life;
        life.Start(NewLogger());
        auto child = WithCancel(life.Root());
        child.second();
        life.EndIf(child.first.Err(), "starting server");
      },
      ::testing::ExitedWithCode(0), "^[^U]*shut down\\. the end\\.\n$");
}

TEST_F(LifeDeathTest, SignalBeforeBlockRunsNoTearDown) {
  EXPECT_EXIT(
      {
        LogToStderr();
        static Life life;
        life.Start(NewLogger());
        kill(getpid(), SIGINT);
        life.Root().WaitFor(5s);
        life.Block({[] { std::fprintf(stderr, "TEARDOWN\n"); }});
      },
      ::testing::ExitedWithCode(0), "started\n[^T]*shut down\\. the end\\.\n$");
}

}  // namespace
}  // namespace veyra::boot
