// The history store on an InfluxDB 1.x server: one measurement "<thing>.<property>" per
// property in the database "corvane", a value flattened into one field per leaf named by the
// leaf's path ("$", "$[0]", "$[\"member\"]"), the sample's time in nanoseconds: its millisecond
// plus its place among the samples of the measurement in that millisecond, after every one the
// server holds there, so that each is kept; read back cut to the millisecond.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/history/internal/store/influx_queue.h"
#include "module/history/internal/store/store.h"
#include "platform/base/log.h"
#include "platform/influx/client.h"

namespace veyra::module::history::store {

inline constexpr char kDBName[] = "corvane";
inline const Error kErrNotOneResult = Error::New("no or too many result for query");
inline const Error kErrTooManySeries = Error::New("too many series from the result");
// A sample the server refused, or one after Close; the text names its measurement and time.
inline const Error kErrSampleLost = Error::New("history sample lost");

// The leaves of `value` below `path`, added to `fields`.
void Flatten(const google::protobuf::Value& value, const std::string& path,
             std::vector<std::pair<std::string, influx::FieldValue>>& fields);

// Rebuilds one value from the fields of a row.
class Expander {
 public:
  // Puts the cell at the path; paths of list elements must come in ascending index order.
  void Append(std::string_view path, const nlohmann::json& cell);
  google::protobuf::Value value;
};

// One sample per row of the series, in the server's order.
std::vector<values::HistoricalValue> GetHistory(const influx::Series& series);

// How the store keeps what the server has not taken yet.
struct InfluxQueueOptions {
  // The bound of the queue: samples, and bytes of their entries. A sample beyond is dropped.
  size_t samples = 100'000;
  size_t bytes = size_t{64} << 20;
  // The file that remembers the deletions the server has not done yet; none when empty.
  std::string deletions_file;
  // The log that keeps the queue across the end of the process, a kill included
  // ("<queue_log>.0" and ".1"); the queue lives in memory only when empty.
  std::string queue_log;
  // How long Close goes on sending the queue while the server takes it.
  Duration final_flush = std::chrono::seconds(5);
};

// Lets the log lines of one cause through at most once per interval (a minute). Causes are told
// apart by their text with its digits left out: times, ports and counts change from one line to
// the next. Thread-safe.
class CauseGates {
 public:
  explicit CauseGates(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                      LogGate::Clock now = nullptr)
      : interval_(interval), now_(std::move(now)) {}
  // As LogGate::Pass, for the cause of `text`.
  std::optional<uint64_t> Pass(std::string_view text);

 private:
  const std::chrono::steady_clock::duration interval_;
  const LogGate::Clock now_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<LogGate>, std::less<>> gates_;
};

// The most samples, and bytes of lines, one write request carries.
inline constexpr size_t kInfluxBatch = 1000;
inline constexpr size_t kInfluxBatchBytes = size_t{1} << 20;

// Samples and deletions are queued in their order and sent by a thread of the store's own,
// many samples in one request, so that a slow, hung or absent server never holds up the
// publishers of values. What the server did not take (no answer, a status from 500 up, or a
// database that is missing, which is made again) is sent again, in order, until it does: writes
// of the same points are idempotent. Only a sample beyond the queue's bound is dropped, counted
// and logged at most once a second (the count is kept in the queue's log until that line is
// written, so that a kill loses none); one the server refuses (a value of another kind than the
// stored ones) is logged as lost. Why the server does not take the history, or refuses a sample
// or a read, is logged at most once a minute per cause.
//
// The queue is appended to its log (one write per list queued, no disk flush) before Store
// returns, and what the server took is marked there, so that the end of the process, even a kill,
// loses nothing queued: the next start sends it first. A deletion is also remembered in a file
// replaced durably until the server has done it, and until then the property reads as empty.
//
// A server away at the start holds up nothing: the writer makes the database once the server
// answers, and the queue waits for it meanwhile.
//
// A sample gets its place within its millisecond just before its first request, in the order
// of the queue: the next after the last one this run gave at the latest millisecond of its
// measurement, or, at an earlier millisecond, the next after the last one the server holds
// there (the server holds all the writer sent before), so that no value of an earlier run is
// replaced and a millisecond lists its values in the order they were queued. The places are
// logged before the request, so that a request sent again carries the same ones.
class InfluxPersistence : public HistoryDatabase {
 public:
  // Reads the deletions file and the queue's log, queues what they hold before anything else
  // and starts the writer; asks nothing of the server. A deletions file that cannot be read
  // (whatever stands at its path) fails it with a text that names the file and what to do:
  // starting without it could bring deleted history back. A damaged region of the queue's log
  // loses only its records, logged with what they held.
  static Result<std::unique_ptr<InfluxPersistence>> Open(std::unique_ptr<influx::Client> client,
                                                         boot::Logger logger,
                                                         InfluxQueueOptions options = {});
  ~InfluxPersistence() override;
  // Queues the sample. Refused at once: a sample that gives no field, and any after Close.
  Status Store(uint64_t thing, const std::string& name, const api::ValueUpdated& value) override;
  // The same for the list, queued at once.
  Status StoreAll(const std::vector<Sample>& samples) override;
  // The samples inside the window that the server holds; an empty list for a property never
  // written, and for one whose deletion is not done yet.
  Result<std::vector<values::HistoricalValue>> Get(uint64_t thing, const std::string& name,
                                                   int64_t start, int64_t end,
                                                   size_t limit) override;
  // Queues the drop of the property's measurement, or of every measurement of the thing, behind
  // the samples queued before, and remembers it; the samples of the queue it covers go at once.
  Status Erase(uint64_t thing, const std::string* name) override;
  // From the names of the measurements ("<thing>.<property>").
  Result<std::vector<uint64_t>> Things() override;
  // Sends the queue for InfluxQueueOptions::final_flush at most (no request outlasts it), ending
  // at the first request the server does not take; what is left stays in the queue's log for the
  // next start (counted in the log; without a log the samples are dropped). A request that
  // timed out is counted as not confirmed: the server may have taken it.
  Status Close() override;

 private:
  InfluxPersistence(std::unique_ptr<influx::Client> client, boot::Logger logger,
                    InfluxQueueOptions options);
  using Entry = QueueEntry;

  Result<Entry> Prepare(uint64_t thing, const std::string& name,
                        const api::ValueUpdated& value) const;
  // Rebuilds the queue from the log and the deletions file, then writes it to the log afresh.
  Status Load();
  // Queues the deletion behind the queue, dropping the queued entries it covers. Under `m_`.
  void QueueDeletion(Entry deletion);
  // What the log's records carry besides their entries. Under `m_`.
  QueueMarks Marks() const { return {settled_, dropped_, next_seq_}; }
  // Writes what was added to the log with the marks. Under `m_`. A failed write is logged; the
  // queue goes on in memory.
  void WriteLog();
  // Replaces the log's content with the entries in flight and queued. Under `m_`.
  void CompactLog();
  // Compacts the log once it is large and mostly settled entries or drop counts. Under `m_`.
  void CompactLogWhenLarge();
  // What a request may take now: the client's limit, or the time left before the stop's
  // deadline; nullopt once that has passed.
  std::optional<Duration> RequestTime() const;
  // Writes the lines in one request; a missing database is made again and the write repeated.
  Status Write(std::string body, Duration timeout);
  // Queues the samples the bound has room for and counts the others as dropped.
  void Queue(std::vector<Entry> samples);
  // Sends "CREATE DATABASE" for "corvane" (which leaves one that exists as it is).
  Status CreateDatabase(Duration timeout);
  // Makes the database "corvane" when it is missing; false with `not_taken` when the server did
  // not take the request. A refusal is logged and counts as done: the writes tell the rest.
  bool MakeDatabase(std::optional<Error>& not_taken);
  // Gives the samples in flight that have none their places (Places) and logs them; false with
  // `not_taken` when the server did not answer. Under `m_`, which it lets go meanwhile.
  bool PlaceInFlight(std::unique_lock<std::mutex>& lock, std::optional<Error>& not_taken);
  // The places of the batch's samples that have none yet, in their order (kNoPlace for one
  // whose millisecond has no room left); nullopt with `not_taken` when the server did not
  // answer. Writer only.
  std::optional<std::vector<uint32_t>> Places(const std::vector<Entry>& batch,
                                              std::optional<Error>& not_taken);
  // The last time in nanoseconds that each query finds (one row each), sent in one request.
  Result<std::vector<std::optional<int64_t>>> LastTimes(const std::vector<std::string>& queries);
  // Logs `message` with `error` at `level` when its cause is due (CauseGates).
  void LogCause(boot::Level level, const char* message, const Error& error,
                boot::Fields fields = {});
  void Run();
  // Moves the next request's entries from the queue to `in_flight_`. Under `m_`.
  void Take();
  // Sends the samples; the number of them settled from the front (written, or refused and
  // logged as lost). Fewer than all when the server did not take a request: `not_taken` says
  // why.
  size_t Send(const std::vector<Entry>& batch, std::optional<Error>& not_taken);
  // Done, or refused and logged: true.
  bool Delete(const Entry& deletion, std::optional<Error>& not_taken);
  void Lost(const Entry& sample, const Error& error);
  // Writes the deletions queued or under way to the deletions file. Under `m_`.
  void RememberDeletions();
  // Logs the samples dropped since the last such line, once a second at most unless `now`, and
  // then marks them counted in the queue's log.
  void ReportDropped(std::unique_lock<std::mutex>& lock, bool now, const char* reason);

  std::unique_ptr<influx::Client> client_;
  boot::Logger logger_;
  const InfluxQueueOptions options_;
  std::unique_ptr<QueueLog> log_;  // none without InfluxQueueOptions::queue_log
  uint64_t next_seq_ = 1;          // of the next entry
  uint64_t settled_ = 0;           // every entry up to it is done
  bool log_failing_ = false;       // the last write to the log failed (and was logged)
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  // Taken from the front of the queue and sent until the server takes them: samples, or one
  // deletion. Changed only by the writer, under `m_`.
  std::vector<Entry> in_flight_;
  // The samples queued and in flight, and their bytes; the most of them since the server went
  // away.
  size_t samples_ = 0;
  size_t bytes_ = 0;
  size_t most_samples_ = 0;
  size_t most_bytes_ = 0;
  // The deletions queued or under way, as the deletions file holds them.
  std::vector<Entry> deletions_;
  size_t dropped_ = 0;  // since the last line that counted them
  // Per measurement whose places the writer knows, its latest millisecond (of the server's or
  // of this run's samples) and the last place in it. Writer only.
  struct Latest {
    int64_t ms = INT64_MIN;
    uint32_t place = 0;
  };
  std::unordered_map<std::string, Latest> places_;
  bool made_ = false;  // the database was made, or the server refused to make it. Writer only.
  CauseGates causes_;
  std::chrono::steady_clock::time_point dropped_reported_{};
  bool away_ = false;  // the last request was not taken
  bool closed_ = false;
  std::chrono::steady_clock::time_point flush_until_{};
  // flush_until_ in nanoseconds of the steady clock once Close began, else 0; read without `m_`
  // by the requests under way.
  std::atomic<int64_t> stop_by_{0};
  std::thread writer_;
};

// The store on the server of `settings`; the writer makes the database "corvane" once the server
// answers. Deletions the server has not done are remembered in "influx-deletions.json" in
// `data_dir` (the working directory when empty), the queue in "influx-queue.0" and
// "influx-queue.1" there.
Result<std::unique_ptr<HistoryDatabase>> NewInflux(const InfluxSettings& settings,
                                                   boot::Logger logger,
                                                   const std::string& data_dir);

}  // namespace veyra::module::history::store
