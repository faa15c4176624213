/*
 * Turns log entries into single tab-separated lines and writes them to standard output, or to a
 * sink set by tests. The `F` overloads write each value as JSON when the field is made, so
 * `FormatLine` only joins finished text. `Logger::Log` checks the level first, formats, and then
 * writes under one mutex. Level, sink and mutex belong to the process, and a `Logger` holds only
 * its name, so copies behave alike.
 */
#include "common/boot/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/process.h"
#include "platform/json/writer.h"

namespace veyra::boot {
namespace {

// Read without a lock on each log call; relaxed order is enough there, since the level guards no
// other data.
std::atomic<int8_t> g_level{static_cast<int8_t>(Level::kInfo)};

// Allocated once and never freed, so that code logging while static objects are destroyed still
// finds a live mutex.
std::mutex& SinkMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Read and replaced only with `SinkMutex` held; an empty function means standard output.
std::function<void(std::string_view)>& Sink() {
  static auto* sink = new std::function<void(std::string_view)>;
  return *sink;
}

// `write` may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with the
// other 6. An interrupted call is repeated; after any other error the rest of the line is dropped.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

// `json` must be valid JSON already, because `FormatLine` copies it unescaped.
Field Raw(std::string key, std::string json) { return Field{std::move(key), std::move(json)}; }

}  // namespace

Field F(std::string key, std::string_view value) { return Raw(std::move(key), json::Quote(value)); }
// Without this overload a string literal would pick the `bool` one, as a pointer converts to
// `bool` by a built-in conversion, which ranks before one to a class. The pointer must not be
// null.
Field F(std::string key, const char* value) { return F(std::move(key), std::string_view(value)); }
Field F(std::string key, const std::string& value) {
  return F(std::move(key), std::string_view(value));
}
Field F(std::string key, bool value) { return Raw(std::move(key), value ? "true" : "false"); }
// The integer types from `int` up have an overload each; an argument without an exact match could
// convert equally well to several, and the call would not compile.
Field F(std::string key, int value) { return Raw(std::move(key), std::to_string(value)); }
Field F(std::string key, long value) { return Raw(std::move(key), std::to_string(value)); }
Field F(std::string key, long long value) { return Raw(std::move(key), std::to_string(value)); }
Field F(std::string key, unsigned value) { return Raw(std::move(key), std::to_string(value)); }
Field F(std::string key, unsigned long value) { return Raw(std::move(key), std::to_string(value)); }
Field F(std::string key, unsigned long long value) {
  return Raw(std::move(key), std::to_string(value));
}
Field F(std::string key, double value) { return Raw(std::move(key), json::FormatNumber(value)); }
Field F(std::string key, Duration value) {
  return Raw(std::move(key), json::Quote(FormatDuration(value)));
}
Field F(std::string key, const veyra::Error& value) {
  return Raw(std::move(key), json::Quote(value.Text()));
}
Field F(std::string key, const nlohmann::ordered_json& value) {
  return Raw(std::move(key), json::Write(value, {.spaced = true}));
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view name, std::string_view message, const Fields& fields) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  // The stamp takes 19 characters and its terminator, in local time.
  std::strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &tm);
  std::string line = stamp;
  line += '\t';
  line += LevelName(level);
  line += '\t';
  if (!name.empty()) {
    line += name;
    // A name of 14 characters gets one space. Longer names stay whole, and the check is needed
    // because 15 minus a larger unsigned size would wrap to a huge count.
    if (name.size() < 15) line.append(15 - name.size(), ' ');
    line += '\t';
  }
  line += message;
  if (!fields.empty()) {
    line += "\t{";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) line += ", ";
      first = false;
      json::AppendQuoted(line, f.key);
      line += ": ";
      line += f.json;
    }
    line += '}';
  }
  return line;
}

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  if (name_.empty()) return Logger(std::string(name));
  return Logger(name_ + "." + std::string(name));
}

bool Logger::Enabled(Level level) const {
  return static_cast<int8_t>(level) >= g_level.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view message, const Fields& fields) const {
  if (!Enabled(level)) return;
  // Formatting happens before the lock is taken, so threads wait for each other only while
  // writing.
  std::string line =
      FormatLine(std::chrono::system_clock::now(), level, name_, message, fields) + "\n";
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    // The sink runs with the mutex held and so must not log itself.
    Sink()(std::string_view(line).substr(0, line.size() - 1));
  } else {
    WriteAll(STDOUT_FILENO, line);
  }
}

void Logger::Fatal(std::string_view message, const Fields& fields) const {
  Log(Level::kFatal, message, fields);
  ExitProcess(1);
}

Logger NewLogger() {
  // The platform layers report through the process's logger, one named logger per component.
  SetLogSink([](LogLevel level, std::string_view component, std::string_view message) {
    // Every platform level other than debug, info and warn becomes an error.
    Level to = level == LogLevel::kDebug  ? Level::kDebug
               : level == LogLevel::kInfo ? Level::kInfo
               : level == LogLevel::kWarn ? Level::kWarn
                                          : Level::kError;
    DefaultLogger().Named(component).Log(to, message);
  });
  return Logger();
}

const Logger& DefaultLogger() {
  static const Logger root;
  return root;
}

void SetLevel(Level level) { g_level.store(static_cast<int8_t>(level)); }

Level GetLevel() { return static_cast<Level>(g_level.load()); }

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  // Taking the lock waits for a line being written, so the former sink is no longer running once
  // this returns and what it refers to may go.
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

bool RateLimited::Log(const Logger& logger, Level level, std::string_view message, Fields fields,
                      std::string_view cause) {
  // Asked before the gate, so that a line below the threshold neither uses up the interval nor
  // counts as held back.
  if (!logger.Enabled(level)) return false;
  auto held = gate_.Pass(cause);
  if (!held) return false;
  // `held` is empty for a line held back; otherwise it is the number held back before this one,
  // and zero adds no field.
  if (*held > 0) fields.push_back(F("suppressed", static_cast<unsigned long long>(*held)));
  logger.Log(level, message, fields);
  return true;
}

}  // namespace veyra::boot
