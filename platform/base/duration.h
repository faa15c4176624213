// Time spans in the written form of the configuration and the logs ("1m", "1.5s", "300ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace veyra {

using Duration = std::chrono::nanoseconds;

// "72h3m0.5s", "1.5ms", "0s": the unit form of a duration.
std::string FormatDuration(Duration d);

// An optional sign, then one or more decimal numbers, each with an optional fraction and a unit
// of "ns", "us", "µs", "ms", "s", "m" or "h". "0" alone is zero; a bare number fails.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace veyra
