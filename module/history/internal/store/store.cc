#include "module/history/internal/store/store.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include "common/utils/multi_error.h"
#include "module/history/internal/store/influx.h"
#include "module/history/internal/store/record.h"
#include "module/history/internal/values/errors.h"
#include "platform/kv/kv.h"

namespace veyra::module::history::store {
namespace {

using boot::F;

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Raises the stop flag of a thread of the store, wakes and joins it.
void Stop(std::mutex& mu, std::condition_variable& cv, bool& stop, std::thread& thread) {
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  if (thread.joinable()) thread.join();
}

// True when a key with `prefix` exists.
Result<bool> Exists(kv::Cursor& cursor, std::string_view prefix) {
  VEYRA_TRY_ASSIGN(entry, cursor.Seek(prefix));
  return entry && HasPrefix(entry->key, prefix);
}

}  // namespace

Result<std::unique_ptr<PageParts>> HistoryDatabase::OpenPage(values::PropertyHistory page,
                                                             const std::string& name, int64_t start,
                                                             int64_t end, size_t limit) {
  VEYRA_TRY_ASSIGN(samples, Get(page.ThingId, name, start, end, limit));
  page.Items = std::move(samples);
  page.Amount = static_cast<int64_t>(page.Items.size());
  VEYRA_TRY_ASSIGN(text, values::Encode(page));
  return std::unique_ptr<PageParts>(std::make_unique<WholePage>(std::move(text)));
}

Result<std::string> HistoryDatabase::EncodePage(values::PropertyHistory page,
                                                const std::string& name, int64_t start, int64_t end,
                                                size_t limit) {
  VEYRA_TRY_ASSIGN(parts, OpenPage(std::move(page), name, start, end, limit));
  return parts->All();
}

Status HistoryDatabase::StoreAll(const std::vector<Sample>& samples) {
  utils::MultiError errs;
  for (const auto& s : samples) errs.Append(Store(s.thing, s.name, s.value));
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

BoltDBPersistence::BoltDBPersistence(std::unique_ptr<kv::Env> db, boot::Logger logger,
                                     PageOptions pages)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      pages_(pages),
      encoders_(std::make_shared<WorkerPool>(
          WorkerPoolOptions{.min_threads = 0, .max_threads = std::max<size_t>(pages.threads, 1)})),
      buffers_(std::make_shared<PageBuffers>(pages)) {
  queue_.reserve(kQueueSize);
  syncer_ = std::thread([this] { SyncLoop(); });
  writer_ = std::thread([this] { WriteLoop(); });
}

BoltDBPersistence::~BoltDBPersistence() {
  StopWriting();
  StopSyncing();
}

void BoltDBPersistence::SyncLoop() {
  std::unique_lock lock(sync_mu_);
  while (true) {
    sync_cv_.wait(lock, [&] { return unsynced_ || stop_syncing_; });
    // The writes of the next moments are forced together with this one.
    sync_cv_.wait_for(lock, kSyncInterval, [&] { return stop_syncing_; });
    if (stop_syncing_) return;  // Close forces what is left
    unsynced_ = false;
    lock.unlock();
    Status synced = Ok();
    {
      std::shared_lock open(open_);
      if (!closed_) synced = db_->Sync();
    }
    if (!synced) logger_.Error("error syncing history file", {F("error", synced.error())});
    lock.lock();
  }
}

void BoltDBPersistence::StopSyncing() { Stop(sync_mu_, sync_cv_, stop_syncing_, syncer_); }

Status BoltDBPersistence::Store(uint64_t thing, const std::string& name,
                                const api::ValueUpdated& value) {
  VEYRA_TRY_ASSIGN(q, Prepare(thing, name, value));
  WaitForWriter();  // the lists before come first
  std::unique_lock lock(m_);
  Append(std::move(q));
  if (queue_.size() < kQueueSize) return Ok();
  return Flush();
}

Status BoltDBPersistence::StoreAll(const std::vector<Sample>& samples) {
  utils::MultiError errs;
  std::vector<Queued> prepared;
  prepared.reserve(samples.size());
  for (const auto& s : samples) {
    auto q = Prepare(s.thing, s.name, s.value);
    if (!q) {
      errs.Append(q.error());
      continue;
    }
    prepared.push_back(std::move(*q));
  }
  if (!prepared.empty()) HandOver(std::move(prepared));
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

Result<BoltDBPersistence::Queued> BoltDBPersistence::Prepare(uint64_t thing,
                                                             const std::string& name,
                                                             const api::ValueUpdated& value) {
  VEYRA_TRY_ASSIGN(prefix, PropertyPrefix(thing, name));
  Queued q{thing, name, "", "", {}};
  q.sample.MeasureTS = value.timestamp();
  if (value.has_value()) q.sample.Value = value.value();
  q.key = SampleKey(prefix, q.sample.MeasureTS);
  q.record = EncodeSample(q.sample);
  return q;
}

void BoltDBPersistence::Append(Queued q) {
  if (closed_) {
    logger_.Warn("history store closed, value not recorded",
                 {F("thing", static_cast<unsigned long long>(q.thing)), F("property", q.name)});
    return;
  }
  queue_.push_back(std::move(q));
}

void BoltDBPersistence::HandOver(std::vector<Queued> list) {
  std::unique_lock lock(write_mu_);
  auto taken = [&] { return handed_.empty() || stop_writing_; };
  write_cv_.wait(lock, taken);
  if (stop_writing_) {
    write_cv_.wait(lock, [&] { return handed_.empty() && !writing_; });  // the lists before
    lock.unlock();
    std::unique_lock store(m_);
    for (auto& q : list) Append(std::move(q));
    return;
  }
  handed_ = std::move(list);
  write_cv_.notify_all();
  // The list is the writer's once it takes it, right after the batch it may still be writing;
  // until then the bus queue holds its room.
  write_cv_.wait(lock, taken);
}

void BoltDBPersistence::WaitForWriter() {
  std::unique_lock lock(write_mu_);
  write_cv_.wait(lock, [&] { return (handed_.empty() && !writing_) || stop_writing_; });
}

void BoltDBPersistence::WriteLoop() {
  std::unique_lock lock(write_mu_);
  while (true) {
    write_cv_.wait(lock, [&] { return !handed_.empty() || stop_writing_; });
    if (handed_.empty()) return;
    std::vector<Queued> list = std::move(handed_);
    handed_.clear();
    writing_ = true;
    write_cv_.notify_all();
    lock.unlock();
    {
      // Readers see the batch in the queue until it is in the file: the write lock is held
      // until the queue is emptied after the commit.
      std::unique_lock store(m_);
      for (auto& q : list) Append(std::move(q));
      if (queue_.size() >= kQueueSize) {
        if (Status st = Flush(); !st) {
          logger_.Error("error applying event", {F("error", st.error())});
        }
      }
    }
    lock.lock();
    writing_ = false;
    write_cv_.notify_all();
  }
}

void BoltDBPersistence::StopWriting() { Stop(write_mu_, write_cv_, stop_writing_, writer_); }

Status BoltDBPersistence::Flush() {
  Status batch = db_->Update([this](kv::Txn& txn) -> Status {
    utils::MultiError errs;
    for (const auto& q : queue_) errs.Append(txn.Put(q.key, q.record));
    if (auto err = errs.Return()) return Fail(*err);
    return Ok();
  });
  if (!batch) {
    utils::MultiError errs;
    for (const auto& q : queue_) {
      errs.Append(db_->Update([&q](kv::Txn& txn) { return txn.Put(q.key, q.record); }));
    }
    batch = Ok();
    if (auto err = errs.Return()) batch = Fail(*err);
  }
  queue_.clear();
  {
    std::lock_guard lock(sync_mu_);
    unsynced_ = true;
  }
  sync_cv_.notify_all();
  return batch;
}

Result<std::vector<values::HistoricalValue>> BoltDBPersistence::Get(uint64_t thing,
                                                                    const std::string& name,
                                                                    int64_t start, int64_t end,
                                                                    size_t limit) {
  const int64_t start_ms = start / 1'000'000;
  const int64_t end_ms = end / 1'000'000;
  std::vector<values::HistoricalValue> out;
  auto prefix = PropertyPrefix(thing, name);
  // A name that no key can hold has no samples.
  Status read = prefix ? Ok() : Status(Fail(values::kErrPropertyNotFound));
  if (prefix) {
    std::shared_lock open(open_);
    read = db_->View([&](kv::Txn& txn) -> Status {
      VEYRA_TRY_ASSIGN(cursor, txn.Open());
      VEYRA_TRY_ASSIGN(thing_found, Exists(cursor, ThingPrefix(thing)));
      if (!thing_found) return Fail(values::kErrThingNotFound);
      VEYRA_TRY_ASSIGN(property_found, Exists(cursor, *prefix));
      if (!property_found) return Fail(values::kErrPropertyNotFound);
      const std::string last = SampleKey(*prefix, end_ms);
      // The records are gathered first (views into the file), so that the samples are made
      // once in a list of the right size.
      std::vector<std::string_view> records;
      VEYRA_TRY_ASSIGN(first, cursor.Seek(SampleKey(*prefix, start_ms)));
      for (auto entry = first; entry && entry->key <= last;) {
        if (records.size() == limit) return Fail(values::kErrTooManySamples);
        records.push_back(entry->value);
        VEYRA_TRY_ASSIGN(next, cursor.Next());
        entry = next;
      }
      out.resize(records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        Status decoded = DecodeSample(records[i], out[i]);
        if (!decoded) {
          out.resize(i);
          return decoded;
        }
      }
      return Ok();
    });
  }
  if (!read && !read.error().Is(values::kErrPropertyNotFound)) return Fail(read.error());

  std::shared_lock lock(m_);
  bool queued = false;
  for (const auto& q : queue_) {
    if (q.thing != thing || q.name != name || q.sample.MeasureTS < start_ms ||
        q.sample.MeasureTS > end_ms) {
      continue;
    }
    if (out.size() == limit) return Fail(values::kErrTooManySamples);
    out.push_back(q.sample);
    queued = true;
  }
  if (!read && !queued) return Fail(read.error());
  return out;
}

Result<std::unique_ptr<PageParts>> BoltDBPersistence::OpenPage(values::PropertyHistory page,
                                                               const std::string& name,
                                                               int64_t start, int64_t end,
                                                               size_t limit) {
  const uint64_t thing = page.ThingId;
  const int64_t start_ms = start / 1'000'000;
  const int64_t end_ms = end / 1'000'000;
  // A name that no key can hold has no samples, neither in the file nor queued.
  auto prefix = PropertyPrefix(thing, name);
  if (!prefix) return Fail(values::kErrPropertyNotFound);
  auto parts = std::make_unique<ParallelPage>(std::move(page), pages_, encoders_, buffers_);
  std::shared_lock open(open_);
  Status read = db_->View([&](kv::Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(cursor, txn.Open());
    VEYRA_TRY_ASSIGN(thing_found, Exists(cursor, ThingPrefix(thing)));
    bool property_found = false;
    if (thing_found) {
      VEYRA_TRY_ASSIGN(found, Exists(cursor, *prefix));
      property_found = found;
    }
    const std::string last = SampleKey(*prefix, end_ms);
    size_t records = 0;
    if (property_found) {
      VEYRA_TRY_ASSIGN(entry, cursor.Seek(SampleKey(*prefix, start_ms)));
      while (entry && entry->key <= last) {
        if (records == limit) return Fail(values::kErrTooManySamples);
        parts->Append(entry->value);
        ++records;
        VEYRA_TRY_ASSIGN(next, cursor.Next());
        entry = next;
      }
    }
    std::vector<values::HistoricalValue> queued;
    {
      std::shared_lock lock(m_);
      for (const auto& q : queue_) {
        if (q.thing == thing && q.name == name && q.sample.MeasureTS >= start_ms &&
            q.sample.MeasureTS <= end_ms) {
          queued.push_back(q.sample);
        }
      }
    }
    if (!property_found && queued.empty()) {
      return Fail(thing_found ? values::kErrPropertyNotFound : values::kErrThingNotFound);
    }
    if (records + queued.size() > limit) return Fail(values::kErrTooManySamples);
    parts->Finish(std::move(queued));
    return Ok();
  });
  if (!read) return Fail(read.error());
  return std::unique_ptr<PageParts>(std::move(parts));
}

Status BoltDBPersistence::Close() {
  StopWriting();
  StopSyncing();
  encoders_->Stop();
  std::unique_lock open(open_);
  std::unique_lock lock(m_);
  if (closed_) return Ok();
  closed_ = true;
  // The file is closed whatever the flush says: a sample that could not be written is lost
  // either way, and nothing may use the file afterwards.
  utils::MultiError errs;
  errs.Append(Flush());
  errs.Append(db_->Sync());
  errs.Append(db_->Close());
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

Result<std::unique_ptr<HistoryDatabase>> NewBoltDB(const std::string& path, boot::Logger logger) {
  VEYRA_TRY_ASSIGN(env, kv::Env::Open(path, 0640, kv::kDefaultMapSize, kv::Commit::kDataForced));
  return std::unique_ptr<HistoryDatabase>(
      std::make_unique<BoltDBPersistence>(std::move(env), std::move(logger)));
}

Result<std::unique_ptr<HistoryDatabase>> GetDB(const std::string& name, const boot::Logger& logger,
                                               const std::string& data_dir,
                                               const InfluxSettings& influx) {
  if (name == "bolt") {
    std::string path = (std::filesystem::path(data_dir) / "history.db").string();
    logger.Info("connecting to bolt db", {F("file", path)});
    // A data directory that does not exist yet is made.
    if (!data_dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(data_dir, ec);
      if (ec) return Fail("create " + data_dir + ": " + ec.message());
    }
    return NewBoltDB(path, logger);
  }
  if (name == "influx") {
    // The password itself is never logged; only whether one is set.
    logger.Info("connecting to influx db",
                {F("address", influx.host), F("db", kDBName), F("user", influx.user),
                 F("password", !influx.password.empty())});
    return NewInflux(influx, logger);
  }
  return Fail("database type " + name + " not supported");
}

}  // namespace veyra::module::history::store
