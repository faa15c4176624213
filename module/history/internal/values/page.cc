/*
 * Turns a page of samples into its JSON text without building a document tree. Encode drives a
 * PageEncoder in the order the text needs: Head up to the `items` member, Item for each sample,
 * Tail for the list's end and the query. Numbers, booleans and nulls are put together in a buffer
 * on the stack and appended at once, while objects and lists go through the recursive
 * PageWriter::Write. Both classes append to the same string, and items_ decides whether a sample
 * opens the list or follows a comma.
 */
#include "module/history/internal/values/page.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/utils/value.h"
#include "platform/json/writer.h"

namespace veyra::module::history::values {
namespace {

using google::protobuf::Value;

// The page is written straight into its text, as the project's writer lays out a document
// indented by two blanks: one page may hold a million samples, and a document tree of them
// would cost more than the samples themselves.
class PageWriter {
 public:
  explicit PageWriter(std::string& out) : out_(out) {}

  void Newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  // `"name": ` on a line of its own, after a comma unless it is the first member.
  void Member(const char* name, bool first, int depth) {
    if (!first) out_ += ',';
    Newline(depth);
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  void Text(std::string_view s) { json::AppendQuoted(out_, s); }
  void Number(double d) {
    // JSON has no number for NaN or the infinities, so these go out as strings.
    if (std::isnan(d)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
      json::AppendNumber(out_, d);
    }
  }
  void Time(int64_t ts, const std::string& format) { AppendTimeJson(out_, ts, format); }

  // The value in the JSON mapping of its kind, members sorted by name.
  Status Write(const Value& v, int depth) {
    // `depth` is that of the line the value starts on: children go one deeper and the closing
    // bracket returns to it. A failure deep inside leaves the text begun so far in out_.
    switch (v.kind_case()) {
      case Value::kNullValue:
        out_ += "null";
        return Ok();
      case Value::kNumberValue:
        Number(v.number_value());
        return Ok();
      case Value::kStringValue:
        Text(v.string_value());
        return Ok();
      case Value::kBoolValue:
        out_ += v.bool_value() ? "true" : "false";
        return Ok();
      case Value::kStructValue: {
        const auto& fields = v.struct_value().fields();
        if (fields.empty()) {
          out_ += "{}";
          return Ok();
        }
        // A protobuf map has no fixed order, so its keys are sorted by bytes, "B" before "a". The
        // pointers stay good because the map is not changed meanwhile.
        std::vector<const std::string*> keys;
        keys.reserve(fields.size());
        for (const auto& entry : fields) keys.push_back(&entry.first);
        std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
        out_ += '{';
        for (size_t i = 0; i < keys.size(); ++i) {
          if (i > 0) out_ += ',';
          Newline(depth + 1);
          Text(*keys[i]);
          out_ += ": ";
          VEYRA_TRY(Write(fields.at(*keys[i]), depth + 1));
        }
        Newline(depth);
        out_ += '}';
        return Ok();
      }
      case Value::kListValue: {
        const auto& values = v.list_value().values();
        if (values.empty()) {
          out_ += "[]";
          return Ok();
        }
        out_ += '[';
        for (int i = 0; i < values.size(); ++i) {
          if (i > 0) out_ += ',';
          Newline(depth + 1);
          VEYRA_TRY(Write(values[i], depth + 1));
        }
        Newline(depth);
        out_ += ']';
        return Ok();
      }
      case Value::KIND_NOT_SET:
        break;
    }
    return Fail(utils::kErrValueWithoutKind);
  }

 private:
  std::string& out_;
};

}  // namespace

bool HistoricalValue::operator==(const HistoricalValue& other) const {
  if (MeasureTS != other.MeasureTS || Value.has_value() != other.Value.has_value()) return false;
  // Both sides agree on having a value by now, so a missing one here means both are missing.
  return !Value || google::protobuf::util::MessageDifferencer::Equals(*Value, *other.Value);
}

// Keeps references to `page` and `out`; both must outlive the encoder.
PageEncoder::PageEncoder(const PropertyHistory& page, std::string& out)
    : page_(page), out_(out), time_(page.Format) {}

void PageEncoder::Head() {
  PageWriter w(out_);
  out_ += '{';
  w.Member("amount", true, 1);
  out_ += std::to_string(page_.Amount);
  w.Member("cursor", false, 1);
  if (!page_.Cursor) {
    out_ += "null";
  } else {
    out_ += '{';
    bool first = true;
    // With both tokens empty `first` stays true and the cursor is written as {}.
    for (const auto& [name, token] :
         {std::pair{"after", &page_.Cursor->After}, std::pair{"before", &page_.Cursor->Before}}) {
      if (token->empty()) continue;
      w.Member(name, first, 2);
      w.Text(*token);
      first = false;
    }
    if (!first) w.Newline(1);
    out_ += '}';
  }
  w.Member("id", false, 1);
  out_ += std::to_string(page_.ThingId);
  // The head ends right after this name; the bracket comes from the first item, or from Tail when
  // there is none.
  w.Member("items", false, 1);
}

// An item is laid out as the writer would lay it out member by member:
//   [ or ,
//       {
//         "measure_time": <time>,
//         "value": <value>
//       }
namespace {

constexpr std::string_view kItemOpen = "\n    {\n      \"measure_time\": ";
constexpr std::string_view kItemValue = ",\n      \"value\": ";
constexpr std::string_view kItemClose = "\n    }";
// The most bytes of a sample besides its value.
constexpr size_t kItemFrame =
    1 + kItemOpen.size() + TimeJson::kMaxSize + kItemValue.size() + kItemClose.size();

// Copies without a terminator or a check of the room: the caller's buffer must be large enough.
// The pointer returned is where the next piece goes.
char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

// items_ counts over the whole page, not just this encoder's share: after ItemsBefore(1000) the
// first item written here starts with a comma instead of a bracket.
char* PageEncoder::BeginItem(char* p, int64_t measure_ts) {
  *p++ = items_++ == 0 ? '[' : ',';
  p = Put(p, kItemOpen);
  p = time_.Write(p, measure_ts);
  return Put(p, kItemValue);
}

char* PageEncoder::EndItem(char* p) { return Put(p, kItemClose); }

void PageEncoder::NumberItem(int64_t measure_ts, double d) {
  char text[kItemFrame + json::kMaxNumberSize + 2];
  char* p = BeginItem(text, measure_ts);
  if (std::isnan(d)) {
    p = Put(p, "\"NaN\"");
  } else if (std::isinf(d)) {
    p = Put(p, d > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    p = json::WriteNumber(p, d);
  }
  out_.append(text, EndItem(p));
}

// A text has no upper length, so only the part before it goes through the buffer.
void PageEncoder::TextItem(int64_t measure_ts, std::string_view s) {
  char text[kItemFrame];
  out_.append(text, BeginItem(text, measure_ts));
  json::AppendQuoted(out_, s);
  out_ += kItemClose;
}

// The 5 bytes more are for `false`, the longer of the two words.
void PageEncoder::BoolItem(int64_t measure_ts, bool b) {
  char text[kItemFrame + 5];
  out_.append(text, EndItem(Put(BeginItem(text, measure_ts), b ? "true" : "false")));
}

void PageEncoder::NullItem(int64_t measure_ts) {
  char text[kItemFrame + 4];
  out_.append(text, EndItem(Put(BeginItem(text, measure_ts), "null")));
}

Status PageEncoder::Item(const HistoricalValue& sample) {
  if (!sample.Value) {
    NullItem(sample.MeasureTS);
    return Ok();
  }
  const Value& v = *sample.Value;
  switch (v.kind_case()) {
    case Value::kNullValue:
      NullItem(sample.MeasureTS);
      return Ok();
    case Value::kNumberValue:
      NumberItem(sample.MeasureTS, v.number_value());
      return Ok();
    case Value::kStringValue:
      TextItem(sample.MeasureTS, v.string_value());
      return Ok();
    case Value::kBoolValue:
      BoolItem(sample.MeasureTS, v.bool_value());
      return Ok();
    default:
      break;
  }
  char text[kItemFrame];
  out_.append(text, BeginItem(text, sample.MeasureTS));
  // Depth 3 stands for the 6 blanks before the `value` member. On failure the item's beginning is
  // already in out_, so the caller has to drop the text, as Encode does.
  VEYRA_TRY(PageWriter(out_).Write(v, 3));
  out_ += kItemClose;
  return Ok();
}

void PageEncoder::Tail() {
  PageWriter w(out_);
  // items_ includes those announced by ItemsBefore, so an encoder that writes only the tail closes
  // the list instead of writing an empty one.
  if (items_ == 0) {
    out_ += "[]";
  } else {
    w.Newline(1);
    out_ += ']';
  }
  w.Member("query", false, 1);
  out_ += '{';
  w.Member("end", true, 2);
  w.Time(UnixSeconds(page_.Query.End), page_.Format);
  w.Member("start", false, 2);
  w.Time(UnixSeconds(page_.Query.Start), page_.Format);
  w.Newline(1);
  out_ += "}\n}\n";
}

// An RFC 3339 time and the value 23 make an item of 1 + 29 + 22 + 17 + 2 + 6 = 77 bytes, within
// the 96 reserved for each. An error returns without the text written so far.
Result<std::string> Encode(const PropertyHistory& page) {
  std::string out;
  // About what one sample of a plain value takes, so that the text is rarely moved.
  out.reserve(256 + page.Items.size() * 96);
  PageEncoder encoder(page, out);
  encoder.Head();
  for (const HistoricalValue& sample : page.Items) VEYRA_TRY(encoder.Item(sample));
  encoder.Tail();
  return out;
}

std::string EncodeError(const std::string& text) {
  // nlohmann::json takes a list of pairs that each begin with a string as an object, here one with
  // a single member.
  return json::Write(nlohmann::json{{"error", text}},
                     json::WriteOptions{.indent = 2, .trailing_newline = true});
}

}  // namespace veyra::module::history::values
