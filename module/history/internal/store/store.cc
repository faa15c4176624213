#include "module/history/internal/store/store.h"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "common/utils/multi_error.h"
#include "module/history/internal/store/influx.h"
#include "module/history/internal/store/record.h"
#include "module/history/internal/values/errors.h"
#include "platform/files/durable_file.h"
#include "platform/kv/kv.h"

namespace veyra::module::history::store {
namespace {

using boot::F;

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The key of the sequence number of the last logged batch the file holds: one zero byte sorts
// before every sample key and is no prefix a read seeks.
const std::string kWrittenKey(1, '\0');

std::string SeqValue(uint64_t seq) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>((seq >> (8 * i)) & 0xff);
  return out;
}

// The sequence number of the last logged batch the file holds; 0 before the first.
Result<uint64_t> WrittenSeq(const kv::Txn& txn) {
  VEYRA_TRY_ASSIGN(value, txn.Get(kWrittenKey));
  uint64_t seq = 0;
  if (value) {
    for (char c : *value) seq = (seq << 8) | static_cast<unsigned char>(c);
  }
  return seq;
}

// True when a key with `prefix` exists.
Result<bool> Exists(kv::Cursor& cursor, std::string_view prefix) {
  VEYRA_TRY_ASSIGN(entry, cursor.Seek(prefix));
  return entry && HasPrefix(entry->key, prefix);
}

// Hands the records of the keys from `first` to `last` to `append`, a span of them at a time;
// more than `limit` records are kErrTooManySamples.
template <typename Append>
Status WalkRecords(kv::Cursor& cursor, const std::string& first, const std::string& last,
                   size_t limit, Append&& append) {
  VEYRA_TRY_ASSIGN(entry, cursor.Seek(first));
  if (!entry || entry->key > last) return Ok();
  if (limit == 0) return Fail(values::kErrTooManySamples);
  std::array<kv::Cursor::Entry, 256> entries;
  std::array<std::string_view, entries.size()> records;
  records[0] = entry->value;
  append(std::span<const std::string_view>(records.data(), 1));
  size_t walked = 1;
  while (true) {
    VEYRA_TRY_ASSIGN(n, cursor.NextUpTo(last, entries));
    if (n > limit - walked) return Fail(values::kErrTooManySamples);
    for (size_t i = 0; i < n; ++i) records[i] = entries[i].value;
    append(std::span<const std::string_view>(records.data(), n));
    walked += n;
    if (n < entries.size()) return Ok();
  }
}

// A slice of a page's window after its first, walked by a thread of the pool in a read
// transaction of its own while the page's transaction walks the first slice. Whoever takes it
// first walks it: the pool's thread, or the page's when the slices before are done and no thread
// has started it.
struct SliceWalk {
  SliceWalk(size_t batch, std::shared_ptr<PageBuffers> buffers) : records(batch, buffers) {}

  // True when the caller is the first to take it.
  bool Take() {
    std::lock_guard lock(mu);
    return !std::exchange(taken, true);
  }
  void Walk(const kv::Env& db, const std::string& first, const std::string& last, size_t limit) {
    Status st = db.View([&](kv::Txn& txn) -> Status {
      snapshot = txn.Snapshot();
      VEYRA_TRY_ASSIGN(cursor, txn.Open());
      return WalkRecords(cursor, first, last, limit,
                         [&](std::span<const std::string_view> r) { records.Append(r); });
    });
    {
      std::lock_guard lock(mu);
      status = std::move(st);
      done = true;
    }
    walked.notify_all();
  }

  std::mutex mu;
  std::condition_variable walked;
  bool taken = false;
  bool done = false;
  // Set by the walk, read once `done` is.
  uint64_t snapshot = 0;
  Status status = Ok();
  RecordBatches records;
};

// The page's side of a SliceWalk: it ends (at the latest when it goes) with the slice walked by
// the pool or never to be walked there, so no walk outlives the page's hold on the file.
class SliceOfPage {
 public:
  SliceOfPage(std::shared_ptr<SliceWalk> walk, std::string first, std::string last)
      : first(std::move(first)), last(std::move(last)), walk_(std::move(walk)) {}
  ~SliceOfPage() { (void)Settle(); }  // a destructor has no one to tell
  SliceOfPage(const SliceOfPage&) = delete;
  SliceOfPage& operator=(const SliceOfPage&) = delete;

  // The slice once a thread of the pool has walked it (waiting while it walks); null when no
  // thread had started it, which then never will.
  SliceWalk* Settle() {
    if (!settled_) {
      settled_ = true;
      beside_ = !walk_->Take();
      if (beside_) {
        std::unique_lock lock(walk_->mu);
        walk_->walked.wait(lock, [&] { return walk_->done; });
      }
    }
    return beside_ ? walk_.get() : nullptr;
  }

  // The slice's keys, both included.
  const std::string first;
  const std::string last;

 private:
  std::shared_ptr<SliceWalk> walk_;
  bool settled_ = false;
  bool beside_ = false;
};

}  // namespace

std::pair<int64_t, int64_t> WindowMillis(int64_t start, int64_t end) {
  // Division rounds toward zero: up for negative numbers already, down for positive ones.
  auto ceil = [](int64_t ns) { return ns / 1'000'000 + (ns % 1'000'000 > 0 ? 1 : 0); };
  return {ceil(start), ceil(end) - 1};
}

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

Result<std::unique_ptr<BoltDBPersistence>> BoltDBPersistence::Open(std::unique_ptr<kv::Env> db,
                                                                   const std::string& log_path,
                                                                   boot::Logger logger,
                                                                   PageOptions pages,
                                                                   CommitOptions commits) {
  VEYRA_TRY_ASSIGN(log, WriteAheadLog::Open(log_path, files::kPrivateFile));
  uint64_t written = 0;
  VEYRA_TRY(db->View([&](kv::Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(seq, WrittenSeq(txn));
    written = seq;
    return Ok();
  }));
  VEYRA_TRY_ASSIGN(
      records, log->Read([&](const std::string& file, uint64_t offset, const std::string& why) {
        logger.Warn("history log ends early, the rest of it is ignored",
                    {F("file", file), F("offset", static_cast<unsigned long long>(offset)),
                     F("reason", why)});
      }));
  uint64_t last = written;
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const auto& r : records) {
    if (r.seq <= written) continue;  // the file holds it already
    for (const auto& [key, record] : r.entries) entries.emplace_back(key, record);
    last = std::max(last, r.seq);
  }
  auto store = std::unique_ptr<BoltDBPersistence>(
      new BoltDBPersistence(std::move(db), std::move(log), last + 1, logger, pages, commits));
  if (last > written) {
    logger.Info("history log replayed",
                {F("samples", static_cast<unsigned long long>(entries.size()))});
    // A sample that cannot be written is lost as it would have been in its group.
    if (Status st = store->Commit(entries, last); !st) {
      logger.Error("error writing history", {F("error", st.error())});
    }
  }
  VEYRA_TRY(store->log_->CutAll());
  store->committer_ = std::thread([s = store.get()] { s->CommitLoop(); });
  return store;
}

BoltDBPersistence::BoltDBPersistence(std::unique_ptr<kv::Env> db,
                                     std::unique_ptr<WriteAheadLog> log, uint64_t next_seq,
                                     boot::Logger logger, PageOptions pages, CommitOptions commits)
    : db_(std::move(db)),
      log_(std::move(log)),
      logger_(std::move(logger)),
      pages_(pages),
      commits_(commits),
      encoders_(std::make_shared<WorkerPool>(
          // One more for each slice of a page's walk after the first.
          WorkerPoolOptions{.min_threads = 0,
                            .max_threads = std::max<size_t>(pages.threads, 1) +
                                           std::max<size_t>(pages.slices, 1) - 1})),
      buffers_(std::make_shared<PageBuffers>(pages)),
      next_seq_(next_seq) {
  queue_.reserve(kQueueSize);
}

BoltDBPersistence::~BoltDBPersistence() { StopCommitting(); }

Status BoltDBPersistence::Store(uint64_t thing, const std::string& name,
                                const api::ValueUpdated& value) {
  VEYRA_TRY_ASSIGN(q, Prepare(thing, name, value));
  std::vector<Queued> list;
  list.push_back(std::move(q));
  return Queue(std::move(list));
}

Status BoltDBPersistence::StoreAll(const std::vector<Sample>& samples) {
  utils::MultiError errs;
  std::vector<Queued> prepared = PrepareEach<Queued>(samples, errs, Prepare);
  if (!prepared.empty()) errs.Append(Queue(std::move(prepared)));
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

Result<BoltDBPersistence::Queued> BoltDBPersistence::Prepare(uint64_t thing,
                                                             const std::string& name,
                                                             const api::ValueUpdated& value) {
  VEYRA_TRY(CheckWritableName(name));
  VEYRA_TRY_ASSIGN(prefix, PropertyPrefix(thing, name));
  Queued q{thing, name, "", "", {}};
  q.sample.MeasureTS = value.timestamp();
  if (value.has_value()) q.sample.Value = value.value();
  q.key = SampleKey(prefix, q.sample.MeasureTS);
  q.prefix_size = prefix.size();
  q.record = EncodeSample(q.sample);
  return q;
}

void BoltDBPersistence::Remember(Property& p, const Queued& q, uint32_t seq) {
  const auto key_ms = static_cast<uint64_t>(q.sample.MeasureTS);
  auto& at = p.unwritten_at[key_ms];
  at.highest = std::max(at.highest, seq);
  ++at.count;
}

void BoltDBPersistence::Forget(const Queued& q) {
  auto it = properties_.find(std::string_view(q.key).substr(0, q.prefix_size));
  if (it == properties_.end()) return;
  Property& p = it->second;
  auto at = p.unwritten_at.find(static_cast<uint64_t>(q.sample.MeasureTS));
  if (at == p.unwritten_at.end() || --at->second.count > 0) return;
  p.unwritten_at.erase(at);
  if (p.Unused()) properties_.erase(it);
}

Status BoltDBPersistence::Append(Queued q) {
  if (closed_) {
    logger_.Warn("history store closed, value not recorded",
                 {F("thing", static_cast<unsigned long long>(q.thing)), F("property", q.name)});
    return Ok();
  }
  const std::string_view prefix = std::string_view(q.key).substr(0, q.prefix_size);
  auto it = properties_.find(prefix);
  if (it == properties_.end()) it = properties_.emplace(std::string(prefix), Property{}).first;
  Result<uint32_t> seq = NextSequence(prefix, it->second, q.sample.MeasureTS);
  if (!seq) {
    if (it->second.Unused()) properties_.erase(it);
    return Fail(seq.error());
  }
  if (*seq != 0) q.key = SampleKey(prefix, q.sample.MeasureTS, *seq);
  Remember(it->second, q, *seq);
  if (queue_.empty()) {
    // The committer logs a queue that does not fill within kLogQueueAfter.
    queued_at_ = std::chrono::steady_clock::now();
    commit_cv_.notify_all();
  }
  queue_.push_back(std::move(q));
  return Ok();
}

Status BoltDBPersistence::Queue(std::vector<Queued> list) {
  std::unique_lock lock(m_);
  WaitForRoom(lock);
  utils::MultiError errs;
  for (auto& q : list) errs.Append(Append(std::move(q)));
  if (queue_.size() >= kQueueSize) LogQueue();
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

Result<uint32_t> BoltDBPersistence::NextSequence(std::string_view prefix, Property& p, int64_t ms) {
  // Keys order times as unsigned numbers (two's complement): negative ones after the others.
  const auto key_ms = static_cast<uint64_t>(ms);
  if (p.latest_known) {
    if (key_ms > static_cast<uint64_t>(p.latest_ms)) {
      p.latest_ms = ms;
      p.latest_seq = 0;
      return 0;
    }
    if (key_ms == static_cast<uint64_t>(p.latest_ms) && p.latest_seq < UINT32_MAX) {
      return ++p.latest_seq;
    }
  }
  // A millisecond behind the latest, or a property not seen since the start: the highest
  // sequence at `ms`, and whether any key lies beyond it, from the file and the unwritten
  // samples. A batch the committer writes meanwhile is in the file or still counted unwritten:
  // it is forgotten only under `m_`, which this holds.
  const auto unwritten = p.unwritten_at.find(key_ms);
  // Sequences of a millisecond are given in order, so one still unwritten is above every one in
  // the file: with a later millisecond known too, the file need not be read.
  if (unwritten != p.unwritten_at.end() && p.latest_known &&
      static_cast<uint64_t>(p.latest_ms) > key_ms && unwritten->second.highest < UINT32_MAX) {
    return unwritten->second.highest + 1;
  }
  const std::string at = SampleKey(prefix, ms);
  const std::string last = LastSampleKey(prefix, ms);
  std::optional<uint32_t> highest;
  bool beyond = false;
  auto see = [&](std::string_view key) {
    if (!HasPrefix(key, prefix)) return;
    if (key > last) {
      beyond = true;
    } else if (HasPrefix(key, at)) {
      auto seq = SampleSequence(prefix, key);
      if (seq && (!highest || *seq > *highest)) highest = seq;
    }
  };
  VEYRA_TRY(db_->View([&](kv::Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(cursor, txn.Open());
    VEYRA_TRY_ASSIGN(entry, cursor.Seek(at));
    while (entry && HasPrefix(entry->key, at)) {
      see(entry->key);
      VEYRA_TRY_ASSIGN(next, cursor.Next());
      entry = next;
    }
    if (entry) see(entry->key);
    return Ok();
  }));
  if (unwritten != p.unwritten_at.end()) {
    highest = std::max(highest.value_or(0), unwritten->second.highest);
  }
  if (!p.unwritten_at.empty() && p.unwritten_at.rbegin()->first > key_ms) beyond = true;
  if (highest && *highest == UINT32_MAX) {
    return Fail(Error::New("too many samples of one property in one millisecond"));
  }
  const uint32_t seq = highest ? *highest + 1 : 0;
  if (!beyond) {
    p.latest_known = true;
    p.latest_ms = ms;
    p.latest_seq = seq;
  }
  return seq;
}

void BoltDBPersistence::WaitForRoom(std::unique_lock<std::shared_mutex>& lock) {
  // Bounded by the disk: the committer empties the logged batches whatever their writes say.
  commit_cv_.wait(lock, [&] {
    return logged_samples_ < commits_.max_unwritten || stop_committing_ || closed_;
  });
}

void BoltDBPersistence::LogQueue() {
  if (queue_.empty() || closed_) return;
  auto batch = std::make_shared<Batch>();
  batch->seq = next_seq_++;
  batch->logged = std::chrono::steady_clock::now();
  batch->samples = std::move(queue_);
  queue_.clear();
  queue_.reserve(kQueueSize);
  record_.Begin(batch->seq);
  for (const auto& q : batch->samples) record_.Add(q.key, q.record);
  // A batch the log did not take is still written with its group; only a kill before that
  // loses it.
  if (Status st = log_->Append(record_.Finish()); !st) {
    logger_.Error("error writing history log", {F("error", st.error())});
  }
  logged_samples_ += batch->samples.size();
  logged_.push_back(std::move(batch));
  if (logged_.size() == 1 || logged_samples_ >= commits_.group) commit_cv_.notify_all();
}

void BoltDBPersistence::CommitLoop() {
  std::unique_lock lock(m_);
  while (true) {
    // A queue that does not fill is logged a while after its first sample, so that a kill loses
    // at most that while of samples however slowly they come.
    while (logged_.empty() && !stop_committing_ && !closed_) {
      if (queue_.empty()) {
        commit_cv_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= queued_at_ + kLogQueueAfter) {
        LogQueue();
      } else {
        commit_cv_.wait_until(lock, queued_at_ + kLogQueueAfter);
      }
    }
    // Close writes the rest; otherwise the log keeps it.
    if (stop_committing_ || logged_.empty()) return;
    commit_cv_.wait_until(lock, logged_.front()->logged + commits_.interval, [&] {
      return logged_samples_ >= commits_.group || erasing_ > 0 || stop_committing_;
    });
    if (stop_committing_) return;
    // Batches logged from now on go to the other file, which the last group left empty.
    std::vector<std::shared_ptr<const Batch>> group = logged_;
    const int file = log_->Switch();
    lock.unlock();
    if (Status st = CommitBatches(group); !st) {
      logger_.Error("error applying event", {F("error", st.error())});
    }
    if (Status st = log_->Cut(file); !st) {
      logger_.Error("error writing history log", {F("error", st.error())});
    }
    lock.lock();
    logged_.erase(logged_.begin(), logged_.begin() + static_cast<std::ptrdiff_t>(group.size()));
    for (const auto& b : group) {
      logged_samples_ -= b->samples.size();
      for (const auto& q : b->samples) Forget(q);
    }
    commit_cv_.notify_all();
  }
}

void BoltDBPersistence::StopCommitting() {
  {
    std::unique_lock lock(m_);
    stop_committing_ = true;
  }
  commit_cv_.notify_all();
  if (committer_.joinable()) committer_.join();
}

Status BoltDBPersistence::CommitBatches(const std::vector<std::shared_ptr<const Batch>>& batches) {
  if (batches.empty()) return Ok();
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const auto& b : batches) {
    for (const auto& q : b->samples) entries.emplace_back(q.key, q.record);
  }
  return Commit(entries, batches.back()->seq);
}

Status BoltDBPersistence::Commit(
    const std::vector<std::pair<std::string_view, std::string_view>>& logged, uint64_t seq) {
  // Written in key order: each put then finds the pages of the one before it at hand, where the
  // order of logging (the properties of one update after another) jumps across the file. Equal
  // keys keep their order, so the later sample still replaces the earlier one.
  std::vector<std::pair<std::string_view, std::string_view>> entries = logged;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string seq_value = SeqValue(seq);
  Status whole = db_->Update([&](kv::Txn& txn) -> Status {
    for (const auto& [key, record] : entries) VEYRA_TRY(txn.Put(key, record));
    return txn.Put(kWrittenKey, seq_value);
  });
  if (whole) return Ok();
  utils::MultiError errs;
  CommitHalves(entries, 0, entries.size(), errs);
  errs.Append(db_->Update([&](kv::Txn& txn) { return txn.Put(kWrittenKey, seq_value); }));
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

void BoltDBPersistence::CommitHalves(
    const std::vector<std::pair<std::string_view, std::string_view>>& entries, size_t from,
    size_t to, utils::MultiError& errs) {
  if (from == to) return;
  Status st = db_->Update([&](kv::Txn& txn) -> Status {
    for (size_t i = from; i < to; ++i) VEYRA_TRY(txn.Put(entries[i].first, entries[i].second));
    return Ok();
  });
  if (st) return;
  if (to - from == 1) {
    errs.Append(st);
    return;
  }
  const size_t mid = from + (to - from) / 2;
  CommitHalves(entries, from, mid, errs);
  CommitHalves(entries, mid, to, errs);
}

bool BoltDBPersistence::WriteLoggedNow(std::unique_lock<std::shared_mutex>& lock) {
  // The committer writes what is logged at once rather than when its group is due.
  const uint64_t upto = next_seq_ - 1;
  ++erasing_;
  commit_cv_.notify_all();
  commit_cv_.wait(lock, [&] {
    return logged_.empty() || logged_.front()->seq > upto || stop_committing_ || closed_;
  });
  --erasing_;
  return logged_.empty() || logged_.front()->seq > upto;
}

Status BoltDBPersistence::Erase(uint64_t thing, const std::string* name) {
  std::string prefix = ThingPrefix(thing);
  if (name) {
    auto p = PropertyPrefix(thing, *name);
    if (!p) return Ok();  // no sample can have such a name
    prefix = std::move(*p);
  }
  {
    std::unique_lock lock(m_);
    if (closed_ || stop_committing_) return Fail(kv::kErrClosed);
    std::erase_if(queue_, [&](const Queued& q) {
      const bool erased = q.thing == thing && (name == nullptr || q.name == *name);
      if (erased) Forget(q);
      return erased;
    });
    for (auto it = properties_.begin(); it != properties_.end();) {
      if (HasPrefix(it->first, prefix)) it->second.latest_known = false;
      it = it->second.Unused() ? properties_.erase(it) : std::next(it);
    }
    if (!WriteLoggedNow(lock)) return Fail(kv::kErrClosed);
  }
  std::shared_lock open(open_);
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto removed = txn.DeletePrefix(prefix);
    if (!removed) return Fail(removed.error());
    return Ok();
  });
}

Result<std::vector<uint64_t>> BoltDBPersistence::Things() {
  // Logged samples are written first, so that the file names every thing.
  {
    std::unique_lock lock(m_);
    if (closed_ || stop_committing_ || !WriteLoggedNow(lock)) return Fail(kv::kErrClosed);
  }
  std::vector<uint64_t> out;
  std::shared_lock open(open_);
  VEYRA_TRY(db_->View([&](kv::Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(cursor, txn.Open());
    // Sample keys begin with the thing's id in 8 bytes; the one shorter key is the file's own.
    std::string from(8, '\0');
    while (true) {
      VEYRA_TRY_ASSIGN(entry, cursor.Seek(from));
      if (!entry) return Ok();
      if (entry->key.size() < 8) return Fail(Error::New("unexpected key in the history file"));
      uint64_t thing = 0;
      for (size_t i = 0; i < 8; ++i)
        thing = (thing << 8) | static_cast<unsigned char>(entry->key[i]);
      out.push_back(thing);
      if (thing == UINT64_MAX) return Ok();
      from = ThingPrefix(thing + 1);
    }
  }));
  return out;
}

BoltDBPersistence::Unwritten BoltDBPersistence::TakeUnwritten(uint64_t thing,
                                                              const std::string& name,
                                                              int64_t start_ms, int64_t end_ms) {
  Unwritten out;
  std::shared_lock lock(m_);
  out.batches = logged_;
  out.queue_seq = next_seq_;
  for (const auto& q : queue_) {
    if (q.thing != thing || q.name != name) continue;
    out.queue_has_property = true;
    if (q.sample.MeasureTS >= start_ms && q.sample.MeasureTS <= end_ms) {
      out.queued.push_back(q.sample);
    }
  }
  return out;
}

std::vector<values::HistoricalValue> BoltDBPersistence::Unseen(const Unwritten& unwritten,
                                                               uint64_t written, uint64_t thing,
                                                               const std::string& name,
                                                               int64_t start_ms, int64_t end_ms,
                                                               bool& property_found) {
  std::vector<values::HistoricalValue> out;
  for (const auto& b : unwritten.batches) {
    if (b->seq <= written) continue;
    for (const auto& q : b->samples) {
      if (q.thing != thing || q.name != name) continue;
      property_found = true;
      if (q.sample.MeasureTS >= start_ms && q.sample.MeasureTS <= end_ms) out.push_back(q.sample);
    }
  }
  if (unwritten.queue_seq > written) {
    property_found = property_found || unwritten.queue_has_property;
    out.insert(out.end(), unwritten.queued.begin(), unwritten.queued.end());
  }
  return out;
}

Result<std::vector<values::HistoricalValue>> BoltDBPersistence::Get(uint64_t thing,
                                                                    const std::string& name,
                                                                    int64_t start, int64_t end,
                                                                    size_t limit) {
  const auto [start_ms, end_ms] = WindowMillis(start, end);
  // What is not yet in the file is taken before the read transaction begins: a batch written
  // in between is then in both, and the sequence number in the file tells which to skip.
  Unwritten unwritten = TakeUnwritten(thing, name, start_ms, end_ms);
  uint64_t written = 0;
  std::vector<values::HistoricalValue> out;
  auto prefix = PropertyPrefix(thing, name);
  // A name that no key can hold has no samples.
  Status read = prefix ? Ok() : Status(Fail(values::kErrPropertyNotFound));
  if (prefix) {
    std::shared_lock open(open_);
    read = db_->View([&](kv::Txn& txn) -> Status {
      VEYRA_TRY_ASSIGN(seq, WrittenSeq(txn));
      written = seq;
      VEYRA_TRY_ASSIGN(cursor, txn.Open());
      VEYRA_TRY_ASSIGN(thing_found, Exists(cursor, ThingPrefix(thing)));
      if (!thing_found) return Fail(values::kErrThingNotFound);
      VEYRA_TRY_ASSIGN(property_found, Exists(cursor, *prefix));
      if (!property_found) return Fail(values::kErrPropertyNotFound);
      const std::string last = LastSampleKey(*prefix, end_ms);
      // The records are gathered first (views into the file), so that the samples are made
      // once in a list of the right size.
      std::vector<std::string_view> records;
      // Keys of negative times sort after all others: an empty window walks nothing.
      if (start_ms <= end_ms) {
        VEYRA_TRY(WalkRecords(cursor, SampleKey(*prefix, start_ms), last, limit,
                              [&](std::span<const std::string_view> r) {
                                records.insert(records.end(), r.begin(), r.end());
                              }));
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
  // A thing or property unknown to the file may have samples that are not yet in it.
  if (!read && !read.error().Is(values::kErrPropertyNotFound)) return Fail(read.error());
  bool unwritten_found = false;
  auto unseen = Unseen(unwritten, written, thing, name, start_ms, end_ms, unwritten_found);
  if (out.size() + unseen.size() > limit) return Fail(values::kErrTooManySamples);
  if (!read && !unwritten_found) return Fail(read.error());
  out.insert(out.end(), std::make_move_iterator(unseen.begin()),
             std::make_move_iterator(unseen.end()));
  return out;
}

Result<std::unique_ptr<PageParts>> BoltDBPersistence::OpenPage(values::PropertyHistory page,
                                                               const std::string& name,
                                                               int64_t start, int64_t end,
                                                               size_t limit) {
  const uint64_t thing = page.ThingId;
  const auto [start_ms, end_ms] = WindowMillis(start, end);
  // A name that no key can hold has no samples, neither in the file nor queued.
  auto prefix = PropertyPrefix(thing, name);
  if (!prefix) return Fail(values::kErrPropertyNotFound);
  Unwritten unwritten = TakeUnwritten(thing, name, start_ms, end_ms);  // as in Get
  auto parts = std::make_unique<ParallelPage>(std::move(page), pages_, encoders_, buffers_);
  std::shared_lock open(open_);
  // The window is cut into `PageOptions::slices` slices of equal time; the slices after the first
  // are walked beside it by the pool. A slice's records count only when its transaction sees the
  // same commit as the page's; otherwise the page's transaction walks it again, so the page is
  // always one snapshot of the file. The page's thread waits only for a walk under way, never for
  // one still queued, and the walks end before the file may close (`open_` is held until then).
  // Times are within a few centuries of 1970 in milliseconds: the products below cannot overflow.
  const int64_t slices = static_cast<int64_t>(std::clamp<size_t>(
      pages_.slices, 1, static_cast<size_t>(std::max<int64_t>(end_ms - start_ms, 1))));
  auto cut = [&](int64_t i) {
    return start_ms + (end_ms - start_ms) / slices * i + (end_ms - start_ms) % slices * i / slices;
  };
  const std::string first = SampleKey(*prefix, start_ms);
  const std::string first_last = LastSampleKey(*prefix, slices > 1 ? cut(1) : end_ms);
  std::deque<SliceOfPage> beside;
  for (int64_t i = 1; i < slices; ++i) {
    auto walk = std::make_shared<SliceWalk>(pages_.batch, buffers_);
    std::string from = SampleKey(*prefix, cut(i) + 1);
    std::string to = LastSampleKey(*prefix, i + 1 == slices ? end_ms : cut(i + 1));
    (void)encoders_->Submit([walk, db = db_.get(), from, to, limit] {  // refused only at stop
      if (walk->Take()) walk->Walk(*db, from, to, limit);
    });
    beside.emplace_back(std::move(walk), std::move(from), std::move(to));
  }
  Status read = db_->View([&](kv::Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(written, WrittenSeq(txn));
    VEYRA_TRY_ASSIGN(cursor, txn.Open());
    VEYRA_TRY_ASSIGN(thing_found, Exists(cursor, ThingPrefix(thing)));
    bool property_found = false;
    if (thing_found) {
      VEYRA_TRY_ASSIGN(found, Exists(cursor, *prefix));
      property_found = found;
    }
    size_t records = 0;
    auto append = [&](std::span<const std::string_view> r) {
      parts->Append(r);
      records += r.size();
    };
    // As in Get, an empty window walks nothing; it has a single slice.
    if (property_found && start_ms <= end_ms) {
      VEYRA_TRY(WalkRecords(cursor, first, first_last, limit, append));
    }
    for (auto& slice : beside) {
      SliceWalk* walked = slice.Settle();
      if (walked && walked->status && walked->snapshot == txn.Snapshot()) {
        if (records + walked->records.records() > limit) return Fail(values::kErrTooManySamples);
        records += walked->records.records();
        parts->AppendBatches(walked->records.Take());
      } else if (property_found) {
        VEYRA_TRY(WalkRecords(cursor, slice.first, slice.last, limit - records, append));
      }
    }
    bool unwritten_found = false;
    auto unseen = Unseen(unwritten, written, thing, name, start_ms, end_ms, unwritten_found);
    if (!property_found && !unwritten_found) {
      return Fail(thing_found ? values::kErrPropertyNotFound : values::kErrThingNotFound);
    }
    if (records + unseen.size() > limit) return Fail(values::kErrTooManySamples);
    parts->Finish(std::move(unseen));
    return Ok();
  });
  if (!read) return Fail(read.error());
  return std::unique_ptr<PageParts>(std::move(parts));
}

Status BoltDBPersistence::Close() {
  StopCommitting();
  encoders_->Stop();
  std::unique_lock open(open_);
  std::unique_lock lock(m_);
  if (closed_) return Ok();
  // The file is closed whatever the writes say: a sample that could not be written is lost
  // either way, and nothing may use the file afterwards.
  utils::MultiError errs;
  std::vector<std::shared_ptr<const Batch>> rest = std::move(logged_);
  if (!queue_.empty()) {
    rest.push_back(std::make_shared<Batch>(
        Batch{next_seq_++, std::chrono::steady_clock::now(), std::move(queue_)}));
  }
  closed_ = true;
  logged_.clear();
  logged_samples_ = 0;
  queue_.clear();
  properties_.clear();
  commit_cv_.notify_all();
  errs.Append(CommitBatches(rest));
  errs.Append(db_->Sync());
  // Only once the file holds the log's batches on disk.
  errs.Append(log_->CutAll());
  errs.Append(db_->Close());
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

Result<std::unique_ptr<HistoryDatabase>> NewBoltDB(const std::string& path, boot::Logger logger,
                                                   CommitOptions commits, const Context& until) {
  const kv::LockWait wait{
      .announce =
          [&] {
            logger.Warn("waiting for the history file, which another process holds open",
                        {F("file", path)});
          },
      .until = until};
  VEYRA_TRY_ASSIGN(env, kv::Env::Open(path, files::kPrivateFile, kv::kDefaultMapSize,
                                      kv::Commit::kForced, wait));
  std::string log_path = std::filesystem::path(path).replace_extension(".wal").string();
  VEYRA_TRY_ASSIGN(store, BoltDBPersistence::Open(std::move(env), log_path, std::move(logger),
                                                  PageOptions{}, commits));
  return std::unique_ptr<HistoryDatabase>(std::move(store));
}

Result<std::unique_ptr<HistoryDatabase>> GetDB(const std::string& name, const boot::Logger& logger,
                                               const std::string& data_dir,
                                               const InfluxSettings& influx, const Context& until) {
  if (name != "bolt" && name != "influx") return Fail("database type " + name + " not supported");
  // A data directory that does not exist yet is made.
  if (!data_dir.empty()) VEYRA_TRY(files::MakeDirectories(data_dir, files::kPassableDirectory));
  if (name == "bolt") {
    std::string path = (std::filesystem::path(data_dir) / "history.db").string();
    logger.Info("connecting to bolt db", {F("file", path)});
    return NewBoltDB(path, logger, {}, until);
  }
  // The password itself is never logged; only whether one is set.
  logger.Info("connecting to influx db",
              {F("address", influx.host), F("db", kDBName), F("user", influx.user),
               F("password", !influx.password.empty())});
  return NewInflux(influx, logger, data_dir);
}

}  // namespace veyra::module::history::store
