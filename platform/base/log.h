// Where the platform layers report what they cannot return to a caller (a handler that threw, a
// thread that could not start). The process installs its logger here at start; until then, and
// after `SetLogSink(nullptr)`, lines go to standard error as "component: message".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veyra {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// Receives the level, the reporting component ("http") and the message.
using LogSink =
    std::function<void(LogLevel level, std::string_view component, std::string_view message)>;

// Replaces the sink for every thread; null restores the default.
void SetLogSink(LogSink sink);

void Log(LogLevel level, std::string_view component, std::string_view message);

// Lets the lines of one kind through at most once per interval: for lines that clients without a
// login can cause at any rate. The site that logs the kind keeps one, so kinds never share a
// budget. Thread-safe.
class LogGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` reads the time (unset: the steady clock).
  explicit LogGate(std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                   Clock now = nullptr)
      : interval_(interval), now_(std::move(now)) {}
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // When the line may be written: how many of its cause were held back since the last one;
  // otherwise nothing (the line is counted). The interval and the count are kept for each `cause`
  // (an error's text, say): each cause is written once at once, then once per interval while it
  // lasts (the last 16 causes are remembered).
  std::optional<uint64_t> Pass(std::string_view cause = {});

 private:
  const std::chrono::steady_clock::duration interval_;
  const Clock now_;
  std::mutex mu_;
  // Each cause seen: when its next line may pass, and how many of it were held back.
  struct Cause {
    std::string text;
    std::chrono::steady_clock::time_point next;
    uint64_t held = 0;
  };
  std::vector<Cause> causes_;
};

// `Log` through `gate`; a line let through after others were held back says how many.
void Log(LogGate& gate, LogLevel level, std::string_view component, std::string_view message);

}  // namespace veyra
