/*
 * Runs one child process and lets several threads follow its life. A reader thread drains standard
 * error into a buffer while another thread sits in Wait. Wait publishes the end in two ways:
 * through mu_ and cv_ for callers blocked in WaitEnded, and through ended_fd_ for Forward, which
 * sleeps in poll and cannot watch a condition variable. Error relies on both, as it waits for the
 * recorded end and then joins the reader before touching the buffer.
 */
#include "module/workflow/internal/engine/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace veyra::module::workflow::engine {

using boot::F;

Process::Process(boot::Logger logger, boot::Logger root, process::Launch launch)
    : logger_(std::move(logger)),
      root_(std::move(root)),
      launch_(std::move(launch)),
      ended_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Process::~Process() {
  // The reader uses this object and its buffer, so it must finish first; it does so when the pipe
  // ends, or kDrainBound after Wait has recorded the end.
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

Result<pid_t> Process::Start() {
  auto child = process::Start(launch_);
  if (!child) return Fail(child.error());
  pid_ = child->pid;
  stdout_ = std::move(child->out);
  stderr_ = std::make_unique<LogBuffer>(kStderrSize);
  stderr_reader_ = std::thread([this, fd = std::move(child->err)] { Forward(fd, *stderr_); });
  std::lock_guard lock(mu_);
  // Set last and under the lock, so that a thread which sees it true also finds the buffer and the
  // reader in place.
  started_ = true;
  return pid_;
}

process::Fd Process::TakeStdout() { return std::move(stdout_); }

bool Process::IsRunning() const {
  std::lock_guard lock(mu_);
  return started_ && !ended_;
}

Status Process::Stop() {
  auto st = process::Kill(pid_, true);
  if (!st) {
    logger_.Error("unable to stop node process", {F("pid", pid_), F("error", st.error())});
  } else {
    logger_.Debug("stopped node process", {F("pid", pid_)});
  }
  return st;
}

Status Process::Wait() {
  auto exit = process::Wait(pid_, true);
  {
    std::lock_guard lock(mu_);
    // Recorded even when the wait itself failed, or WaitEnded without a deadline would block
    // forever.
    ended_ = true;
    // The runtime aborts when it runs out of memory; the sandbox passes that on as 128 + 6.
    aborted_ = exit && ((!exit->exited && exit->signal == SIGABRT) ||
                        (exit->exited && exit->code == 128 + SIGABRT));
  }
  cv_.notify_all();
  if (ended_fd_.Valid()) {
    // Nothing reads the counter back, so the descriptor stays readable for each Forward, including
    // one that starts later.
    uint64_t one = 1;
    (void)!::write(ended_fd_.Get(), &one, sizeof one);
  }
  if (!exit) {
    logger_.Error("node process unexpected error", {F("pid", pid_), F("error", exit.error())});
    return Fail(exit.error());
  }
  if (exit->exited && exit->code == 0) {
    root_.Info("node process ended", {F("pid", pid_)});
    return Ok();
  }
  if (exit->exited && exit->code == 1) {
    logger_.Debug("node process died", {F("pid", pid_)});
    return Fail("exit status 1");
  }
  std::string text = exit->exited ? "exit status " + std::to_string(exit->code)
                                  : std::string("signal: ") + strsignal(exit->signal);
  logger_.Debug("node process failed", {F("pid", pid_), F("error", text)});
  return Fail(text);
}

bool Process::WaitEnded(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(mu_);
  if (!deadline) {
    cv_.wait(lock, [this] { return ended_; });
    return true;
  }
  return cv_.wait_until(lock, *deadline, [this] { return ended_; });
}

size_t Process::Error(LogBuffer& out) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return 0;
  }
  WaitEnded(std::nullopt);
  // After the join nothing writes to the buffer any more, so it can be copied and replaced.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  std::string text = stderr_->Copy();
  if (text.empty()) return 0;
  stderr_ = std::make_unique<LogBuffer>(0);
  size_t n = out.Write("\r\n") + out.Write(text);
  std::lock_guard lock(mu_);
  stderr_text_ = std::move(text);
  return n;
}

void Process::Forward(const process::Fd& pipe, LogBuffer& out) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  char chunk[64 * 1024];
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{pipe.Get(), POLLIN, 0}, {ended_fd_.Get(), POLLIN, 0}};
    // Once the deadline is set, the end descriptor, which is still readable, is left out of the
    // set; otherwise poll would return at once and the loop would spin until the deadline.
    int rc = ::poll(fds, deadline || !ended_fd_.Valid() ? 1 : 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (!deadline && (fds[1].revents & POLLIN)) {
      deadline = std::chrono::steady_clock::now() + kDrainBound;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = pipe.Read(chunk, sizeof chunk);
    if (n <= 0) return;
    out.Write(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

bool Process::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

std::string Process::StderrTail(size_t n) const {
  std::lock_guard lock(mu_);
  // With 10 bytes held and an n of 4, the copy starts at offset 6.
  return stderr_text_.size() > n ? stderr_text_.substr(stderr_text_.size() - n) : stderr_text_;
}

}  // namespace veyra::module::workflow::engine
