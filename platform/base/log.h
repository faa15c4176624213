// Where the platform layers report what they cannot return to a caller (a handler that threw, a
// thread that could not start). The process installs its logger here at start; until then, and
// after `SetLogSink(nullptr)`, lines go to standard error as "component: message".
#pragma once

#include <functional>
#include <string_view>

namespace veyra {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// Receives the level, the reporting component ("http") and the message.
using LogSink =
    std::function<void(LogLevel level, std::string_view component, std::string_view message)>;

// Replaces the sink for every thread; null restores the default.
void SetLogSink(LogSink sink);

void Log(LogLevel level, std::string_view component, std::string_view message);

}  // namespace veyra
