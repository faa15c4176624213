// Where the history keeps its samples: one interface, and the store on the key-value file
// "history.db" below the data directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "common/boot/logger/logger.h"
#include "common/utils/multi_error.h"
#include "module/history/internal/store/page_parts.h"
#include "module/history/internal/store/write_ahead_log.h"
#include "module/history/internal/values/page.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::kv {
class Env;
}

namespace veyra::module::history::store {

// One value of a property to record.
struct Sample {
  uint64_t thing = 0;
  std::string name;
  api::ValueUpdated value;
};

class HistoryDatabase {
 public:
  virtual ~HistoryDatabase() = default;
  // Records the value's `Timestamp` (Unix milliseconds) and `Value` for the property.
  virtual Status Store(uint64_t thing, const std::string& name, const api::ValueUpdated& value) = 0;
  // Records the samples in their order as Store does, with the failures of all of them.
  virtual Status StoreAll(const std::vector<Sample>& samples);
  // The samples of the property from `start` (included) to `end` (excluded), in Unix
  // nanoseconds, at most `limit` of them (values::kErrTooManySamples beyond): windows that
  // follow one another hold each sample once. values::kErrPropertyNotFound when the store holds
  // nothing for the property at all.
  virtual Result<std::vector<values::HistoricalValue>> Get(uint64_t thing, const std::string& name,
                                                           int64_t start, int64_t end,
                                                           size_t limit) = 0;
  // The JSON of `page` (values::Encode) holding the samples Get gives for the page's thing, the
  // property and the window, in parts; Get's failures.
  virtual Result<std::unique_ptr<PageParts>> OpenPage(values::PropertyHistory page,
                                                      const std::string& name, int64_t start,
                                                      int64_t end, size_t limit);
  // The same in one text.
  Result<std::string> EncodePage(values::PropertyHistory page, const std::string& name,
                                 int64_t start, int64_t end, size_t limit);
  // Removes every sample of the thing, or of its property `*name`, from wherever the store keeps
  // them, so that nothing of a deleted thing or property is ever read again. Samples that arrive
  // afterwards are kept as usual. A store on a server may do it later, in turn with its writes.
  virtual Status Erase(uint64_t thing, const std::string* name) = 0;
  // The ids of the things the store holds samples of, ascending.
  virtual Result<std::vector<uint64_t>> Things() = 0;
  virtual Status Close() = 0;

 protected:
  // What `prepare(thing, name, value)` makes of each sample, in order; the failures go to `errs`.
  template <class T, class Fn>
  static std::vector<T> PrepareEach(const std::vector<Sample>& samples, utils::MultiError& errs,
                                    Fn prepare) {
    std::vector<T> out;
    out.reserve(samples.size());
    for (const auto& s : samples) {
      Result<T> one = prepare(s.thing, s.name, s.value);
      if (one) {
        out.push_back(std::move(*one));
      } else {
        errs.Append(one.error());
      }
    }
    return out;
  }
};

// The milliseconds of the window [start, end) of nanoseconds, both included: the first at or
// after `start` and the last before `end`. The first is greater than the last when the window
// holds no millisecond. Every sample of a millisecond lies in the window that holds its start.
std::pair<int64_t, int64_t> WindowMillis(int64_t start, int64_t end);

// Samples are queued and appended to the write-ahead log 100 at a time, in one write, and at
// the latest this long after the first of them was queued.
inline constexpr size_t kQueueSize = 100;
inline constexpr std::chrono::milliseconds kLogQueueAfter{1000};

// When logged samples are written to the key-value file.
struct CommitOptions {
  // As soon as this many are logged,
  size_t group = 20'000;
  // or this long after the first of them was logged.
  std::chrono::milliseconds interval{100};
  // Logging waits while this many are logged and not yet written (the disk is behind).
  size_t max_unwritten = 100'000;
};

// The store on the key-value file. Store and StoreAll are called from one thread (the bus
// delivery); Get from any number of request threads beside it.
//
// A full queue is appended to the write-ahead log beside the file in one write, without a disk
// flush, and so is one that did not fill within kLogQueueAfter: the end of the process, even a
// kill, loses only the queue, at most the last second of samples (and a list being handed
// over). A thread of the store writes what was logged to the file in one transaction per group
// (CommitOptions), forced to disk with the record of its commit, then cuts the log; opening the
// store writes the batches of the log that the file does not hold yet. A crash of the machine
// may lose what the log held beyond the last group, never the file's consistency. The file
// holds, under a key no sample key can take, the sequence number of the last batch it holds.
//
// Store and StoreAll return once their samples are queued (a full queue logged): every read
// after that finds them.
class BoltDBPersistence : public HistoryDatabase {
 public:
  // Opens the store on `db`, with its log in "<log_path>.0" and "<log_path>.1" (created 0640),
  // after writing the batches of the log that `db` does not hold yet; the end of a log file
  // that cannot be read is ignored and logged.
  static Result<std::unique_ptr<BoltDBPersistence>> Open(std::unique_ptr<kv::Env> db,
                                                         const std::string& log_path,
                                                         boot::Logger logger,
                                                         PageOptions pages = {},
                                                         CommitOptions commits = {});
  // Ends the store's threads without writing what is queued or logged: the log keeps it.
  ~BoltDBPersistence() override;

  // A sample whose property name cannot be part of a key is refused here, before it is
  // queued, so that it never spoils a batch. After Close a sample is logged and dropped.
  Status Store(uint64_t thing, const std::string& name, const api::ValueUpdated& value) override;
  // Queues the whole list before the queue is logged, so that a list of many samples takes
  // one write rather than one per 100. The keys and records are made before the store's
  // lock is taken; a failed log write is logged (the batch is still written with its group).
  Status StoreAll(const std::vector<Sample>& samples) override;
  // The samples in the file in time order, then the matching logged and queued ones in their
  // order.
  Result<std::vector<values::HistoricalValue>> Get(uint64_t thing, const std::string& name,
                                                   int64_t start, int64_t end,
                                                   size_t limit) override;
  // The window is walked once in a read transaction, its records copied out in batches that are
  // encoded in parallel while the page is sent (ParallelPage); plain values go to JSON straight
  // from their records.
  Result<std::unique_ptr<PageParts>> OpenPage(values::PropertyHistory page, const std::string& name,
                                              int64_t start, int64_t end, size_t limit) override;
  // Drops the queued samples, waits until the batches logged so far are in the file (so that
  // neither the committer nor a replay of the log brings samples back), then removes the keys
  // from the file in one transaction.
  Status Erase(uint64_t thing, const std::string* name) override;
  Result<std::vector<uint64_t>> Things() override;
  // Writes what is logged and queued to the file, forces it to disk, empties the log and closes
  // the file. A sample that could not be written fails it.
  Status Close() override;

 private:
  struct Queued {
    uint64_t thing;
    std::string name;
    // Made with sequence 0; Append gives it the sample's sequence within its millisecond.
    std::string key;
    std::string record;
    values::HistoricalValue sample;
    // The length of the property's prefix at the start of `key`.
    size_t prefix_size = 0;
  };
  // What one write appended to the log.
  struct Batch {
    uint64_t seq;
    std::chrono::steady_clock::time_point logged;
    std::vector<Queued> samples;
  };
  // What a read takes from memory before it opens its read transaction: the logged batches and
  // the matching queued samples, which the queue's batch will carry as `queue_seq`.
  struct Unwritten {
    std::vector<std::shared_ptr<const Batch>> batches;
    std::vector<values::HistoricalValue> queued;
    bool queue_has_property = false;  // in the window or not
    uint64_t queue_seq = 0;
  };

  BoltDBPersistence(std::unique_ptr<kv::Env> db, std::unique_ptr<WriteAheadLog> log,
                    uint64_t next_seq, boot::Logger logger, PageOptions pages,
                    CommitOptions commits);

  // The queue entry of a sample: its key and record; a name no key can hold fails.
  static Result<Queued> Prepare(uint64_t thing, const std::string& name,
                                const api::ValueUpdated& value);
  // Gives the entry its sequence and queues it, or logs and drops it after Close. Under the
  // write lock.
  Status Append(Queued q);
  // Queues the prepared list whole, once there is room, and logs a full queue: when this
  // returns, every read finds the list's samples. The samples whose sequence could not be found
  // fail it.
  Status Queue(std::vector<Queued> list);
  // Waits, under the write lock, until the logged samples not yet in the file are fewer than
  // CommitOptions::max_unwritten.
  void WaitForRoom(std::unique_lock<std::shared_mutex>& lock);
  // Appends the queue to the log as one batch and empties it. Under the write lock.
  void LogQueue();
  // The thread that writes logged batches to the file and cuts the log, until StopCommitting.
  void CommitLoop();
  void StopCommitting();
  // Writes the entries and the sequence number `seq` in one transaction; when that fails, in
  // halves, down to single samples, so that only the samples that cannot be written are lost.
  Status Commit(const std::vector<std::pair<std::string_view, std::string_view>>& entries,
                uint64_t seq);
  // The halves of entries [from, to) whose transaction failed.
  void CommitHalves(const std::vector<std::pair<std::string_view, std::string_view>>& entries,
                    size_t from, size_t to, utils::MultiError& errs);
  Status CommitBatches(const std::vector<std::shared_ptr<const Batch>>& batches);
  // Under `m_`: has the committer write what is logged now, and waits for it; false when the
  // store stopped first.
  bool WriteLoggedNow(std::unique_lock<std::shared_mutex>& lock);
  Unwritten TakeUnwritten(uint64_t thing, const std::string& name, int64_t start_ms,
                          int64_t end_ms);
  // The samples of the window in `unwritten` that a read transaction whose file holds the
  // batches up to `written` has not seen, logged ones first; `property_found` is set when
  // any of those batches or the queue holds a sample of the property, in the window or not.
  static std::vector<values::HistoricalValue> Unseen(const Unwritten& unwritten, uint64_t written,
                                                     uint64_t thing, const std::string& name,
                                                     int64_t start_ms, int64_t end_ms,
                                                     bool& property_found);

  std::unique_ptr<kv::Env> db_;
  std::unique_ptr<WriteAheadLog> log_;
  boot::Logger logger_;
  const PageOptions pages_;
  const CommitOptions commits_;
  // The threads that encode pages; pages still being sent hold it weakly.
  std::shared_ptr<WorkerPool> encoders_;
  std::shared_ptr<PageBuffers> buffers_;
  // Held shared by every read of the file, and alone by Close: a read never meets a closed file.
  std::shared_mutex open_;
  // Guards the queue, the logged batches and the log's current file.
  std::shared_mutex m_;
  std::vector<Queued> queue_;
  std::chrono::steady_clock::time_point queued_at_{};  // of the queue's first sample
  std::vector<std::shared_ptr<const Batch>> logged_;   // not yet in the file, in sequence order
  size_t logged_samples_ = 0;
  uint64_t next_seq_;
  LogRecordBuilder record_;
  bool closed_ = false;
  // Wakes the committer (logged samples, stop) and logging that waits for room.
  std::condition_variable_any commit_cv_;
  bool stop_committing_ = false;
  // Erase calls waiting for the logged batches to be written.
  size_t erasing_ = 0;
  // Per property prefix, what gives a sample its sequence without a look into the file. Under
  // `m_`; an entry is kept while it knows the latest millisecond or any sample is unwritten.
  struct UnwrittenAt {
    uint32_t highest = 0;
    size_t count = 0;
  };
  struct Property {
    // The latest millisecond in key order and the highest sequence in it, known while no key of
    // the property lies beyond them: a sample at that millisecond or a later one then takes its
    // sequence at once.
    bool latest_known = false;
    int64_t latest_ms = 0;
    uint32_t latest_seq = 0;
    // The samples not yet in the file (queued or logged), so that a sample behind the latest
    // millisecond takes its sequence without a walk through them: per millisecond in key order,
    // their highest sequence and number.
    std::map<uint64_t, UnwrittenAt> unwritten_at;

    bool Unused() const { return !latest_known && unwritten_at.empty(); }
  };
  struct PrefixHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Properties = std::unordered_map<std::string, Property, PrefixHash, std::equal_to<>>;
  // The sequence of the next sample of the property (`prefix`, its entry `p`) at `ms`: one more
  // than the highest the file, the logged batches and the queue hold at that millisecond, 0 for
  // the first. Under the write lock, so that no batch moves from the log to the file unseen.
  Result<uint32_t> NextSequence(std::string_view prefix, Property& p, int64_t ms);
  static void Remember(Property& p, const Queued& q, uint32_t seq);
  void Forget(const Queued& q);
  Properties properties_;
  std::thread committer_;
};

// Opens the file store at `path` (created 0640), with its log in "<path without
// extension>.wal.0" and ".wal.1". While another process holds the file, it says so in the log
// and waits for it, until `until` ends.
Result<std::unique_ptr<HistoryDatabase>> NewBoltDB(const std::string& path, boot::Logger logger,
                                                   CommitOptions commits = {},
                                                   const Context& until = Context::Background());

// Where the InfluxDB store finds its server.
struct InfluxSettings {
  std::string host = "http://localhost:8086";
  std::string user;
  std::string password;
  Duration timeout = std::chrono::seconds(5);
  // What is kept for the server until it takes it: samples, and bytes of their lines.
  size_t queue_samples = 100'000;
  size_t queue_bytes = size_t{64} << 20;
};

// The store named `name`: "bolt" is the file "history.db" in `data_dir` (the working directory
// when empty; made when missing), "influx" the InfluxDB server of `influx`. Any other name:
// "database type <name> not supported". A wait for the file ends with `until`.
Result<std::unique_ptr<HistoryDatabase>> GetDB(const std::string& name, const boot::Logger& logger,
                                               const std::string& data_dir,
                                               const InfluxSettings& influx = {},
                                               const Context& until = Context::Background());

}  // namespace veyra::module::history::store
