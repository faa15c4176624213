/*
 * Passes log lines to a replaceable process-wide sink, or to standard error when none is set, and
 * thins out repeated lines through gates.
 */
#include "platform/base/log.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace veyra {
namespace {

std::mutex& SinkMutex() {
  // Allocated and never freed, so logging still works while static objects are being destroyed.
  static auto* mu = new std::mutex;
  return *mu;
}

// Replaced whole, so that a line being written keeps the sink it started with.
std::shared_ptr<const LogSink>& Current() {
  static auto* sink = new std::shared_ptr<const LogSink>;
  return *sink;
}

// Without a sink, one line per report; the level is not shown.
void WriteStandardError(std::string_view component, std::string_view message) {
  std::string line = std::string(component) + ": " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void SetLogSink(LogSink sink) {
  // An empty function becomes a null pointer, which Log takes as the default output.
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  Current() = std::move(next);
}

void Log(LogLevel level, std::string_view component, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = Current();
  }
  // Called without the lock, so a sink may itself log or replace the sink. Another thread can
  // still be inside the old sink after SetLogSink returns.
  if (sink) return (*sink)(level, component, message);
  WriteStandardError(component, message);
}

std::optional<uint64_t> LogGate::Pass(std::string_view cause) {
  const auto now = now_ ? now_() : std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(causes_.begin(), causes_.end(), [&](const Cause& c) { return c.text == cause; });
  if (it == causes_.end()) {
    // The oldest cause is forgotten, with what it held back.
    constexpr size_t kCauses = 16;
    // New causes are appended, so the front is the one added first, even if it was seen again
    // recently.
    if (causes_.size() >= kCauses) causes_.erase(causes_.begin());
    causes_.push_back(Cause{std::string(cause), now + interval_, 0});
    return 0;
  }
  if (now < it->next) {
    ++it->held;
    return std::nullopt;
  }
  // With a one-second interval, lines at 0, 0.2, 0.5 and 1.1 s give 0, nothing, nothing and 2; the
  // next may pass at 2.1 s.
  it->next = now + interval_;
  return std::exchange(it->held, 0);
}

void Log(LogGate& gate, LogLevel level, std::string_view component, std::string_view message) {
  // No cause is given, so differing messages share one interval.
  auto held = gate.Pass();
  if (!held) return;
  if (*held == 0) return Log(level, component, message);
  Log(level, component,
      std::string(message) + " (and " + std::to_string(*held) + " more like it not logged)");
}

}  // namespace veyra
