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

// A sample whose millisecond has no place left (a million values of one property in it).
constexpr uint32_t kNoPlace = UINT32_MAX;
const Error kErrNoPlace = Error::New("its millisecond holds no more places");
// Damaged regions of the queue's log told one by one; the rest are told together.
constexpr size_t kDamageLines = 10;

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
  std::unique_ptr<QueueLog> log;
  QueueReplay replay;
  if (!options_.queue_log.empty()) {
    VEYRA_TRY_ASSIGN(opened, QueueLog::Open(options_.queue_log));
    log = std::move(opened);
    // Each damaged region is told with what it held, up to kDamageLines of them; the rest
    // together.
    size_t told = 0;
    QueueDamage more;
    size_t more_regions = 0;
    VEYRA_TRY_ASSIGN(read, log->Read([&](const QueueDamage& d) {
      boot::Fields fields{F("file", d.file), F("offset", static_cast<unsigned long long>(d.offset)),
                          F("bytes", static_cast<unsigned long long>(d.bytes))};
      if (!d.samples) {
        // Up to the end of the file, mostly a write the process did not finish (whose samples
        // nobody was told were kept): what it held is not known.
        fields.push_back(F("error", d.why));
        logger_.Warn("history queue log ends early, the rest of it is ignored", fields);
        return;
      }
      if (told++ < kDamageLines) {
        fields.push_back(F("samples", static_cast<unsigned long long>(*d.samples)));
        fields.push_back(F("deletions", static_cast<unsigned long long>(d.deletions.value_or(0))));
        fields.push_back(F("error", d.why));
        logger_.Error("history queue log damaged, what its records held there is lost", fields);
        return;
      }
      ++more_regions;
      more.bytes += d.bytes;
      more.samples = more.samples.value_or(0) + *d.samples;
      more.deletions = more.deletions.value_or(0) + d.deletions.value_or(0);
    }));
    if (more_regions > 0) {
      logger_.Error("history queue log damaged in more places, what its records held there is lost",
                    {F("regions", static_cast<unsigned long long>(more_regions)),
                     F("bytes", static_cast<unsigned long long>(more.bytes)),
                     F("samples", static_cast<unsigned long long>(more.samples.value_or(0))),
                     F("deletions", static_cast<unsigned long long>(more.deletions.value_or(0)))});
    }
    replay = std::move(read);
  }
  std::unique_lock lock(m_);
  queue_ = std::move(replay.entries);
  next_seq_ = replay.next_seq;
  if (replay.dropped > 0) {
    // Counted before anything else; the log is written afresh below.
    dropped_ = replay.dropped;
    ReportDropped(lock, true, "the last run dropped them before it ended");
  }
  // The deletions file is forced to disk and the log is not: a deletion the log lost with a crash
  // of the machine, or with a damaged region, is done after what the log kept. One the log holds
  // is done in its place.
  std::vector<const Entry*> pending;
  for (const auto& e : queue_) {
    if (e.deletion) pending.push_back(&e);
  }
  std::vector<Entry> missing;
  for (const auto& [thing, name] : remembered) {
    Entry d{0, thing, name.value_or(""), "", true, !name, std::nullopt};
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
  settled_ = (queue_.empty() ? next_seq_ : queue_.front().seq) - 1;
  if (!queue_.empty()) {
    logger_.Info("history queued by the last run is sent first",
                 {F("samples", static_cast<unsigned long long>(samples_)),
                  F("deletions", static_cast<unsigned long long>(deletions))});
  }
  ReportDropped(lock, true, "the queue left by the last run is beyond the bound");
  // From here on the log holds the queue as it is now, in the present layout.
  log_ = std::move(log);
  if (log_ && !queue_.empty()) {
    CompactLog();
  } else if (log_) {
    if (Status st = log_->Clear(); !st) {
      logger_.Error("error writing history queue log", {F("error", st.error())});
    }
  }
  if (deletions > 0 || !remembered.empty()) RememberDeletions();
  return Ok();
}

InfluxPersistence::~InfluxPersistence() { (void)Close(); }  // a destructor has no one to tell

Result<InfluxPersistence::Entry> InfluxPersistence::Prepare(uint64_t thing, const std::string& name,
                                                            const api::ValueUpdated& value) const {
  influx::Point point;
  point.measurement = Measurement(thing, name);
  Flatten(value.value(), "$", point.fields);
  point.time = value.timestamp();
  VEYRA_TRY_ASSIGN(line, influx::Line(point));
  return Entry{0, thing, name, std::move(line), false, false, std::nullopt};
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
    queue_.push_back(std::move(e));
  }
  if (log_ && (queue_.size() > first || dropped_ > dropped)) {
    // One write for the list, with the count of the drops: the publisher returns once it is in
    // the log.
    for (size_t i = first; i < queue_.size(); ++i) log_->Add(queue_[i]);
    WriteLog();
    // A full queue logs a count with every publish while the server is away.
    CompactLogWhenLarge();
  }
  most_samples_ = std::max(most_samples_, samples_);
  most_bytes_ = std::max(most_bytes_, bytes_);
  wake_.notify_one();
  ReportDropped(lock, false, "the queue for the influx server is full");
}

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

void InfluxPersistence::WriteLog() {
  Status st = log_->Write(Marks());
  if (st) {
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
  if (Status st = log_->Compact(in_flight_, queue_, Marks()); !st) {
    logger_.Error("error writing history queue log", {F("error", st.error())});
  }
}

void InfluxPersistence::CompactLogWhenLarge() {
  if (log_->bytes() > kCompactLogAt && log_->bytes() > 2 * bytes_) CompactLog();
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
  if (log_) WriteLog();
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
  // Notes that the server did not take a request and waits before the next; false once the
  // store is closed.
  const auto away = [&](const char* message, const Error& why) {
    if (!away_) {
      away_ = true;
      most_samples_ = samples_;
      most_bytes_ = bytes_;
    }
    // Each cause once a minute while it lasts (a missing retention policy after the first
    // "engine is closed", a database the user may not make).
    LogCause(boot::Level::kWarn, message, why);
    if (closed_) return false;
    wake_.wait_for(lock, retry, [&] { return closed_; });
    retry = std::min(retry * 2, kLastRetry);
    return true;
  };
  const auto back = [&] {
    if (away_) {
      away_ = false;
      logger_.Info("influx server takes the history again",
                   {F("most_queued", static_cast<unsigned long long>(most_samples_)),
                    F("most_bytes", static_cast<unsigned long long>(most_bytes_))});
    }
    retry = kFirstRetry;
  };
  for (;;) {
    if (!made_ && !closed_) {
      ReportDropped(lock, false, "the queue for the influx server is full");
      // A server away at the start: the queue holds the history until it answers.
      lock.unlock();
      std::optional<Error> not_taken;
      const bool made = MakeDatabase(not_taken);
      lock.lock();
      if (!made) {
        away("influx server does not answer, the history is kept until it does", *not_taken);
        continue;
      }
      made_ = true;
      back();
    }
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
    std::optional<Error> not_taken;
    size_t settled = 0;
    const bool sent = deletion || PlaceInFlight(lock, not_taken);
    if (sent) {
      lock.unlock();
      settled =
          deletion ? (Delete(in_flight_.front(), not_taken) ? 1 : 0) : Send(in_flight_, not_taken);
      lock.lock();
    }
    // Samples a timed-out write carried stay unconfirmed until a later request settles them.
    if (settled > 0) unconfirmed = false;
    if (sent && not_taken && !deletion && not_taken->Is(influx::kErrTimedOut)) unconfirmed = true;
    if (settled > 0) {
      settled_ = in_flight_[settled - 1].seq;
      for (size_t i = 0; i < settled && !deletion; ++i) {
        --samples_;
        bytes_ -= in_flight_[i].Cost();
      }
      if (deletion) {
        // The property, or the thing, starts its places afresh: the server holds none of it.
        const Entry& d = in_flight_.front();
        const std::string of = std::to_string(d.thing) + ".";
        std::erase_if(places_, [&](const auto& p) {
          return d.whole_thing ? p.first.starts_with(of) : p.first == of + d.name;
        });
      }
      in_flight_.erase(in_flight_.begin(),
                       in_flight_.begin() + static_cast<std::ptrdiff_t>(settled));
      // The deletions file lets go of a deletion before the log marks it done: a kill between
      // the two has the log do it again, in its place.
      if (deletion) RememberDeletions();
      if (log_) {
        if (in_flight_.empty() && queue_.empty()) {
          if (Status st = log_->Clear(); !st) {
            logger_.Error("error writing history queue log", {F("error", st.error())});
          }
          // The drops not yet counted in the log outlive the queue.
          if (dropped_ > 0) WriteLog();
        } else {
          WriteLog();
          CompactLogWhenLarge();
        }
      }
    }
    if (!not_taken) {
      back();
      continue;
    }
    if (!away("influx server does not take the history, it is kept and sent again", *not_taken)) {
      break;
    }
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

Status InfluxPersistence::CreateDatabase(Duration timeout) {
  auto created = client_->Query("CREATE DATABASE " + influx::QuoteIdentifier(kDBName), {}, timeout);
  if (!created) return Fail(created.error());
  return Ok();
}

Status InfluxPersistence::Write(std::string body, Duration timeout) {
  auto written = client_->WriteLines(kDBName, "ns", body, timeout);
  if (written || !written.error().Is(influx::kErrNoDatabase)) return written;
  // The server lost its storage (a new volume, a restore, a DROP DATABASE): the database is made
  // again and the write repeated, so that nothing acknowledged is lost.
  logger_.Warn("influx database not found, it is made again", {F("database", kDBName)});
  auto created = CreateDatabase(timeout);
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

bool InfluxPersistence::MakeDatabase(std::optional<Error>& not_taken) {
  const auto time = RequestTime();
  if (!time) {
    not_taken = kErrStopDue;
    return false;
  }
  auto created = CreateDatabase(*time);
  if (created) return true;
  if (created.error().Is(influx::kErrNoAnswer)) {
    not_taken = created.error();
    return false;
  }
  // A user who may not make databases writes to one made for it.
  logger_.Error("could not make the influx database, the history goes to it if it exists",
                {F("database", kDBName), F("error", created.error())});
  return true;
}

bool InfluxPersistence::PlaceInFlight(std::unique_lock<std::mutex>& lock,
                                      std::optional<Error>& not_taken) {
  if (std::all_of(in_flight_.begin(), in_flight_.end(), [](const Entry& e) { return e.place; })) {
    return true;
  }
  lock.unlock();
  auto places = Places(in_flight_, not_taken);
  lock.lock();
  if (!places) return false;
  // Logged before the request: sent again, after a kill too, a sample keeps its place.
  size_t next = 0;
  for (auto& e : in_flight_) {
    if (e.place) continue;
    e.place = (*places)[next++];
    if (log_) log_->AddPlace(e.seq, *e.place);
  }
  if (log_) WriteLog();
  return true;
}

Result<std::vector<std::optional<int64_t>>> InfluxPersistence::LastTimes(
    const std::vector<std::string>& queries) {
  std::vector<std::optional<int64_t>> out(queries.size());
  const auto time = RequestTime();
  if (!time) return Fail(kErrStopDue);
  std::string command;
  for (const auto& q : queries) command += q + ";";
  auto results = client_->Query(command, kDBName, *time, "ns");
  // Without the database the server holds nothing.
  if (!results && results.error().Is(influx::kErrNoDatabase)) return out;
  if (!results) return Fail(results.error());
  if (results->size() != queries.size()) return Fail(kErrNotOneResult);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& series = (*results)[i].series;
    if (series.empty() || series.front().values.empty()) continue;
    const auto& s = series.front();
    const auto col = std::find(s.columns.begin(), s.columns.end(), "time") - s.columns.begin();
    const auto& row = s.values.front();
    if (static_cast<size_t>(col) < row.size() && row[col].is_number_integer()) {
      out[i] = row[col].get<int64_t>();
    }
  }
  return out;
}

std::optional<std::vector<uint32_t>> InfluxPersistence::Places(const std::vector<Entry>& batch,
                                                               std::optional<Error>& not_taken) {
  // The samples' measurements and milliseconds; those beyond what nanoseconds count get place 0
  // (the server refuses them).
  struct At {
    std::string measurement;
    int64_t ms = 0;
    int64_t ns = 0;  // the millisecond's first nanosecond
    bool counted = false;
  };
  std::vector<At> at;
  at.reserve(batch.size());
  for (const auto& e : batch) {
    At a{Measurement(e.thing, e.name), LineMillis(e.line)};
    a.counted = a.ms >= INT64_MIN / 1'000'000 && a.ms <= (INT64_MAX - 999'999) / 1'000'000;
    if (a.counted) a.ns = a.ms * 1'000'000;
    at.push_back(std::move(a));
  }
  // What a refusal of the server leaves: places from what this run gave alone.
  const auto refused = [&](const Error& error) {
    LogCause(boot::Level::kError,
             "could not read the places of the history's samples from the influx server, a "
             "sample may replace one of an earlier run",
             error);
  };
  // The queries' last times: none known where the server refused them; `not_taken` set where
  // it did not answer (the batch waits).
  const auto last_times = [&](const std::vector<std::string>& qs) {
    auto times = LastTimes(qs);
    if (times) return std::move(*times);
    if (NotTaken(times.error())) {
      not_taken = times.error();
    } else {
      refused(times.error());
    }
    return std::vector<std::optional<int64_t>>(qs.size());
  };
  // The latest point of each measurement this run has not asked about.
  std::vector<std::string> unknown;
  std::vector<std::string> queries;
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::string& m = at[i].measurement;
    if (batch[i].place || !at[i].counted || places_.count(m) ||
        std::find(unknown.begin(), unknown.end(), m) != unknown.end()) {
      continue;
    }
    unknown.push_back(m);
    queries.push_back("SELECT * FROM " + influx::QuoteIdentifier(m) +
                      " ORDER BY time DESC LIMIT 1");
  }
  if (!queries.empty()) {
    auto times = last_times(queries);
    if (not_taken) return std::nullopt;
    for (size_t i = 0; i < unknown.size(); ++i) {
      Latest& latest = places_[unknown[i]];
      if (!times[i]) continue;
      const int64_t ns = *times[i];
      latest.ms = ns / 1'000'000 - (ns % 1'000'000 < 0 ? 1 : 0);
      latest.place = static_cast<uint32_t>(ns - latest.ms * 1'000'000);
    }
  }
  // The milliseconds behind their measurement's latest one, where the server may hold points:
  // its last place in each, asked in one request. The walk follows the one that gives the places.
  std::map<std::pair<std::string, int64_t>, int64_t> last;  // the last place; -1: none
  std::vector<std::pair<std::string, int64_t>> behind;
  queries.clear();
  {
    std::unordered_map<std::string, int64_t> latest;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto known = places_.find(at[i].measurement);
      if (!at[i].counted || known == places_.end()) continue;
      int64_t& ms = latest.try_emplace(at[i].measurement, known->second.ms).first->second;
      if (at[i].ms > ms) {
        ms = at[i].ms;
      } else if (!batch[i].place && at[i].ms < ms &&
                 last.try_emplace({at[i].measurement, at[i].ms}, -1).second) {
        behind.emplace_back(at[i].measurement, at[i].ms);
        queries.push_back("SELECT * FROM " + influx::QuoteIdentifier(at[i].measurement) +
                          " WHERE time >= " + std::to_string(at[i].ns) + " AND time <= " +
                          std::to_string(at[i].ns + 999'999) + " ORDER BY time DESC LIMIT 1");
      }
    }
  }
  if (!queries.empty()) {
    auto times = last_times(queries);
    if (not_taken) return std::nullopt;
    for (size_t i = 0; i < behind.size(); ++i) {
      if (times[i]) last[behind[i]] = *times[i] - behind[i].second * 1'000'000;
    }
  }
  std::vector<uint32_t> out;
  for (size_t i = 0; i < batch.size(); ++i) {
    const At& a = at[i];
    auto known = places_.find(a.measurement);
    if (!a.counted || known == places_.end()) {
      if (!batch[i].place) out.push_back(0);
      continue;
    }
    Latest& latest = known->second;
    auto& in_ms = last.try_emplace({a.measurement, a.ms}, -1).first->second;
    int64_t place = 0;
    if (batch[i].place) {
      place = *batch[i].place;
    } else if (a.ms > latest.ms) {
      place = 0;
    } else if (a.ms == latest.ms) {
      place = int64_t{latest.place} + 1;
    } else {
      place = in_ms + 1;
    }
    if (place > 999'999) {
      out.push_back(kNoPlace);
      continue;
    }
    if (a.ms > latest.ms || (a.ms == latest.ms && place > latest.place)) {
      latest = {a.ms, static_cast<uint32_t>(place)};
    }
    in_ms = std::max(in_ms, place);
    if (!batch[i].place) out.push_back(static_cast<uint32_t>(place));
  }
  return out;
}

size_t InfluxPersistence::Send(const std::vector<Entry>& batch, std::optional<Error>& not_taken) {
  auto time = RequestTime();
  if (!time) {
    not_taken = kErrStopDue;
    return 0;
  }
  std::string body;
  for (const auto& e : batch) {
    if (*e.place == kNoPlace) continue;
    body += NanoLine(e.line, *e.place);
    body += '\n';
  }
  auto written = body.empty() ? Status(Ok()) : Write(std::move(body), *time);
  if (written) {
    for (const auto& e : batch) {
      if (*e.place == kNoPlace) Lost(e, kErrNoPlace);
    }
    return batch.size();
  }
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
    if (*batch[i].place == kNoPlace) {
      Lost(batch[i], kErrNoPlace);
      continue;
    }
    time = RequestTime();
    if (!time) {
      not_taken = kErrStopDue;
      return i;
    }
    auto one = Write(NanoLine(batch[i].line, *batch[i].place) + '\n', *time);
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
  QueueDeletion(
      Entry{0, thing, name ? *name : std::string(), "", true, name == nullptr, std::nullopt});
  RememberDeletions();
  wake_.notify_one();
  return Ok();
}

void InfluxPersistence::QueueDeletion(Entry deletion) {
  deletion.seq = next_seq_++;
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
    log_->Add(deletion);
    WriteLog();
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
    const Entry sample{0, thing, name, "", false, false, std::nullopt};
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
