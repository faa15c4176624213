/*
 * Checks how a process ends through `Life`, running each ending in the child of a death test. The
 * child sends its log lines to standard error, starts a static `Life` and brings about the end by
 * a signal, a failed step, a cancelled context or `Abort`. The parent then compares the exit code
 * and matches standard error, where the lines the stops print show their place among the log
 * lines. Where a test sends a signal, it first waits for the state it is about, so that the
 * outcome does not depend on timing.
 */
#include "common/boot/life/life.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "common/boot/logger/testing/log_capture.h"

namespace veyra::boot {
namespace {

using namespace std::chrono_literals;

using testing::LinesToStderr;
using veyra::testing::WaitUntil;

class LifeDeathTest : public ::testing::Test {
 protected:
  // The "threadsafe" style runs the test binary anew for the child instead of only forking, so
  // `Life` makes its threads in a fresh process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LifeDeathTest, SignalRunsAllTearDownsTogetherThenExitsZero) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> started = false;
        LinesToStderr([](std::string_view line) {
          // The root logger writes no name column and this entry has no fields, so the message
          // follows the level's tab and ends the line.
          if (line.ends_with("\tstarted")) started = true;
        });
        static Life life;
        life.Start(NewLogger());
        std::thread killer([] {
          // Sending the signal only after "started" makes this the case of a stop during `Block`;
          // if the line does not come within the wait's limit, no signal is sent.
          if (WaitUntil([] { return started.load(); })) kill(getpid(), SIGTERM);
        });
        killer.detach();
        static std::atomic<int> running = 0;
        auto tear_down = [](const char* name) {
          return [name] {
            // The first to run raises the count to 1 and waits, the second raises it to 2 and
            // releases both. Run one after the other, the first would give up waiting and print
            // "with 1", and the pattern needs "with 2" twice.
            ++running;
            // Each tear-down waits for the other: they only finish when they run together.
            WaitUntil([] { return running >= 2; });
            std::fprintf(stderr, "%s with %d\n", name, running.load());
          };
        };
        life.Block({tear_down("first"), tear_down("second")});
      },
      ::testing::ExitedWithCode(0),
      "started\n(.|\n)*(first|second) with 2\n(.|\n)*(first|second) with 2\n(.|\n)*shut down\\. "
      "the end\\.");
}

TEST_F(LifeDeathTest, FailedStepLogsReasonStopsWhatStartedAndExitsThirteen) {
  EXPECT_EXIT(
      {
        LinesToStderr();
        static Life life;
        life.Start(NewLogger());
        life.SetStartupStop([] { std::fprintf(stderr, "STOP\n"); });
        life.EndIf(std::optional<Error>(), "nothing");  // no error: returns
        life.EndIf(Status(Fail("boom")), "module start");
      },
      ::testing::ExitedWithCode(13),
      "initializing\n.*\terror\tcritical error\\. stopping\\.\t\\{\"during\": \"module start\", "
      "\"error\": \"boom\"\\}\nSTOP\n.*shut down\\. the end\\.\n$");
}

// Exit code 13 must hold on both ways out: through `Block`, and through a step that itself had no
// error.
TEST_F(LifeDeathTest, AbortFromAnotherThreadStopsInOrderWithThirteen) {
  // After the start the tear-downs run; during it the start ends at its next step with its stop.
  for (bool started : {true, false}) {
    EXPECT_EXIT(
        {
          LinesToStderr();
          static Life life;
          life.Start(NewLogger());
          life.SetStartupStop([] { std::fprintf(stderr, "STOP\n"); });
          std::thread([] { life.Abort(Error::New("claim gone"), "database claim"); }).join();
          life.Abort(Error::New("again"), "ignored: a stop is under way");
          if (started) life.Block({[] { std::fprintf(stderr, "STOP\n"); }});
          life.EndIf(std::optional<Error>(), "module start");
        },
        ::testing::ExitedWithCode(13),
        "initializing\n[^\n]*\terror\tcritical error\\. stopping\\.\t\\{\"during\": "
        "\"database claim\", \"error\": \"claim gone\"\\}\n(.|\n)*STOP\n[^\n]*shut down\\. the "
        "end\\.\n$");
  }
}

TEST_F(LifeDeathTest, SignalBeforeTheStartWaitsForItAndEndsTheStart) {
  // The blocked signal stays pending in the child until `Start` takes it up.
  EXPECT_EXIT(
      {
        BlockTerminationSignals();
        kill(getpid(), SIGTERM);  // would end the process, were it not blocked
        LinesToStderr();
        static Life life;
        life.Start(NewLogger());
        life.SetStartupStop([] { std::fprintf(stderr, "STOP\n"); });
        life.Root().WaitFor(5s);
        life.EndIf(std::optional<Error>(), "module start");
        std::fprintf(stderr, "NOT ENDED\n");
      },
      ::testing::ExitedWithCode(0), "initializing\nSTOP\n[^\n]*shut down\\. the end\\.\n$");
}

// Only a child of the root context is cancelled here, with no signal sent, so the exit code 0
// comes from the kind of error given to `EndIf`. The pattern allows no capital U before the last
// line, which rules out "UNEXPECTED".
TEST_F(LifeDeathTest, CancelledStepExitsZeroWithoutErrorLine) {
  EXPECT_EXIT(
      {
        LinesToStderr([](std::string_view line) {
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

// Waiting on the root context lets the signal thread handle SIGINT first, so that `Block` finds
// the signal already there; "started" is still logged before the tear-down runs.
TEST_F(LifeDeathTest, SignalBeforeBlockRunsTheTearDownsThere) {
  EXPECT_EXIT(
      {
        LinesToStderr();
        static Life life;
        life.Start(NewLogger());
        kill(getpid(), SIGINT);
        life.Root().WaitFor(5s);
        life.Block({[] { std::fprintf(stderr, "TEARDOWN\n"); }});
      },
      ::testing::ExitedWithCode(0), "started\n(.|\n)*TEARDOWN\n(.|\n)*shut down\\. the end\\.\n$");
}

TEST_F(LifeDeathTest, SignalDuringStartUpEndsAtTheNextStepWithTheStartUpStop) {
  // Whether the step succeeded or failed with the cancellation: the parts made so far stop, on the
  // calling thread, and the process ends with 0 and no error line.
  for (bool step_failed : {false, true}) {
    // With `step_failed` the first `EndIf` after the wait ends the process; without it the second
    // does, although its error is empty. Reaching "NOT ENDED" would break the match.
    EXPECT_EXIT(
        {
          LinesToStderr();
          static Life life;
          life.Start(NewLogger());
          static const std::thread::id main = std::this_thread::get_id();
          life.SetStartupStop([] {
            std::fprintf(stderr, "STOP %s\n",
                         std::this_thread::get_id() == main ? "main" : "other");
          });
          life.EndIf(std::optional<Error>(), "before");  // no signal yet: returns
          kill(getpid(), SIGTERM);
          life.Root().WaitFor(5s);
          if (step_failed) life.EndIf(life.Root().Err(), "starting server");
          life.EndIf(std::optional<Error>(), "module start");
          std::fprintf(stderr, "NOT ENDED\n");
        },
        ::testing::ExitedWithCode(0), "initializing\nSTOP main\n[^\n]*shut down\\. the end\\.\n$");
  }
}

}  // namespace
}  // namespace veyra::boot
