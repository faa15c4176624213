// The history repository: turns a request's query parameters into a time window, reads the
// window's samples from the store into a page with the tokens of the neighbouring windows, tells
// a property that does not exist from one without samples, and records value events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "module/history/internal/store/store.h"
#include "module/history/internal/values/page.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::history::repository {

// The length of a window when the request names none.
inline constexpr Duration kDefaultDuration = std::chrono::hours(1);

// A paging token: the start of a window in Unix nanoseconds and its length in nanoseconds.
struct CursorToken {
  int64_t StartTime = 0;
  int64_t Timespan = 0;
};

// {"s":<start>,"t":<span>} as base64url without padding.
std::string Marshal(const CursorToken& token);
// The reverse; members other than "s" and "t" are ignored, a missing one is 0.
Result<CursorToken> Unmarshal(std::string_view text);

class History {
 public:
  // `page_limit`: the most samples one page carries.
  History(std::shared_ptr<store::HistoryDatabase> store,
          std::shared_ptr<database::Connector> database, size_t page_limit);

  // The window of a request. With a cursor its token alone decides (kErrBadCursorFormat);
  // otherwise start, end (rounded down to the second; the format's error) and timespan
  // (kErrBadDurationFormat). A window whose ends or paging tokens fall outside the range of
  // values::Time is refused with the same errors.
  Result<values::Query> ParseQuery(const std::string& start, const std::string& end,
                                   const std::string& timespan, const std::string& cursor,
                                   const std::string& format) const;

  // The page of the window. On a failure of the store the page has no samples and the error
  // comes with it.
  std::pair<values::PropertyHistory, Status> Find(uint64_t thing, const std::string& name,
                                                  const values::Query& query,
                                                  const std::string& format) const;

  // The same page as its JSON (values::Encode) in parts, written by the store without a list
  // of samples; the store's failure, or the encoder's.
  Result<std::unique_ptr<store::PageParts>> FindEncoded(uint64_t thing, const std::string& name,
                                                        const values::Query& query,
                                                        const std::string& format) const;
  // The page of the window without samples.
  values::PropertyHistory EmptyPage(uint64_t thing, const values::Query& query,
                                    const std::string& format) const;

  // True when the thing has the property in the database; false also when the database fails.
  bool Exists(uint64_t thing, const std::string& name) const;

  // The bus handler that records the value of every PropertyUpdated event of a list, the list
  // at once; failures are logged with "error applying event". The history of a deleted thing or
  // property is erased, and so is the one held for a new thing whose id is in `unknown` (ids the
  // database had not given when the history was kept).
  bus::Bus::BatchCallback ApplyFunc(
      boot::Logger logger, std::shared_ptr<const std::set<uint64_t>> unknown = nullptr) const;

 private:
  std::shared_ptr<store::HistoryDatabase> store_;
  std::shared_ptr<database::Connector> database_;
  size_t page_limit_;
};

}  // namespace veyra::module::history::repository
