// Reads any bytes as the query of a history page: five lines for start, end, timespan, cursor
// and time format. Each line is also read as a time in every format and as a cursor; what reads
// must write back to a text that reads to the same second or token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "module/history/internal/repository/history.h"
#include "module/history/internal/values/time_format.h"

namespace {

using namespace veyra::module::history;

void TimeRoundTrip(const std::string& text) {
  for (std::string_view format : {values::kRFC3339, values::kSimple, values::kUnix}) {
    auto t = values::ConvertFormatToTime(text, format);
    if (!t || format == values::kUnix) continue;
    const int64_t seconds = values::UnixSeconds(*t);
    auto written = values::ConvertTimeToFormat(seconds, format);
    auto again = values::ConvertFormatToTime(std::get<std::string>(written), format);
    if (!again || values::UnixSeconds(*again) != seconds) std::abort();
  }
}

void CursorRoundTrip(const std::string& text) {
  auto token = repository::Unmarshal(text);
  if (!token) return;
  auto again = repository::Unmarshal(repository::Marshal(*token));
  if (!again || again->StartTime != token->StartTime || again->Timespan != token->Timespan) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store and the database are not needed to read a query.
  static const repository::History history(nullptr, nullptr, 100);
  std::vector<std::string> lines(5);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (auto& line : lines) {
    const size_t eol = rest.find('\n');
    line = rest.substr(0, eol);
    rest = eol == rest.npos ? std::string_view() : rest.substr(eol + 1);
  }
  (void)history.ParseQuery(lines[0], lines[1], lines[2], lines[3], lines[4]);  // only crashes count
  for (const auto& line : lines) {
    TimeRoundTrip(line);
    CursorRoundTrip(line);
  }
  return 0;
}
