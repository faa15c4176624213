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

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Life& Life::Start(const Logger& logger) {
  logger_ = logger;
  logger_.Info("initializing");
  BlockTerminationSignals();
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

void Life::SetStartupStop(TearDown stop) { startup_stop_ = std::move(stop); }

void Life::EndIf(const std::optional<Error>& err, std::string_view reason) {
  const bool stopping = root_.Done();
  if (!err && !stopping) return;
  if (!stopping && !err->Is(kErrCanceled)) {
    logger_.Error("critical error. stopping.", {F("during", reason), F("error", *err)});
    std::lock_guard lock(mu_);
    exit_code_ = 13;
  }
  // What start-up made so far stops in order, here on the main thread (the signal watcher finds
  // no tear-downs before Block), after a stop as after a failed step; what waits on the root
  // context ends first.
  Cancel();
  if (startup_stop_) startup_stop_();
  Wait();
}

void Life::Abort(const Error& err, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (root_.Done()) return;
    exit_code_ = 13;
  }
  logger_.Error("critical error. stopping.", {F("during", reason), F("error", err)});
  Cancel();
}

void Life::EndIf(const Status& status, std::string_view reason) {
  EndIf(status ? std::optional<Error>() : std::optional<Error>(status.error()), reason);
}

void Life::Block(std::vector<TearDown> tear_downs) {
  bool stopping;
  {
    // The watcher sees either the whole list or, when the signal came first, none: then the
    // tear-downs run here.
    std::lock_guard lock(mu_);
    stopping = root_.Done();
    if (!stopping) tear_downs_ = std::move(tear_downs);
  }
  logger_.Info("started");
  if (stopping) {
    for (auto& fn : tear_downs) fn();
  }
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
