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

// Writes the same text as Encode piece by piece, for samples that are not held as a list: the
// head with the page's `Amount` (its `Items` are not used), then each sample, then the tail.
// A sample of a plain value goes to the text in one piece.
class PageEncoder {
 public:
  PageEncoder(const PropertyHistory& page, std::string& out);
  // For an encoder that writes a later stretch of the items (or the tail) while others write the
  // rest of the page: the items written before its own, so that its first item continues the
  // list and its tail closes it.
  void ItemsBefore(size_t items) { items_ = items; }
  void Head();
  // One sample of a number, a text, a boolean, or null (also a sample without a value).
  void NumberItem(int64_t measure_ts, double d);
  void TextItem(int64_t measure_ts, std::string_view s);
  void BoolItem(int64_t measure_ts, bool b);
  void NullItem(int64_t measure_ts);
  // Any sample; a value without a kind is utils::kErrValueWithoutKind.
  Status Item(const HistoricalValue& sample);
  void Tail();

 private:
  // The text before and after a sample's value.
  char* BeginItem(char* p, int64_t measure_ts);
  static char* EndItem(char* p);

  const PropertyHistory& page_;
  std::string& out_;
  TimeJson time_;
  size_t items_ = 0;
};

// {"error": text}, written like a page.
std::string EncodeError(const std::string& text);

}  // namespace veyra::module::history::values
