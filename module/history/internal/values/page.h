// One page of a property's history, its samples and its JSON form.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/history/internal/values/time_format.h"
#include "platform/base/error.h"

namespace veyra::module::history::values {

// One sample: the time of the value in Unix milliseconds and the value, if any.
struct HistoricalValue {
  int64_t MeasureTS = 0;
  std::optional<google::protobuf::Value> Value;

  bool operator==(const HistoricalValue&) const;
};

// The time window of one page, both ends included.
struct Query {
  std::string Cursor;  // the token the window was taken from; never written
  Time Start{};
  Time End{};
};

// The tokens of the neighbouring windows; an empty one is left out.
struct Cursor {
  std::string After;
  std::string Before;
};

struct PropertyHistory {
  std::string Format;  // the time format of the page's times
  uint64_t ThingId = 0;
  values::Query Query;
  std::optional<values::Cursor> Cursor;
  int64_t Amount = 0;
  std::vector<HistoricalValue> Items;
};

// The page as the route answers it: members in alphabetical order at every level, indented by
// two blanks, a line feed at the end, '<', '>' and '&' escaped. A value without a kind has no
// JSON form: utils::kErrValueWithoutKind, and nothing is written.
Result<std::string> Encode(const PropertyHistory& page);

// {"error": text}, written like a page.
std::string EncodeError(const std::string& text);

}  // namespace veyra::module::history::values
