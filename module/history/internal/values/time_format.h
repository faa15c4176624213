// The three forms in which clients read and write points in time, chosen by name: "rfc3339"
// (2021-10-12T08:13:18Z), "simple" (12.10.2021 08:13:18, UTC) and "unix" (whole seconds).
// Counts of seconds above 10^12 are taken as milliseconds, so either unit may be passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"

namespace veyra::module::history::values {

// A point in time in nanoseconds since 1970 (about the years 1678 to 2262).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::string_view kRFC3339 = "rfc3339";
inline constexpr std::string_view kSimple = "simple";
inline constexpr std::string_view kUnix = "unix";

// Whole seconds since 1970 of `t`, rounded down.
int64_t UnixSeconds(Time t);

// `ts` (seconds, or milliseconds when above 10^12) in `format`: a number for "unix", a text
// for "simple", RFC 3339 in UTC with whole seconds for every other name.
std::variant<int64_t, std::string> ConvertTimeToFormat(int64_t ts, std::string_view format);
// The same as JSON, appended to `out`: the number, or the text in double quotes.
void AppendTimeJson(std::string& out, int64_t ts, std::string_view format);

// Writes times in one format as AppendTimeJson does, many in a row: the date of the civil forms
// is laid out once per day, the unix text of the second after the last one is counted up ahead.
class TimeJson {
 public:
  // The most bytes Write writes.
  static constexpr size_t kMaxSize = 48;
  explicit TimeJson(std::string_view format);
  // Writes the JSON of `ts` at `out`, which has room for kMaxSize bytes; returns its end.
  char* Write(char* out, int64_t ts);

 private:
  enum class Form { kUnix, kRFC3339, kSimple };
  Form form_;
  // The date text of `day_` (days since 1970) and the separator before the time.
  int64_t day_ = std::numeric_limits<int64_t>::min();
  char date_[11] = {};
  // The unix text of `next_` when `size_` is not 0.
  int64_t next_ = 0;
  char text_[20] = {};
  size_t size_ = 0;
};

// The point in time that `text` names in `format`; kErrParsing when it cannot be read, when the
// format is not one of the three, and when the point lies outside the range of Time.
Result<Time> ConvertFormatToTime(std::string_view text, std::string_view format);

// What a client is told about a time it wrote that `format` cannot read.
const Error& FormatError(std::string_view format);

}  // namespace veyra::module::history::values
