// The end of the process: the root context, termination signals, tear-downs and the exit code.
//
// One `Life` per process. The termination signals are blocked from the program's first
// instruction on (`BlockTerminationSignals`, run by the process entry before any initializer of
// the program or its libraries; before it the system's loader maps the libraries, and a signal
// then takes its default action), so that every thread inherits the blocked signals and only the
// signal thread sees them; a signal that comes before `Start` waits for it and ends the start at
// its next step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/boot/logger/logger.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::boot {

using TearDown = std::function<void()>;

// Blocks SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT in the calling thread (and so in the
// threads it makes). Safe before any initializer has run.
void BlockTerminationSignals();

class Life {
 public:
  Life() = default;
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;

  // Logs "initializing", creates the root context and starts intercepting SIGINT, SIGTERM,
  // SIGHUP, SIGQUIT and SIGABRT. The first signal ends the root context; from then on signals
  // take their default action.
  Life& Start(const Logger& logger);

  // The root context from which every context of the process derives.
  const Context& Root() const { return root_; }

  // The ordered stop of what start-up has made so far. A signal during start-up ends the start
  // at its next step (EndIf or Block), which runs this stop on the main thread before the end, so
  // that a stop at any moment ends like a stop after start-up. Set before the first part that
  // must be stopped is made; the stop itself looks at what exists when it runs.
  void SetStartupStop(TearDown stop);

  // Returns when `err` is empty and no signal came; otherwise ends the process. After a signal
  // (whatever the step's outcome) or for a cancelled context: the start-up stop, exit code 0
  // without a log line; any other error: "critical error. stopping.", the start-up stop, exit
  // code 13.
  void EndIf(const std::optional<Error>& err, std::string_view reason);
  void EndIf(const Status& status, std::string_view reason);

  // Hands over the tear-downs, logs "started" and waits until the process ends. When a signal
  // came before, the tear-downs run here at once.
  [[noreturn]] void Block(std::vector<TearDown> tear_downs);

  // From any thread, at any time after `Start`: logs "critical error. stopping." and stops the
  // process in order, as a signal does, with exit code 13. Nothing when a stop is under way.
  void Abort(const Error& err, std::string_view reason);

 private:
  void Cancel();
  void ListenToKills();
  void SignalLoop();
  [[noreturn]] void Wait();
  void Add();
  void TakeOne();

  Logger logger_;
  Context root_ = Context::Background();
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  int blocker_ = 0;
  std::optional<std::vector<TearDown>> tear_downs_;
  TearDown startup_stop_;
  int exit_code_ = 0;

  // Set by Wait: the signal thread ends, and Wait joins every thread before the process ends.
  std::atomic<bool> ending_{false};
  std::thread signal_thread_;
  std::thread watcher_;
  std::vector<std::thread> running_;
};

}  // namespace veyra::boot
