// The one replaceable clock of the server and the time forms built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/duration.h"

namespace veyra::utils {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

// The current time; the system clock unless replaced.
TimePoint Now();
// Replaces the clock (nullptr restores the system clock) and returns the previous one. Meant
// for start-up and tests; safe against concurrent readers.
NowFunc SetNow(NowFunc now);

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t Unix();
// Milliseconds since 1970-01-01 00:00:00 UTC, cut toward zero.
int64_t UnixMilli();
// Now plus `d`, in seconds since 1970.
int64_t UnixPlus(Duration d);

// RFC 3339 in the local time zone: "2006-01-02T15:04:05.999Z07:00" with trailing zeros of the
// fraction removed (no point when it is zero) and "Z" for a zero offset.
std::string UnixMilliToMilliString(int64_t millis);
// The reverse for an RFC 3339 text with an optional fraction of up to nine digits and a
// required zone; 0 for anything that does not parse.
int64_t StringToUnixMilli(std::string_view text);

}  // namespace veyra::utils
