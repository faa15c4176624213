#include "module/history/internal/store/influx.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>

#include "common/utils/multi_error.h"
#include "module/history/internal/values/errors.h"
#include "module/history/internal/values/time_format.h"
#include "platform/base/input_file.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::history::store {
namespace {

using boot::F;
using google::protobuf::Value;

// U+E000 and U+E001: an empty list and an empty structure, which have no leaf of their own.
constexpr std::string_view kEmptyList = "\xEE\x80\x80";
constexpr std::string_view kEmptyStruct = "\xEE\x80\x81";

std::string Measurement(uint64_t thing, const std::string& name) {
  return std::to_string(thing) + "." + name;
}

// `line` is the sample's line, which ends with its time.
Error LostSample(const std::string& measurement, std::string_view line, const std::string& why) {
  const std::string_view time = line.substr(line.rfind(' ') + 1);
  return Error::WithText(kErrSampleLost, "the sample of " + measurement + " at " +
                                             std::string(time) + " ms is lost: " + why);
}

// How long the writer waits before it asks a server that did not take a request again: the
// first time, and at most (the wait doubles each time).
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds kLastRetry = std::chrono::seconds(2);
// Dropped samples are counted in the log at most this often.
constexpr auto kDroppedReport = std::chrono::seconds(1);

// The deletions remembered in `path`: a JSON list of {"thing": id, "property": name}, the
// property left out for a whole thing. A file that cannot be read is logged and remembers none.
std::vector<std::pair<uint64_t, std::optional<std::string>>> ReadDeletions(
    const std::string& path, const boot::Logger& logger) {
  std::vector<std::pair<uint64_t, std::optional<std::string>>> out;
  if (path.empty()) return out;
  auto in = OpenInputFile(path);
  if (!in) return out;
  const std::string text((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
  const auto doc = json::Parse(text);
  bool readable = doc.is_array();
  for (size_t i = 0; readable && i < doc.size(); ++i) {
    const auto& d = doc[i];
    readable = d.is_object() && d.contains("thing") && d["thing"].is_number_unsigned() &&
               (!d.contains("property") || d["property"].is_string());
    if (!readable) break;
    out.emplace_back(d["thing"].get<uint64_t>(), std::nullopt);
    if (d.contains("property")) out.back().second = d["property"].get<std::string>();
  }
  if (!readable) {
    logger.Error("history deletions file cannot be read, it is ignored", {F("file", path)});
    out.clear();
  }
  return out;
}

// Replaces the file at `path` (created 0640) with `text`; no file when `text` is empty.
Status ReplaceFile(const std::string& path, const std::string& text) {
  if (text.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail("remove " + path + ": " + std::strerror(errno));
    }
    return Ok();
  }
  const std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail("open " + temporary + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return Fail("write " + temporary + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return Fail("rename " + temporary + ": " + std::strerror(errno));
  }
  return Ok();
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

InfluxPersistence::InfluxPersistence(std::unique_ptr<influx::Client> client, boot::Logger logger,
                                     InfluxQueueOptions options)
    : client_(std::move(client)), logger_(std::move(logger)), options_(std::move(options)) {
  // The deletions a former run could not do come before every sample of this one.
  for (const auto& [thing, name] : ReadDeletions(options_.deletions_file, logger_)) {
    queue_.push_back({thing, name.value_or(""), "", true, !name});
  }
  if (!queue_.empty()) {
    deletions_.assign(queue_.begin(), queue_.end());
    logger_.Info("history deletions left by the last run are done first",
                 {F("deletions", static_cast<unsigned long long>(queue_.size()))});
  }
  writer_ = std::thread([this] { Run(); });
}

InfluxPersistence::~InfluxPersistence() { (void)Close(); }  // a destructor has no one to tell

bool InfluxPersistence::Entry::Covers(const Entry& e) const {
  return deletion && e.thing == thing && (whole_thing || (!e.whole_thing && e.name == name));
}

Result<InfluxPersistence::Entry> InfluxPersistence::Prepare(uint64_t thing, const std::string& name,
                                                            const api::ValueUpdated& value) const {
  influx::Point point;
  point.measurement = Measurement(thing, name);
  Flatten(value.value(), "$", point.fields);
  point.time = value.timestamp();
  VEYRA_TRY_ASSIGN(line, influx::Line(point));
  return Entry{thing, name, std::move(line), false};
}

Status InfluxPersistence::Store(uint64_t thing, const std::string& name,
                                const api::ValueUpdated& value) {
  return StoreAll({Sample{thing, name, value}});
}

Status InfluxPersistence::StoreAll(const std::vector<Sample>& samples) {
  utils::MultiError errs;
  std::vector<Entry> entries = PrepareEach<Entry>(
      samples, errs,
      [this](uint64_t thing, const std::string& name, const api::ValueUpdated& value) {
        return Prepare(thing, name, value);
      });
  {
    std::lock_guard lock(m_);
    if (closed_) {
      for (const auto& e : entries) {
        errs.Append(
            LostSample(Measurement(e.thing, e.name), e.line, "the history store is closed"));
      }
      entries.clear();
    }
  }
  if (!entries.empty()) Queue(std::move(entries));
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

void InfluxPersistence::Queue(std::vector<Entry> samples) {
  std::unique_lock lock(m_);
  for (auto& e : samples) {
    const size_t cost = e.Cost();
    if (samples_ + 1 > options_.samples || bytes_ + cost > options_.bytes) {
      ++dropped_;
      continue;
    }
    ++samples_;
    bytes_ += cost;
    queue_.push_back(std::move(e));
  }
  most_samples_ = std::max(most_samples_, samples_);
  most_bytes_ = std::max(most_bytes_, bytes_);
  wake_.notify_one();
  ReportDropped(lock, false, "the queue for the influx server is full");
}

void InfluxPersistence::ReportDropped(std::unique_lock<std::mutex>& lock, bool now,
                                      const char* reason) {
  const auto at = std::chrono::steady_clock::now();
  if (dropped_ == 0 || (!now && at - dropped_reported_ < kDroppedReport)) return;
  const auto n = static_cast<unsigned long long>(std::exchange(dropped_, 0));
  dropped_reported_ = at;
  lock.unlock();
  logger_.Error("history samples dropped",
                {F("samples", n), F("reason", reason),
                 F("queue_samples", static_cast<unsigned long long>(options_.samples)),
                 F("queue_bytes", static_cast<unsigned long long>(options_.bytes))});
  lock.lock();
}

void InfluxPersistence::Take() {
  if (queue_.front().deletion) {
    in_flight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    return;
  }
  size_t bytes = 0;
  while (!queue_.empty() && !queue_.front().deletion && in_flight_.size() < kInfluxBatch &&
         (in_flight_.empty() || bytes + queue_.front().line.size() <= kInfluxBatchBytes)) {
    bytes += queue_.front().line.size();
    in_flight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void InfluxPersistence::Run() {
  std::unique_lock lock(m_);
  auto retry = kFirstRetry;
  const auto work = [&] { return closed_ || !queue_.empty(); };
  for (;;) {
    if (in_flight_.empty()) {
      // Dropped samples not yet counted in the log wake the writer when their line is due.
      if (dropped_ > 0) {
        wake_.wait_until(lock, dropped_reported_ + kDroppedReport, work);
      } else {
        wake_.wait(lock, work);
      }
    }
    ReportDropped(lock, false, "the queue for the influx server is full");
    if (in_flight_.empty()) {
      if (queue_.empty()) {
        if (closed_) break;
        continue;
      }
      Take();
    }
    if (closed_ && std::chrono::steady_clock::now() >= flush_until_) break;
    const bool deletion = in_flight_.front().deletion;
    lock.unlock();
    std::optional<Error> not_taken;
    const size_t settled =
        deletion ? (Delete(in_flight_.front(), not_taken) ? 1 : 0) : Send(in_flight_, not_taken);
    lock.lock();
    for (size_t i = 0; i < settled && !deletion; ++i) {
      --samples_;
      bytes_ -= in_flight_[i].Cost();
    }
    in_flight_.erase(in_flight_.begin(), in_flight_.begin() + static_cast<std::ptrdiff_t>(settled));
    if (deletion && settled > 0) RememberDeletions();
    if (!not_taken) {
      if (away_) {
        away_ = false;
        logger_.Info("influx server takes the history again",
                     {F("most_queued", static_cast<unsigned long long>(most_samples_)),
                      F("most_bytes", static_cast<unsigned long long>(most_bytes_))});
      }
      retry = kFirstRetry;
      continue;
    }
    if (!away_) {
      away_ = true;
      most_samples_ = samples_;
      most_bytes_ = bytes_;
      logger_.Warn("influx server does not take the history, it is kept and sent again",
                   {F("error", *not_taken)});
    }
    if (closed_) break;
    wake_.wait_for(lock, retry, [&] { return closed_; });
    retry = std::min(retry * 2, kLastRetry);
  }
  ReportDropped(lock, true, "the queue for the influx server is full");
  // What the server did not take before the stop: the samples are dropped, the deletions stay
  // queued and in their file for the next start.
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    queue_.push_front(std::move(*it));
  }
  in_flight_.clear();
  dropped_ += std::erase_if(queue_, [](const Entry& e) { return !e.deletion; });
  samples_ = bytes_ = 0;
  ReportDropped(lock, true, "the history store stopped before the influx server took them");
}

size_t InfluxPersistence::Send(const std::vector<Entry>& batch, std::optional<Error>& not_taken) {
  std::string body;
  for (const auto& e : batch) {
    body += e.line;
    body += '\n';
  }
  auto written = client_->WriteLines(kDBName, "ms", std::move(body));
  if (written) return batch.size();
  if (written.error().Is(influx::kErrNoAnswer)) {
    not_taken = written.error();
    return 0;
  }
  if (batch.size() == 1) {
    Lost(batch.front(), written.error());
    return 1;
  }
  // The server refused a sample of the request: each is sent alone, so that only the refused
  // ones are lost.
  for (size_t i = 0; i < batch.size(); ++i) {
    auto one = client_->WriteLines(kDBName, "ms", batch[i].line + '\n');
    if (one) continue;
    if (one.error().Is(influx::kErrNoAnswer)) {
      not_taken = one.error();
      return i;
    }
    Lost(batch[i], one.error());
  }
  return batch.size();
}

bool InfluxPersistence::Delete(const Entry& deletion, std::optional<Error>& not_taken) {
  // A thing's measurements are "<id>.<property>": the pattern needs no escaping beyond the dot.
  const std::string command = deletion.whole_thing
                                  ? "DROP SERIES FROM /^" + std::to_string(deletion.thing) + "\\./"
                                  : "DROP MEASUREMENT " + influx::QuoteIdentifier(Measurement(
                                                              deletion.thing, deletion.name));
  auto dropped = client_->Query(command, kDBName);
  if (dropped) return true;
  if (dropped.error().Is(influx::kErrNoAnswer)) {
    not_taken = dropped.error();
    return false;
  }
  logger_.Error("error deleting history",
                {F("thing", static_cast<unsigned long long>(deletion.thing)),
                 F("property", deletion.name), F("error", dropped.error())});
  return true;
}

void InfluxPersistence::Lost(const Entry& sample, const Error& error) {
  const std::string measurement = Measurement(sample.thing, sample.name);
  std::string text =
      error.Text().find("field type conflict") != std::string::npos
          ? "the value of " + measurement +
                " has another kind than its stored values; the sample is lost: " + error.Text()
          : LostSample(measurement, sample.line, error.Text()).Text();
  logger_.Error("error writing history", {F("error", text)});
}

Status InfluxPersistence::Erase(uint64_t thing, const std::string* name) {
  Entry deletion{thing, name ? *name : std::string(), "", true, name == nullptr};
  std::lock_guard lock(m_);
  // What the queue holds of the thing or property goes now: the deletion would remove it anyway.
  std::erase_if(queue_, [&](const Entry& e) {
    if (!deletion.Covers(e)) return false;
    if (!e.deletion) {
      --samples_;
      bytes_ -= e.Cost();
    }
    return true;
  });
  queue_.push_back(std::move(deletion));
  RememberDeletions();
  wake_.notify_one();
  return Ok();
}

void InfluxPersistence::RememberDeletions() {
  std::vector<Entry> now;
  if (!in_flight_.empty() && in_flight_.front().deletion) now.push_back(in_flight_.front());
  for (const auto& e : queue_) {
    if (e.deletion) now.push_back(e);
  }
  deletions_ = std::move(now);
  if (options_.deletions_file.empty()) return;
  // Written without a disk flush, like the file store's log.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : deletions_) {
    nlohmann::ordered_json item = {{"thing", d.thing}};
    if (!d.whole_thing) item["property"] = d.name;
    list.push_back(std::move(item));
  }
  const std::string text = deletions_.empty() ? "" : json::Write(list, {.trailing_newline = true});
  if (Status st = ReplaceFile(options_.deletions_file, text); !st) {
    logger_.Error("could not remember history deletions", {F("error", st.error())});
  }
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
    if (!closed_) flush_until_ = std::chrono::steady_clock::now() + options_.final_flush;
    closed_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  return Ok();
}

Result<std::vector<values::HistoricalValue>> InfluxPersistence::Get(uint64_t thing,
                                                                    const std::string& name,
                                                                    int64_t start, int64_t end,
                                                                    size_t limit) {
  {
    // What the server holds of a property whose deletion is still queued is the deleted one's.
    std::lock_guard lock(m_);
    const Entry sample{thing, name, "", false};
    for (const auto& d : deletions_) {
      if (d.Covers(sample)) return std::vector<values::HistoricalValue>{};
    }
  }
  std::string query = "SELECT * FROM " + influx::QuoteIdentifier(Measurement(thing, name)) +
                      " WHERE time >= " + std::to_string(start) + " AND time < " +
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
                                                   boot::Logger logger,
                                                   const std::string& data_dir) {
  auto client = influx::Client::New({.address = settings.host,
                                     .user = settings.user,
                                     .password = settings.password,
                                     .timeout = settings.timeout});
  if (!client) return Fail(client.error());
  if (auto created = (*client)->Query("CREATE DATABASE " + influx::QuoteIdentifier(kDBName));
      !created) {
    return Fail(created.error());
  }
  return std::unique_ptr<HistoryDatabase>(new InfluxPersistence(
      std::move(*client), std::move(logger),
      {.samples = settings.queue_samples,
       .bytes = settings.queue_bytes,
       .deletions_file = (std::filesystem::path(data_dir) / "influx-deletions.json").string(),
       .final_flush = settings.timeout}));
}

}  // namespace veyra::module::history::store
