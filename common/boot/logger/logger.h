// The structured logger: one line per entry on standard output,
//   day.month.year hours:minutes:seconds <TAB> level <TAB> name padded to 15 <TAB> message
//   [<TAB> {"key": value, ...}]
// The root logger has no name column. Writes are serialized; a fatal entry ends the process
// with exit code 1 once written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace veyra::boot {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// A field of an entry: its key and its value, already written as JSON.
struct Field {
  std::string key;
  std::string json;
};

Field F(std::string key, std::string_view value);
Field F(std::string key, const char* value);
Field F(std::string key, const std::string& value);
Field F(std::string key, bool value);
Field F(std::string key, int value);
Field F(std::string key, long value);
Field F(std::string key, long long value);
Field F(std::string key, unsigned value);
Field F(std::string key, unsigned long value);
Field F(std::string key, unsigned long long value);
Field F(std::string key, double value);
Field F(std::string key, Duration value);
Field F(std::string key, const Error& value);
Field F(std::string key, const nlohmann::ordered_json& value);

using Fields = std::vector<Field>;

class Logger {
 public:
  // The root logger (no name).
  Logger() = default;

  // A logger for a component; a name given to a named logger is joined with ".".
  Logger Named(std::string_view name) const;
  const std::string& Name() const { return name_; }

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view message, const Fields& fields = {}) const;

  void Debug(std::string_view message, const Fields& fields = {}) const {
    Log(Level::kDebug, message, fields);
  }
  void Info(std::string_view message, const Fields& fields = {}) const {
    Log(Level::kInfo, message, fields);
  }
  void Warn(std::string_view message, const Fields& fields = {}) const {
    Log(Level::kWarn, message, fields);
  }
  void Error(std::string_view message, const Fields& fields = {}) const {
    Log(Level::kError, message, fields);
  }
  [[noreturn]] void Fatal(std::string_view message, const Fields& fields = {}) const;

 private:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Lets the lines of one kind through at most once per interval: for error lines that requests
// without authentication can cause at any rate. A line held back is counted, and the next line
// let through carries the count as the field "suppressed". Thread-safe; the site that logs the
// kind keeps one (a member next to its logger), so kinds never share a budget.
class RateLimited {
 public:
  explicit RateLimited(Duration interval = std::chrono::seconds(1))
      : gate_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval)) {}
  RateLimited(const RateLimited&) = delete;
  RateLimited& operator=(const RateLimited&) = delete;

  // Whether the line was written. Lines of a `cause` (an error's text) not written within the
  // interval pass at once (LogGate::Pass): each cause is logged once, then counted.
  bool Log(const Logger& logger, Level level, std::string_view message, Fields fields = {},
           std::string_view cause = {});
  bool Error(const Logger& logger, std::string_view message, Fields fields = {},
             std::string_view cause = {}) {
    return Log(logger, Level::kError, message, std::move(fields), cause);
  }

 private:
  LogGate gate_;
};

// The root logger, installed as the process-wide default; the platform layers' log sink
// (platform/base/log.h) writes through it from then on.
Logger NewLogger();
// The process-wide default logger for code without one of its own.
const Logger& DefaultLogger();

// The process-wide level threshold; entries below it are dropped.
void SetLevel(Level level);
Level GetLevel();

// Formats one line (without its line feed) as the logger writes it.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view name, std::string_view message, const Fields& fields);

// Replaces where lines go (standard output by default); for tests. Null restores the default.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace veyra::boot
