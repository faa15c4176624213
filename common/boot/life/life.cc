#include "common/boot/life/life.h"

#include <pthread.h>
#include <signal.h>

#include "platform/base/process.h"

namespace veyra::boot {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

Life& Life::Start(const Logger& logger) {
  logger_ = logger;
  logger_.Info("initializing");
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  root_ = ctx;
  cancel_ = cancel;
  Add();
  signal_thread_ = std::thread([this] { SignalLoop(); });
  watcher_ = std::thread([this] { ListenToKills(); });
  return *this;
}

void Life::SignalLoop() {
  sigset_t set = TerminationSignals();
  // Looks for the end every 50 ms, so that Wait can join this thread.
  const timespec tick{0, 50'000'000};
  while (!ending_) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;
    if (!root_.Done()) {
      Cancel();
      continue;
    }
    // Interception is off once the root context ended: the signal takes its default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }
}

void Life::Cancel() { cancel_(); }

void Life::Add() {
  std::lock_guard lock(mu_);
  ++blocker_;
}

void Life::TakeOne() {
  std::lock_guard lock(mu_);
  if (--blocker_ == 0) cv_.notify_all();
}

void Life::ListenToKills() {
  root_.Wait();
  Cancel();
  {
    std::lock_guard lock(mu_);
    if (tear_downs_) {
      for (auto& fn : *tear_downs_) {
        ++blocker_;
        running_.emplace_back([this, fn] {
          fn();
          TakeOne();
        });
      }
    }
  }
  TakeOne();
}

void Life::EndIf(const std::optional<Error>& err, std::string_view reason) {
  if (!err) return;
  int code = 0;
  if (!err->Is(kErrCanceled)) {
    logger_.Error("critical error. stopping.", {F("during", reason), F("error", *err)});
    code = 13;
  }
  {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  Cancel();
  Wait();
}

void Life::EndIf(const Status& status, std::string_view reason) {
  if (status) return;
  EndIf(std::optional<Error>(status.error()), reason);
}

void Life::Block(std::vector<TearDown> tear_downs) {
  {
    // A signal that came during start-up has already ended the process's life: nothing that
    // start-up made is torn down, the parts end with their contexts.
    std::lock_guard lock(mu_);
    if (!root_.Done()) tear_downs_ = std::move(tear_downs);
  }
  logger_.Info("started");
  Wait();
}

void Life::Wait() {
  int code;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return blocker_ == 0; });
    code = exit_code_;
  }
  ending_ = true;
  // Every tear-down has returned; its thread is done or about to be.
  for (std::thread* t : {&signal_thread_, &watcher_}) {
    if (t->joinable()) t->join();
  }
  for (auto& t : running_) t.join();
  logger_.Info("shut down. the end.");
  ExitProcess(code);
}

}  // namespace veyra::boot
