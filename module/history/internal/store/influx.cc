#include "module/history/internal/store/influx.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <set>

#include "module/history/internal/values/errors.h"
#include "module/history/internal/values/time_format.h"

namespace veyra::module::history::store {
namespace {

using google::protobuf::Value;

// U+E000 and U+E001: an empty list and an empty structure, which have no leaf of their own.
constexpr std::string_view kEmptyList = "\xEE\x80\x80";
constexpr std::string_view kEmptyStruct = "\xEE\x80\x81";

std::string Measurement(uint64_t thing, const std::string& name) {
  return std::to_string(thing) + "." + name;
}

Error LostSample(const influx::Point& point, const std::string& why) {
  return Error::WithText(kErrSampleLost, "the sample of " + point.measurement + " at " +
                                             std::to_string(point.time) + " ms is lost: " + why);
}

// One step of a path: a member name (quoted) or a list index.
struct Step {
  bool member = false;
  std::string_view text;
};

// The steps after "$": "[" an optional '"', the shortest text of at least one character, an
// optional '"' and "]".
std::vector<Step> Steps(std::string_view path) {
  std::vector<Step> steps;
  size_t i = path.starts_with('$') ? 1 : 0;
  while (i < path.size() && path[i] == '[') {
    size_t begin = i + 1;
    bool quoted = begin < path.size() && path[begin] == '"';
    if (quoted) ++begin;
    size_t end = path.find(quoted ? "\"]" : "]", begin + 1);
    if (end == std::string_view::npos) break;
    steps.push_back({quoted, path.substr(begin, end - begin)});
    i = end + (quoted ? 2 : 1);
  }
  return steps;
}

int64_t Index(std::string_view text) {
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Orders paths so that list elements come in ascending index order: the server sorts its
// columns as text, which puts $[10] before $[2].
bool PathLess(std::string_view a, std::string_view b) {
  auto sa = Steps(a), sb = Steps(b);
  for (size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    if (sa[i].member != sb[i].member) return sa[i].member < sb[i].member;
    if (!sa[i].member) {
      int64_t x = Index(sa[i].text), y = Index(sb[i].text);
      if (x != y) return x < y;
    } else if (sa[i].text != sb[i].text) {
      return sa[i].text < sb[i].text;
    }
  }
  return sa.size() < sb.size();
}

// Milliseconds of an RFC 3339 time with an optional fraction; 0 when it cannot be read.
int64_t RfcMillis(const std::string& text) {
  auto t = values::ConvertFormatToTime(text, values::kRFC3339);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

void Flatten(const Value& value, const std::string& path,
             std::vector<std::pair<std::string, influx::FieldValue>>& fields) {
  switch (value.kind_case()) {
    case Value::kStringValue:
      fields.emplace_back(path, value.string_value());
      break;
    case Value::kNumberValue:
      fields.emplace_back(path, value.number_value());
      break;
    case Value::kBoolValue:
      fields.emplace_back(path, value.bool_value());
      break;
    case Value::kListValue: {
      const auto& list = value.list_value().values();
      if (list.empty()) fields.emplace_back(path, std::string(kEmptyList));
      for (int i = 0; i < list.size(); ++i) {
        Flatten(list[i], path + "[" + std::to_string(i) + "]", fields);
      }
      break;
    }
    case Value::kStructValue: {
      const auto& members = value.struct_value().fields();
      if (members.empty()) fields.emplace_back(path, std::string(kEmptyStruct));
      for (const auto& [name, member] : members) {
        Flatten(member, path + "[\"" + name + "\"]", fields);
      }
      break;
    }
    default:
      break;
  }
}

void Expander::Append(std::string_view path, const nlohmann::json& cell) {
  Value* at = &value;
  if (path != "$") {
    for (const Step& step : Steps(path)) {
      if (step.member) {
        if (at->kind_case() == Value::KIND_NOT_SET) at->mutable_struct_value();
        if (!at->has_struct_value()) return;
        at = &(*at->mutable_struct_value()->mutable_fields())[std::string(step.text)];
      } else {
        if (at->kind_case() == Value::KIND_NOT_SET) at->mutable_list_value();
        if (!at->has_list_value()) return;
        auto* list = at->mutable_list_value();
        int64_t index = Index(step.text);
        at = index >= 0 && index < list->values_size()
                 ? list->mutable_values(static_cast<int>(index))
                 : list->add_values();
      }
    }
  }
  if (cell.is_string()) {
    const auto& text = cell.get_ref<const std::string&>();
    if (text == kEmptyList) {
      at->mutable_list_value();
    } else if (text == kEmptyStruct) {
      at->mutable_struct_value();
    } else {
      at->set_string_value(text);
    }
  } else if (cell.is_boolean()) {
    at->set_bool_value(cell.get<bool>());
  } else if (cell.is_number()) {
    at->set_number_value(cell.get<double>());
  }
}

std::vector<values::HistoricalValue> GetHistory(const influx::Series& series) {
  // The value's columns in the order that rebuilds lists element after element.
  std::vector<size_t> order;
  for (size_t i = 0; i < series.columns.size(); ++i) {
    if (series.columns[i] != "time") order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return PathLess(series.columns[a], series.columns[b]);
  });
  auto time = std::find(series.columns.begin(), series.columns.end(), "time");
  std::vector<values::HistoricalValue> samples;
  samples.reserve(series.values.size());
  for (const auto& row : series.values) {
    values::HistoricalValue sample;
    if (time != series.columns.end()) {
      const auto& cell = row.at(static_cast<size_t>(time - series.columns.begin()));
      if (cell.is_number_integer()) sample.MeasureTS = cell.get<int64_t>();
      if (cell.is_string()) sample.MeasureTS = RfcMillis(cell.get<std::string>());
    }
    Expander expander;
    for (size_t i : order) {
      if (i < row.size() && !row[i].is_null()) expander.Append(series.columns[i], row[i]);
    }
    sample.Value = std::move(expander.value);
    samples.push_back(std::move(sample));
  }
  return samples;
}

InfluxPersistence::InfluxPersistence(std::unique_ptr<influx::Client> client, boot::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {
  writer_ = std::thread([this] { Run(); });
}

InfluxPersistence::~InfluxPersistence() { (void)Close(); }  // a destructor has no one to tell

Status InfluxPersistence::Store(uint64_t thing, const std::string& name,
                                const api::ValueUpdated& value) {
  influx::Point point;
  point.measurement = Measurement(thing, name);
  Flatten(value.value(), "$", point.fields);
  point.time = value.timestamp();
  auto line = influx::Line(point);
  if (!line) return Fail(line.error());
  std::lock_guard lock(m_);
  if (closed_) return Fail(LostSample(point, "the history store is closed"));
  if (queue_.size() >= kInfluxQueueRoom) {
    return Fail(LostSample(
        point, "the influx server is behind by " + std::to_string(queue_.size()) + " samples"));
  }
  queue_.push_back(std::move(point));
  wake_.notify_one();
  return Ok();
}

void InfluxPersistence::Run() {
  std::unique_lock lock(m_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const size_t n = std::min(queue_.size(), kInfluxBatch);
    std::vector<influx::Point> batch(std::make_move_iterator(queue_.begin()),
                                     std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    writing_ = true;
    lock.unlock();
    const bool answered = Write(batch);
    lock.lock();
    writing_ = false;
    idle_.notify_all();
    if (!answered && closed_) {
      for (const auto& point : queue_) Lost(point, influx::kErrNoAnswer);
      queue_.clear();
    }
  }
}

bool InfluxPersistence::Write(const std::vector<influx::Point>& batch) {
  auto written = client_->Write(kDBName, "ms", batch);
  if (written) return true;
  if (written.error().Is(influx::kErrNoAnswer)) {
    for (const auto& point : batch) Lost(point, written.error());
    return false;
  }
  if (batch.size() == 1) {
    Lost(batch.front(), written.error());
    return true;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    auto one = client_->Write(kDBName, "ms", {batch[i]});
    if (one) continue;
    if (one.error().Is(influx::kErrNoAnswer)) {
      for (size_t j = i; j < batch.size(); ++j) Lost(batch[j], one.error());
      return false;
    }
    Lost(batch[i], one.error());
  }
  return true;
}

void InfluxPersistence::Lost(const influx::Point& point, const Error& error) {
  std::string text =
      error.Text().find("field type conflict") != std::string::npos
          ? "the value of " + point.measurement +
                " has another kind than its stored values; the sample is lost: " + error.Text()
          : LostSample(point, error.Text()).Text();
  logger_.Error("error writing history", {boot::F("error", text)});
}

Status InfluxPersistence::Erase(uint64_t thing, const std::string* name) {
  const std::string measurement = name ? Measurement(thing, *name) : "";
  const std::string thing_prefix = std::to_string(thing) + ".";
  {
    std::unique_lock lock(m_);
    std::erase_if(queue_, [&](const influx::Point& p) {
      return name ? p.measurement == measurement
                  : p.measurement.compare(0, thing_prefix.size(), thing_prefix) == 0;
    });
    // A batch on its way may hold samples of the thing: the drop comes after it.
    idle_.wait(lock, [&] { return !writing_; });
  }
  // A thing's measurements are "<id>.<property>": the pattern needs no escaping beyond the dot.
  const std::string command = name ? "DROP MEASUREMENT " + influx::QuoteIdentifier(measurement)
                                   : "DROP SERIES FROM /^" + std::to_string(thing) + "\\./";
  auto dropped = client_->Query(command, kDBName);
  if (!dropped) return Fail(dropped.error());
  return Ok();
}

Result<std::vector<uint64_t>> InfluxPersistence::Things() {
  auto results = client_->Query("SHOW MEASUREMENTS", kDBName);
  if (!results) return Fail(results.error());
  std::set<uint64_t> things;
  for (const auto& result : *results) {
    for (const auto& series : result.series) {
      for (const auto& row : series.values) {
        if (row.empty() || !row.front().is_string()) continue;
        const std::string name = row.front().get<std::string>();
        const size_t dot = name.find('.');
        if (dot == 0 || dot == std::string::npos) continue;
        uint64_t id = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + dot, id);
        if (ec == std::errc() && end == name.data() + dot) things.insert(id);
      }
    }
  }
  return std::vector<uint64_t>(things.begin(), things.end());
}

Status InfluxPersistence::Close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  return Ok();
}

Result<std::vector<values::HistoricalValue>> InfluxPersistence::Get(uint64_t thing,
                                                                    const std::string& name,
                                                                    int64_t start, int64_t end,
                                                                    size_t limit) {
  std::string query = "SELECT * FROM " + influx::QuoteIdentifier(Measurement(thing, name)) +
                      " WHERE time > " + std::to_string(start) + " AND time < " +
                      std::to_string(end) + " LIMIT " + std::to_string(limit + 1);
  auto results = client_->Query(query, kDBName);
  if (!results) return Fail(results.error());
  if (results->size() != 1) return Fail(kErrNotOneResult);
  const auto& series = results->front().series;
  if (series.empty()) return std::vector<values::HistoricalValue>{};
  if (series.size() > 1) return Fail(kErrTooManySeries);
  if (series.front().values.size() > limit) return Fail(values::kErrTooManySamples);
  return GetHistory(series.front());
}

Result<std::unique_ptr<HistoryDatabase>> NewInflux(const InfluxSettings& settings,
                                                   boot::Logger logger) {
  auto client = influx::Client::New({.address = settings.host,
                                     .user = settings.user,
                                     .password = settings.password,
                                     .timeout = settings.timeout});
  if (!client) return Fail(client.error());
  if (auto created = (*client)->Query("CREATE DATABASE " + influx::QuoteIdentifier(kDBName));
      !created) {
    return Fail(created.error());
  }
  return std::unique_ptr<HistoryDatabase>(
      new InfluxPersistence(std::move(*client), std::move(logger)));
}

}  // namespace veyra::module::history::store
