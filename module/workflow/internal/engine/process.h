// One run of a script: the "node" child process (in its sandbox), its standard error kept in a
// ring of its own on a thread of its own, and its end as recorded by `Wait`. Its output pipes are
// read until they end, but never longer than kDrainBound after the process has ended: something
// the script left behind may hold them open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/workflow/internal/engine/log_buffer.h"
#include "platform/base/error.h"
#include "platform/process/child.h"

namespace veyra::module::workflow::engine {

// What a run keeps of standard error: its latest bytes, as much as of standard output.
inline constexpr size_t kStderrSize = 1'000'000;
// How long the pipes of an ended process are still read.
inline constexpr std::chrono::milliseconds kDrainBound{1000};

class Process {
 public:
  // The process `launch` describes. `root` logs a clean end; `logger` everything else.
  Process(boot::Logger logger, boot::Logger root, process::Launch launch);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the process and the collection of its standard error; returns its id.
  Result<pid_t> Start();
  // The read end of the standard output pipe, once; invalid before `Start`.
  process::Fd TakeStdout();
  // Started, and its end not yet recorded.
  bool IsRunning() const;
  // Kills the process and everything in its group; does not wait.
  Status Stop();
  // Waits for the end, records it and logs it. Called once, by the run's exit thread.
  Status Wait();
  // Waits until the end is recorded, or until `deadline`; true when it is.
  bool WaitEnded(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // Once the end is recorded and standard error is collected: nothing when it is empty, else a
  // carriage return, a line feed and its text, written to `out` and cleared.
  size_t Error(LogBuffer& out);
  // Copies `pipe` into `out` until it ends, or until kDrainBound after the end of the process.
  void Forward(const process::Fd& pipe, LogBuffer& out) const;
  // Ended by an abort (the runtime's end when it runs out of memory); false before the end.
  bool Aborted() const;
  // The last `n` bytes of standard error; valid once `Error` has run or the reader ended.
  std::string StderrTail(size_t n) const;
  pid_t Pid() const { return pid_; }

 private:
  boot::Logger logger_;
  boot::Logger root_;
  process::Launch launch_;
  pid_t pid_ = -1;
  process::Fd stdout_;
  std::unique_ptr<LogBuffer> stderr_;
  std::thread stderr_reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool started_ = false;
  bool ended_ = false;
  bool aborted_ = false;
  std::string stderr_text_;  // what `Error` took out of the ring
  process::Fd ended_fd_;     // readable once the end is recorded
};

}  // namespace veyra::module::workflow::engine
