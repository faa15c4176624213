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
#include "platform/files/durable_file.h"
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
// The queue's log is written afresh once it holds this much and more than twice the queue.
constexpr size_t kCompactLogAt = size_t{4} << 20;

// The deletions file holds a few entries; one far longer is not ours.
constexpr size_t kDeletionsFileLimit = size_t{16} << 20;

// The deletions remembered in `path`: a JSON list of {"thing": id, "property": name}, the
// property left out for a whole thing. No file: none. Anything else that cannot be read (a
// directory, a FIFO, a link, garbage, a file cut short or empty, one that cannot be opened)
// fails, naming the file and what to do.
Result<std::vector<std::pair<uint64_t, std::optional<std::string>>>> ReadDeletions(
    const std::string& path, const std::string& queue_log) {
  std::vector<std::pair<uint64_t, std::optional<std::string>>> out;
  if (path.empty()) return out;
  auto text = files::ReadRegularFile(path, kDeletionsFileLimit);
  if (!text && text.error().Is(files::kErrNotFound)) return out;
  std::string why = text ? "" : text.error().Text();
  if (text) {
    const auto doc = json::Parse(*text);
    bool readable = doc.is_array();
    for (size_t i = 0; readable && i < doc.size(); ++i) {
      const auto& d = doc[i];
      readable = d.is_object() && d.contains("thing") && d["thing"].is_number_unsigned() &&
                 (!d.contains("property") || d["property"].is_string());
      if (!readable) break;
      out.emplace_back(d["thing"].get<uint64_t>(), std::nullopt);
      if (d.contains("property")) out.back().second = d["property"].get<std::string>();
    }
    if (!readable) why = "it is not a list of deletions";
  }
  if (why.empty()) return out;
  // Going on without it could bring back the history of deleted properties: the operator
  // decides.
  std::string todo =
      "restore it, or remove it to start with the deletions that the history "
      "queue";
  todo += queue_log.empty() ? "" : " (" + queue_log + ".0, .1)";
  todo += " still holds";
  return Fail("the history deletions file " + path + " cannot be read (" + why +
              "), the start stops so that no deleted history comes back: " + todo);
}

// A queue entry in the log: its kind, sequence number and thing in the key, its property name
// (with its length) and line in the record.
constexpr char kLogSample = 's';
constexpr char kLogProperty = 'p';  // the deletion of a property
constexpr char kLogThing = 't';     // the deletion of a whole thing
constexpr char kLogSettled = 'x';   // every entry up to the sequence number is done
// The samples dropped and not yet counted in the log, as the sequence number: the last one read
// holds.
constexpr char kLogDropped = 'd';

void LogPut(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t LogGet(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// A sample's place within its millisecond follows in 4 bytes when it is not 0 (logs of older
// releases have none).
std::string LogKey(char kind, uint64_t seq, uint64_t thing, uint32_t place = 0) {
  std::string key(1, kind);
  LogPut(key, seq, 8);
  LogPut(key, thing, 8);
  if (place != 0) LogPut(key, place, 4);
  return key;
}

constexpr size_t kLogKeySize = 17;

// The sample's line with its time in nanoseconds: its millisecond and its place in it. A time
// beyond what nanoseconds can count is written as the milliseconds' digits followed by six
// zeros, which the server refuses as out of range.
std::string NanoLine(std::string_view line, uint32_t place) {
  const size_t blank = line.rfind(' ');
  const std::string_view ms_text = line.substr(blank + 1);
  std::string out(line.substr(0, blank + 1));
  int64_t ms = 0;
  int64_t ns = 0;
  auto [end, ec] = std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), ms);
  if (ec != std::errc() || end != ms_text.data() + ms_text.size() ||
      __builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{place}, &ns)) {
    out += ms_text;
    out += "000000";
    return out;
  }
  out += std::to_string(ns);
  return out;
}

// The time of a sample's line, which ends with it, in milliseconds.
int64_t LineMillis(std::string_view line) {
  const std::string_view ms_text = line.substr(line.rfind(' ') + 1);
  int64_t ms = 0;
  std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), ms);
  return ms;
}

// The nanoseconds of the millisecond `ms`, held within what they can count.
int64_t MillisToNanos(int64_t ms) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns)) return ms < 0 ? INT64_MIN : INT64_MAX;
  return ns;
}

// A cause's text with its digits left out.
std::string CauseOf(std::string_view text) {
  std::string cause;
  for (char c : text) {
    if (c < '0' || c > '9') {
      cause += c;
    } else if (cause.empty() || cause.back() != '#') {
      cause += '#';
    }
  }
  return cause;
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

// Milliseconds of an RFC 3339 time with an optional fraction, rounded down (a sample's place
// within its millisecond is cut off, also before 1970); 0 when it cannot be read.
int64_t RfcMillis(const std::string& text) {
  auto t = values::ConvertFormatToTime(text, values::kRFC3339);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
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
    : client_(std::move(client)), logger_(std::move(logger)), options_(std::move(options)) {}

Result<std::unique_ptr<InfluxPersistence>> InfluxPersistence::Open(
    std::unique_ptr<influx::Client> client, boot::Logger logger, InfluxQueueOptions options) {
  std::unique_ptr<InfluxPersistence> store(
      new InfluxPersistence(std::move(client), std::move(logger), std::move(options)));
  VEYRA_TRY(store->Load());
  store->writer_ = std::thread([s = store.get()] { s->Run(); });
  return store;
}

Status InfluxPersistence::Load() {
  VEYRA_TRY_ASSIGN(remembered, ReadDeletions(options_.deletions_file, options_.queue_log));
  std::lock_guard lock(m_);
  uint64_t settled = 0;
  size_t replayed = 0;
  bool carried_any = false;  // the log held a count of dropped samples
  if (!options_.queue_log.empty()) {
    VEYRA_TRY_ASSIGN(log, WriteAheadLog::Open(options_.queue_log, files::kPrivateFile));
    log_ = std::move(log);
    VEYRA_TRY_ASSIGN(
        records, log_->Read([&](const std::string& file, uint64_t offset, const std::string& why) {
          logger_.Warn("history queue log ends early, the rest of it is ignored",
                       {F("file", file), F("offset", static_cast<unsigned long long>(offset)),
                        F("error", why)});
        }));
    // The entries in their order; a compacted log lists again entries already read.
    uint64_t last = 0;
    uint64_t carried = 0;  // dropped by the last run and not counted in its log
    for (const auto& record : records) {
      next_record_ = std::max(next_record_, record.seq + 1);
      for (const auto& [key, body] : record.entries) {
        if (key.size() < kLogKeySize) continue;
        const char kind = key[0];
        const uint64_t seq = LogGet(std::string_view(key).substr(1), 8);
        if (kind == kLogSettled) {
          settled = std::max(settled, seq);
          while (!queue_.empty() && queue_.front().seq <= settled) queue_.pop_front();
          continue;
        }
        if (kind == kLogDropped) {
          carried = seq;
          continue;
        }
        if (seq <= last || seq <= settled || body.size() < 4) continue;
        last = seq;
        const size_t name_size = LogGet(body, 4);
        if (body.size() < 4 + name_size) continue;
        Entry e{seq,
                LogGet(std::string_view(key).substr(9), 8),
                body.substr(4, name_size),
                body.substr(4 + name_size),
                kind != kLogSample,
                kind == kLogThing,
                key.size() >= kLogKeySize + 4
                    ? static_cast<uint32_t>(LogGet(std::string_view(key).substr(kLogKeySize), 4))
                    : 0};
        if (e.deletion) {
          std::erase_if(queue_, [&](const Entry& q) { return e.Covers(q); });
          queue_.push_back(std::move(e));
        } else {
          queue_.push_back(std::move(e));
        }
      }
    }
    next_seq_ = std::max(last, settled) + 1;
    replayed = queue_.size();
    for (const auto& e : queue_) {
      if (!e.deletion) Placed(e);
    }
    carried_any = carried > 0;
    if (carried > 0) {
      // The count reaches the log now, whatever else this start does.
      dropped_ = carried;
      std::unique_lock relock(m_, std::adopt_lock);
      ReportDropped(relock, true, "the last run dropped them before it ended");
      relock.release();
    }
  }
  // The deletions file is forced to disk and the log is not: a deletion the log lost with a crash
  // of the machine is done after what the log kept. One the log holds is done in its place.
  std::vector<const Entry*> pending;
  for (const auto& e : queue_) {
    if (e.deletion) pending.push_back(&e);
  }
  std::vector<Entry> missing;
  for (const auto& [thing, name] : remembered) {
    Entry d{0, thing, name.value_or(""), "", true, !name};
    auto held = std::find_if(pending.begin(), pending.end(), [&](const Entry* e) {
      return e != nullptr && e->thing == d.thing && e->whole_thing == d.whole_thing &&
             e->name == d.name;
    });
    if (held != pending.end()) {
      *held = nullptr;
    } else {
      missing.push_back(std::move(d));
    }
  }
  for (auto& d : missing) {
    d.seq = next_seq_++;
    std::erase_if(queue_, [&](const Entry& q) { return d.Covers(q); });
    queue_.push_back(std::move(d));
  }
  // The bound holds for what the log brought back too (it may have been lowered since).
  size_t deletions = 0;
  std::erase_if(queue_, [&](const Entry& e) {
    if (e.deletion) {
      ++deletions;
      return false;
    }
    if (samples_ + 1 > options_.samples || bytes_ + e.Cost() > options_.bytes) {
      ++dropped_;
      return true;
    }
    ++samples_;
    bytes_ += e.Cost();
    return false;
  });
  if (!queue_.empty()) {
    logger_.Info("history queued by the last run is sent first",
                 {F("samples", static_cast<unsigned long long>(samples_)),
                  F("deletions", static_cast<unsigned long long>(deletions))});
  }
  if (dropped_ > 0) {
    std::unique_lock relock(m_, std::adopt_lock);
    ReportDropped(relock, true, "the queue left by the last run is beyond the bound");
    relock.release();
  }
  if (log_ && (replayed > 0 || !missing.empty() || dropped_ > 0 || carried_any)) CompactLog();
  if (log_ && queue_.empty()) (void)log_->CutAll();  // nothing left of a log without entries
  if (deletions > 0 || !remembered.empty()) RememberDeletions();
  return Ok();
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
  return Entry{0, thing, name, std::move(line), false};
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
  const size_t first = queue_.size();
  const size_t dropped = dropped_;
  for (auto& e : samples) {
    const size_t cost = e.Cost();
    if (samples_ + 1 > options_.samples || bytes_ + cost > options_.bytes) {
      ++dropped_;
      continue;
    }
    ++samples_;
    bytes_ += cost;
    e.seq = next_seq_++;
    Place(e);
    queue_.push_back(std::move(e));
  }
  if (log_ && (queue_.size() > first || dropped_ > dropped)) {
    // One write for the list, with the count of the drops: the publisher returns once it is in
    // the log.
    record_.Begin(next_record_++);
    for (size_t i = first; i < queue_.size(); ++i) LogEntry(queue_[i]);
    if (dropped_ > dropped) LogDropped();
    AppendToLog(record_.Finish());
    // A full queue logs a count with every publish while the server is away.
    CompactLogWhenLarge();
  }
  most_samples_ = std::max(most_samples_, samples_);
  most_bytes_ = std::max(most_bytes_, bytes_);
  wake_.notify_one();
  ReportDropped(lock, false, "the queue for the influx server is full");
}

void InfluxPersistence::Place(Entry& sample) {
  const int64_t ms = LineMillis(sample.line);
  auto [at, fresh] = places_.try_emplace(Measurement(sample.thing, sample.name));
  Places& p = at->second;
  if (fresh || ms > p.ms) {
    p = {ms, 0, p.late};
    sample.place = 0;
  } else if (ms == p.ms && p.place + 1 < kLatePlaces) {
    sample.place = ++p.place;
  } else {
    // Behind the latest millisecond, where earlier samples may have places from 0 up: from
    // kLatePlaces on, in their order.
    p.late = p.late + 1 < kLatePlaces ? p.late + 1 : 0;
    sample.place = kLatePlaces + p.late;
  }
}

void InfluxPersistence::Placed(const Entry& sample) {
  const int64_t ms = LineMillis(sample.line);
  auto [at, fresh] = places_.try_emplace(Measurement(sample.thing, sample.name));
  Places& p = at->second;
  if (sample.place >= kLatePlaces) {
    p.late = std::max(p.late, sample.place - kLatePlaces);
    if (fresh) p.ms = ms;
  } else if (fresh || ms > p.ms) {
    p.ms = ms;
    p.place = sample.place;
  } else if (ms == p.ms) {
    p.place = std::max(p.place, sample.place);
  }
}

void InfluxPersistence::LogDropped() { record_.Add(LogKey(kLogDropped, dropped_, 0), ""); }

void InfluxPersistence::LogCause(boot::Level level, const char* message, const Error& error,
                                 boot::Fields fields) {
  auto held = causes_.Pass(error.Text());
  if (!held) return;
  fields.push_back(F("error", error));
  if (*held > 0) fields.push_back(F("repeated", static_cast<unsigned long long>(*held)));
  logger_.Log(level, message, fields);
}

std::optional<uint64_t> CauseGates::Pass(std::string_view text) {
  LogGate* gate = nullptr;
  {
    std::lock_guard lock(mu_);
    const std::string cause = CauseOf(text);
    auto at = gates_.find(cause);
    if (at == gates_.end()) {
      at = gates_.emplace(cause, std::make_unique<LogGate>(interval_, now_)).first;
    }
    gate = at->second.get();
  }
  return gate->Pass();
}

void InfluxPersistence::LogEntry(const Entry& e) {
  const char kind = !e.deletion ? kLogSample : e.whole_thing ? kLogThing : kLogProperty;
  std::string body;
  body.reserve(4 + e.name.size() + e.line.size());
  LogPut(body, e.name.size(), 4);
  body += e.name;
  body += e.line;
  record_.Add(LogKey(kind, e.seq, e.thing, e.place), body);
}

void InfluxPersistence::LogSettled(uint64_t settled) {
  if (!log_) return;
  record_.Begin(next_record_++);
  record_.Add(LogKey(kLogSettled, settled, 0), "");
  AppendToLog(record_.Finish());
}

void InfluxPersistence::AppendToLog(const std::string& record) {
  Status st = log_->Append(record);
  if (st) {
    log_bytes_ += record.size();
    log_failing_ = false;
    return;
  }
  // The queue goes on in memory; the log says so once until a write succeeds again.
  if (!log_failing_) {
    logger_.Error("error writing history queue log, a kill would lose the queue",
                  {F("error", st.error())});
  }
  log_failing_ = true;
}

void InfluxPersistence::CompactLog() {
  // Written to the other file first, so that a kill meanwhile leaves one of them whole; the
  // entries keep their sequence numbers, so reading both lists none twice.
  const int old = log_->Switch();
  (void)log_->Cut(1 - old);  // a file made current again is empty before it takes entries
  log_bytes_ = 0;
  if (!in_flight_.empty() || !queue_.empty()) {
    record_.Begin(next_record_++);
    for (const auto& e : in_flight_) LogEntry(e);
    for (const auto& e : queue_) LogEntry(e);
    if (dropped_ > 0) LogDropped();
    AppendToLog(record_.Finish());
  } else if (dropped_ > 0) {
    record_.Begin(next_record_++);
    LogDropped();
    AppendToLog(record_.Finish());
  }
  if (Status st = log_->Cut(old); !st) {
    logger_.Error("error writing history queue log", {F("error", st.error())});
  }
}

void InfluxPersistence::CompactLogWhenLarge() {
  if (log_bytes_ > kCompactLogAt && log_bytes_ > 2 * bytes_) CompactLog();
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
  // Only once the line is written: a kill in between counts them again, never loses them.
  if (log_) {
    record_.Begin(next_record_++);
    LogDropped();
    AppendToLog(record_.Finish());
  }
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

std::optional<Duration> InfluxPersistence::RequestTime() const {
  const int64_t stop_by = stop_by_.load(std::memory_order_acquire);
  if (stop_by == 0) return Duration::zero();  // the client's own limit
  const auto left =
      std::chrono::steady_clock::time_point(Duration(stop_by)) - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<Duration>(left);
}

void InfluxPersistence::Run() {
  std::unique_lock lock(m_);
  auto retry = kFirstRetry;
  const auto work = [&] { return closed_ || !queue_.empty(); };
  // The samples of a request that timed out: the server may have taken them.
  bool unconfirmed = false;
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
    // Samples a timed-out request carried stay unconfirmed until a later request settles them.
    if (settled > 0) unconfirmed = false;
    if (not_taken && !deletion && not_taken->Is(influx::kErrTimedOut)) unconfirmed = true;
    if (settled > 0) {
      const uint64_t last = in_flight_[settled - 1].seq;
      for (size_t i = 0; i < settled && !deletion; ++i) {
        --samples_;
        bytes_ -= in_flight_[i].Cost();
      }
      in_flight_.erase(in_flight_.begin(),
                       in_flight_.begin() + static_cast<std::ptrdiff_t>(settled));
      // The deletions file lets go of a deletion before the log marks it done: a kill between
      // the two has the log do it again, in its place.
      if (deletion) RememberDeletions();
      if (log_) {
        if (in_flight_.empty() && queue_.empty()) {
          if (Status st = log_->CutAll(); !st) {
            logger_.Error("error writing history queue log", {F("error", st.error())});
          }
          log_bytes_ = 0;
          if (dropped_ > 0) {
            // The drops not yet counted in the log outlive the queue.
            record_.Begin(next_record_++);
            LogDropped();
            AppendToLog(record_.Finish());
          }
        } else {
          LogSettled(last);
          CompactLogWhenLarge();
        }
      }
    }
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
    }
    // Each cause once a minute while it lasts (a missing retention policy after the first
    // "engine is closed", a database the user may not make).
    LogCause(boot::Level::kWarn,
             "influx server does not take the history, it is kept and sent again", *not_taken);
    if (closed_) break;
    wake_.wait_for(lock, retry, [&] { return closed_; });
    retry = std::min(retry * 2, kLastRetry);
  }
  ReportDropped(lock, true, "the queue for the influx server is full");
  // What the server did not take before the stop stays queued: in the log for the next start,
  // the deletions in their file too.
  size_t sent_unconfirmed = 0;
  if (unconfirmed) {
    for (const auto& e : in_flight_) sent_unconfirmed += e.deletion ? 0 : 1;
  }
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    queue_.push_front(std::move(*it));
  }
  in_flight_.clear();
  if (sent_unconfirmed > 0) {
    logger_.Warn("history samples not confirmed by the influx server before the stop",
                 {F("samples", static_cast<unsigned long long>(sent_unconfirmed)),
                  F("kept", log_ != nullptr)});
  }
  const size_t left = samples_;
  if (log_) {
    if (left > 0) {
      logger_.Info(
          "history samples the influx server did not take are kept for the next start",
          {F("samples", static_cast<unsigned long long>(left)), F("file", log_->FileName(0))});
    }
    return;
  }
  dropped_ += left - sent_unconfirmed;
  std::erase_if(queue_, [](const Entry& e) { return !e.deletion; });
  samples_ = bytes_ = 0;
  ReportDropped(lock, true, "the history store stopped before the influx server took them");
}

Status InfluxPersistence::Write(std::string body, Duration timeout) {
  auto written = client_->WriteLines(kDBName, "ns", body, timeout);
  if (written || !written.error().Is(influx::kErrNoDatabase)) return written;
  // The server lost its storage (a new volume, a restore, a DROP DATABASE): the database is made
  // again and the write repeated, so that nothing acknowledged is lost.
  logger_.Warn("influx database not found, it is made again", {F("database", kDBName)});
  auto created = client_->Query("CREATE DATABASE " + influx::QuoteIdentifier(kDBName), {}, timeout);
  if (!created) {
    return Fail(created.error().Is(influx::kErrNoAnswer)
                    ? created.error()
                    : Error::WithText(influx::kErrNoAnswer, created.error().Text()));
  }
  return client_->WriteLines(kDBName, "ns", std::move(body), timeout);
}

namespace {

// Not taken: sent again later, in order.
bool NotTaken(const Error& error) {
  return error.Is(influx::kErrNoAnswer) || error.Is(influx::kErrNoDatabase);
}

const Error kErrStopDue = Error::New("the stop's time for sending the history is up");

}  // namespace

size_t InfluxPersistence::Send(const std::vector<Entry>& batch, std::optional<Error>& not_taken) {
  auto time = RequestTime();
  if (!time) {
    not_taken = kErrStopDue;
    return 0;
  }
  std::string body;
  for (const auto& e : batch) {
    body += NanoLine(e.line, e.place);
    body += '\n';
  }
  auto written = Write(std::move(body), *time);
  if (written) return batch.size();
  if (NotTaken(written.error())) {
    not_taken = written.error();
    return 0;
  }
  if (batch.size() == 1) {
    Lost(batch.front(), written.error());
    return 1;
  }
  // The server refused a sample of the request: each is sent alone, so that only the refused
  // ones are lost; within the stop's time like every request.
  for (size_t i = 0; i < batch.size(); ++i) {
    time = RequestTime();
    if (!time) {
      not_taken = kErrStopDue;
      return i;
    }
    auto one = Write(NanoLine(batch[i].line, batch[i].place) + '\n', *time);
    if (one) continue;
    if (NotTaken(one.error())) {
      not_taken = one.error();
      return i;
    }
    Lost(batch[i], one.error());
  }
  return batch.size();
}

bool InfluxPersistence::Delete(const Entry& deletion, std::optional<Error>& not_taken) {
  const auto time = RequestTime();
  if (!time) {
    not_taken = kErrStopDue;
    return false;
  }
  // A thing's measurements are "<id>.<property>": the pattern needs no escaping beyond the dot.
  const std::string command = deletion.whole_thing
                                  ? "DROP SERIES FROM /^" + std::to_string(deletion.thing) + "\\./"
                                  : "DROP MEASUREMENT " + influx::QuoteIdentifier(Measurement(
                                                              deletion.thing, deletion.name));
  auto dropped = client_->Query(command, kDBName, *time);
  // Without the database there is nothing left to drop.
  if (dropped || dropped.error().Is(influx::kErrNoDatabase)) return true;
  if (dropped.error().Is(influx::kErrNoAnswer)) {
    not_taken = dropped.error();
    return false;
  }
  // Each refused deletion is told: it is not tried again.
  logger_.Error("error deleting history",
                {F("thing", static_cast<unsigned long long>(deletion.thing)),
                 F("property", deletion.name), F("error", dropped.error())});
  return true;
}

void InfluxPersistence::Lost(const Entry& sample, const Error& error) {
  const std::string measurement = Measurement(sample.thing, sample.name);
  // The first of a cause is logged with the sample's time, the next ones of that cause within a
  // minute are counted.
  auto held = causes_.Pass(measurement + ": " + error.Text());
  if (!held) return;
  std::string text =
      error.Text().find("field type conflict") != std::string::npos
          ? "the value of " + measurement +
                " has another kind than its stored values; the sample is lost: " + error.Text()
          : LostSample(measurement, sample.line, error.Text()).Text();
  boot::Fields fields{F("error", text)};
  if (*held > 0) fields.push_back(F("repeated", static_cast<unsigned long long>(*held)));
  logger_.Error("error writing history", fields);
}

Status InfluxPersistence::Erase(uint64_t thing, const std::string* name) {
  std::lock_guard lock(m_);
  QueueDeletion(Entry{0, thing, name ? *name : std::string(), "", true, name == nullptr});
  RememberDeletions();
  wake_.notify_one();
  return Ok();
}

void InfluxPersistence::QueueDeletion(Entry deletion) {
  deletion.seq = next_seq_++;
  // A property made again after the drop starts its places afresh.
  if (deletion.whole_thing) {
    const std::string of = std::to_string(deletion.thing) + ".";
    std::erase_if(places_, [&](const auto& p) { return p.first.starts_with(of); });
  } else {
    places_.erase(Measurement(deletion.thing, deletion.name));
  }
  // What the queue holds of the thing or property goes now: the deletion would remove it anyway.
  std::erase_if(queue_, [&](const Entry& e) {
    if (!deletion.Covers(e)) return false;
    if (!e.deletion) {
      --samples_;
      bytes_ -= e.Cost();
    }
    return true;
  });
  if (log_) {
    record_.Begin(next_record_++);
    LogEntry(deletion);
    AppendToLog(record_.Finish());
  }
  queue_.push_back(std::move(deletion));
}

void InfluxPersistence::RememberDeletions() {
  std::vector<Entry> now;
  if (!in_flight_.empty() && in_flight_.front().deletion) now.push_back(in_flight_.front());
  for (const auto& e : queue_) {
    if (e.deletion) now.push_back(e);
  }
  deletions_ = std::move(now);
  if (options_.deletions_file.empty()) return;
  // Replaced durably: a crash of the machine leaves the old list or the new one, never an empty
  // file, and the removal of a done list is kept too (else a deletion would come back and drop
  // the samples of a property made again).
  Status st;
  if (deletions_.empty()) {
    st = files::RemoveFile(options_.deletions_file);
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : deletions_) {
      nlohmann::ordered_json item = {{"thing", d.thing}};
      if (!d.whole_thing) item["property"] = d.name;
      list.push_back(std::move(item));
    }
    st = files::ReplaceFile(options_.deletions_file, json::Write(list, {.trailing_newline = true}));
  }
  if (!st) logger_.Error("could not remember history deletions", {F("error", st.error())});
}

Result<std::vector<uint64_t>> InfluxPersistence::Things() {
  auto results = client_->Query("SHOW MEASUREMENTS", kDBName);
  if (!results && results.error().Is(influx::kErrNoDatabase)) return std::vector<uint64_t>{};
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
    if (!closed_) {
      flush_until_ = std::chrono::steady_clock::now() + options_.final_flush;
      stop_by_.store(std::chrono::duration_cast<Duration>(flush_until_.time_since_epoch()).count(),
                     std::memory_order_release);
    }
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
    const Entry sample{0, thing, name, "", false};
    for (const auto& d : deletions_) {
      if (d.Covers(sample)) return std::vector<values::HistoricalValue>{};
    }
  }
  // Whole milliseconds, as on the file store: every sample of a millisecond lies in the window
  // that holds its start, whatever its place within it.
  const auto [first_ms, last_ms] = WindowMillis(start, end);
  if (first_ms > last_ms) return std::vector<values::HistoricalValue>{};
  std::string query = "SELECT * FROM " + influx::QuoteIdentifier(Measurement(thing, name)) +
                      " WHERE time >= " + std::to_string(MillisToNanos(first_ms)) + " AND time < " +
                      std::to_string(MillisToNanos(last_ms + 1)) + " LIMIT " +
                      std::to_string(limit + 1);
  auto results = client_->Query(query, kDBName);
  // A server that lost its database holds nothing yet; the writer makes it again.
  if (!results && results.error().Is(influx::kErrNoDatabase)) {
    return std::vector<values::HistoricalValue>{};
  }
  // The reader is told what went wrong in a word; the log has the cause, once a minute.
  if (!results && results.error().Is(influx::kErrNoAnswer)) {
    LogCause(boot::Level::kError, "error reading history", results.error());
    return Fail(Error::WithText(values::kErrHistoryServer, "history server did not answer"));
  }
  if (!results) {
    LogCause(boot::Level::kError, "error reading history", results.error());
    return Fail(Error::WithText(values::kErrHistoryServer,
                                "history server refused the read: " + results.error().Text()));
  }
  const auto unexpected = [&](const Error& err) {
    LogCause(boot::Level::kError, "error reading history", err);
    return Fail(Error::WithText(values::kErrHistoryServer,
                                "history server gave an unexpected answer: " + err.Text()));
  };
  if (results->size() != 1) return unexpected(kErrNotOneResult);
  const auto& series = results->front().series;
  if (series.empty()) return std::vector<values::HistoricalValue>{};
  if (series.size() > 1) return unexpected(kErrTooManySeries);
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
  const std::filesystem::path dir(data_dir);
  VEYRA_TRY_ASSIGN(
      store, InfluxPersistence::Open(std::move(*client), std::move(logger),
                                     {.samples = settings.queue_samples,
                                      .bytes = settings.queue_bytes,
                                      .deletions_file = (dir / "influx-deletions.json").string(),
                                      .queue_log = (dir / "influx-queue").string(),
                                      .final_flush = settings.timeout}));
  return std::unique_ptr<HistoryDatabase>(std::move(store));
}

}  // namespace veyra::module::history::store
