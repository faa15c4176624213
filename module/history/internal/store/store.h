// Where the history keeps its samples: one interface, and the store on the key-value file
// "history.db" below the data directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.pb.h"
#include "common/boot/logger/logger.h"
#include "module/history/internal/store/page_parts.h"
#include "module/history/internal/values/page.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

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
  // The samples of the property from `start` to `end` (Unix nanoseconds), at most `limit` of
  // them (values::kErrTooManySamples beyond). values::kErrPropertyNotFound when the store holds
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
  virtual Status Close() = 0;
};

// Samples are queued and written 100 at a time in one transaction.
inline constexpr size_t kQueueSize = 100;
// How long a written transaction may wait before the record of the latest commit is forced to disk.
inline constexpr std::chrono::milliseconds kSyncInterval{100};

// The store on the key-value file. Store and StoreAll are called from one thread (the bus
// delivery); Get from any number of request threads beside it. A transaction forces its data to
// disk when it commits, so that the end of the process, even a kill, loses only the queue and the
// batch being written, and the file stays consistent after a crash of the machine; the record of
// the latest commit follows with the next commit, or within kSyncInterval by a thread of the
// store. StoreAll hands its list to a writer thread of the store, which queues it and writes a
// full queue, and returns once the writer has the list, so that the next list is prepared while
// the batch before is forced to disk.
class BoltDBPersistence : public HistoryDatabase {
 public:
  BoltDBPersistence(std::unique_ptr<kv::Env> db, boot::Logger logger, PageOptions pages = {});
  ~BoltDBPersistence() override;

  // A sample whose property name cannot be part of a key is refused here, before it is
  // queued, so that it never spoils a batch. After Close a sample is logged and dropped.
  Status Store(uint64_t thing, const std::string& name, const api::ValueUpdated& value) override;
  // Queues the whole list before the queue is written, so that a list of many samples takes
  // one transaction rather than one per 100. The keys and records are made on the caller's
  // thread; the writer thread queues the list and writes a full queue, its failures logged.
  Status StoreAll(const std::vector<Sample>& samples) override;
  // The samples in the file in time order, then the matching queued ones in their order.
  Result<std::vector<values::HistoricalValue>> Get(uint64_t thing, const std::string& name,
                                                   int64_t start, int64_t end,
                                                   size_t limit) override;
  // The window is walked once in a read transaction, its records copied out in batches that are
  // encoded in parallel while the page is sent (ParallelPage); plain values go to JSON straight
  // from their records.
  Result<std::unique_ptr<PageParts>> OpenPage(values::PropertyHistory page, const std::string& name,
                                              int64_t start, int64_t end, size_t limit) override;
  // Writes the queue, forces the file to disk and closes it.
  Status Close() override;

 private:
  struct Queued {
    uint64_t thing;
    std::string name;
    std::string key;
    std::string record;
    values::HistoricalValue sample;
  };
  // The queue entry of a sample: its key and record; a name no key can hold fails.
  static Result<Queued> Prepare(uint64_t thing, const std::string& name,
                                const api::ValueUpdated& value);
  // Queues the entry, or logs and drops it after Close. Under the write lock.
  void Append(Queued q);
  // Hands the prepared list to the writer thread, which queues it and writes a full queue, and
  // returns once the writer has taken it: after the batch the writer may still be writing, so
  // that at most one list waits beside the batch in writing. After StopWriting the list is
  // queued here.
  void HandOver(std::vector<Queued> list);
  // Waits until the writer has queued (and written) every list handed over.
  void WaitForWriter();
  // The writer thread, until StopWriting; a list handed over before the stop is still queued
  // and, when the queue is full, written.
  void WriteLoop();
  void StopWriting();
  // Writes the queue in one transaction; when that fails, each sample in its own, so that only
  // the samples that cannot be written are lost. Empties the queue. Under the write lock.
  Status Flush();
  // The thread that forces written transactions to disk, until StopSyncing.
  void SyncLoop();
  void StopSyncing();

  std::unique_ptr<kv::Env> db_;
  boot::Logger logger_;
  const PageOptions pages_;
  // The threads that encode pages; pages still being sent hold it weakly.
  std::shared_ptr<WorkerPool> encoders_;
  std::shared_ptr<PageBuffers> buffers_;
  // Held shared by every read of the file, and alone by Close: a read never meets a closed file.
  std::shared_mutex open_;
  std::shared_mutex m_;
  std::vector<Queued> queue_;
  bool closed_ = false;

  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool unsynced_ = false;  // a transaction was written since the file was last forced to disk
  bool stop_syncing_ = false;
  std::thread syncer_;

  std::mutex write_mu_;
  std::condition_variable write_cv_;
  std::vector<Queued> handed_;  // the list handed to the writer
  bool writing_ = false;        // the writer queues or writes a list
  bool stop_writing_ = false;
  std::thread writer_;
};

// Opens the file store at `path` (created 0640), waiting for the file's lock.
Result<std::unique_ptr<HistoryDatabase>> NewBoltDB(const std::string& path, boot::Logger logger);

// Where the InfluxDB store finds its server.
struct InfluxSettings {
  std::string host = "http://localhost:8086";
  std::string user;
  std::string password;
  Duration timeout = std::chrono::seconds(5);
};

// The store named `name`: "bolt" is the file "history.db" in `data_dir` (the working directory
// when empty; made when missing), "influx" the InfluxDB server of `influx`. Any other name:
// "database type <name> not supported".
Result<std::unique_ptr<HistoryDatabase>> GetDB(const std::string& name, const boot::Logger& logger,
                                               const std::string& data_dir,
                                               const InfluxSettings& influx = {});

}  // namespace veyra::module::history::store
