#include "module/workflow/internal/engine/process.h"

#include <csignal>
#include <cstring>
#include <utility>

namespace veyra::module::workflow::engine {

using boot::F;

Process::Process(boot::Logger logger, boot::Logger root, std::string dir,
                 std::vector<std::string> args, std::optional<std::vector<std::string>> env)
    : logger_(std::move(logger)), root_(std::move(root)) {
  launch_.program = "node";
  launch_.args = {"script.js"};
  launch_.args.insert(launch_.args.end(), args.begin(), args.end());
  launch_.dir = std::move(dir);
  launch_.env = std::move(env);
  launch_.own_group = true;
}

Process::~Process() {
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

Result<pid_t> Process::Start() {
  auto child = process::Start(launch_);
  if (!child) return Fail(child.error());
  pid_ = child->pid;
  stdout_ = std::move(child->out);
  stderr_ = std::make_unique<LogBuffer>(kStderrSize);
  stderr_reader_ = std::thread([this, fd = std::move(child->err)] {
    char buf[64 * 1024];
    for (ssize_t n; (n = fd.Read(buf, sizeof buf)) > 0;) {
      stderr_->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  std::lock_guard lock(mu_);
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
    ended_ = true;
  }
  cv_.notify_all();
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
  if (stderr_reader_.joinable()) stderr_reader_.join();
  std::string text = stderr_->Copy();
  if (text.empty()) return 0;
  stderr_ = std::make_unique<LogBuffer>(0);
  return out.Write("\r\n") + out.Write(text);
}

std::vector<std::string> Process::Args() const {
  std::vector<std::string> out{launch_.program};
  out.insert(out.end(), launch_.args.begin(), launch_.args.end());
  return out;
}

}  // namespace veyra::module::workflow::engine
