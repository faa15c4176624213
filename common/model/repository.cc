/*
 * Keeps things in memory and answers lookups by id, by name and by key/value pairs. A change
 * becomes an operation object on a queue; one thread takes it off, picks the handling by event
 * type, updates the store, runs the hooks and signals the caller, who waits on the operation
 * itself up to a timeout. Lookups bypass the queue and clone things out of the store under a
 * shared lock. Lists use the same path: undecodable events are set aside, the rest travel as one
 * operation, and the statuses are merged back by position. Destruction lets the queue drain before
 * it joins the thread.
 */
#include "common/model/repository.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/boot/logger/logger.h"
#include "common/utils/strings.h"
#include "platform/base/rwlock.h"

namespace veyra::model {

namespace {

using google::protobuf::Value;
using wot::Thing;

// What a caller gets when its operation or read throws; the exception's own text goes to the log
// only.
inline const Error kErrOperationFailed = Error::New("thing repository operation failed");

// The things and the name index: changed by the owning thread only, under the write lock.
// A thing may be shared with other repositories that started from the same load; it is copied
// before its first change here (Mutable), so a shared thing is never changed in place.
class Store {
 public:
  const Thing* Find(uint64_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second.get();
  }
  // The thing as this store's own, to be changed; null without one. Call under the write lock.
  Thing* Mutable(uint64_t id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return nullptr;
    // A count of 1 means this store is the sole holder and may change the thing in place. While
    // another repository holds the same load the count is at least 2, so the first change here
    // makes a copy; later changes find 1 and copy no more.
    if (it->second.use_count() == 1) {
      // The other holders' reads of the thing happened before they let it go.
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      // This drops the store's share of the old thing, so a pointer taken from Find before this
      // call may no longer be valid.
      it->second = std::make_shared<Thing>(*it->second);
    }
    return it->second.get();
  }
  const std::unordered_map<uint64_t, std::shared_ptr<Thing>>& All() const { return by_id_; }
  void Reserve(size_t things) {
    by_id_.reserve(things);
    by_name_.reserve(things);
  }

  // Enters `t`, replacing a thing of the same id together with its name entry.
  const Thing& Put(std::shared_ptr<Thing> t) {
    // The old name is read from the old thing, so this has to happen before the thing is replaced;
    // otherwise the index would keep a name that the thing under this id no longer has.
    if (const Thing* old = Find(t->Id)) RemoveName(old->Name, old->Id);
    // Read before `t` is moved from.
    const uint64_t id = t->Id;
    const Thing& stored = *by_id_.insert_or_assign(id, std::move(t)).first->second;
    EnterName(stored.Name, id);
    return stored;
  }

  // The id must be held: extract gives an empty node for an unknown id, and such a node has no
  // mapped value to read. The thing is handed back so that the caller can still show it to the
  // hooks.
  std::shared_ptr<Thing> Remove(uint64_t id) {
    auto node = by_id_.extract(id);
    RemoveName(node.mapped()->Name, id);
    return std::move(node.mapped());
  }

  // `t` already carries its new name, so the old one has to be passed in. Leaving and entering
  // again puts the thing last under its name even when the name is unchanged.
  void Rename(const std::string& old_name, const Thing& t) {
    RemoveName(old_name, t.Id);
    EnterName(t.Name, t.Id);
  }

  // The most recently entered thing under the lower-cased name.
  const Thing* FindByName(std::string_view name) const {
    const std::string key = utils::ToLower(name);
    auto it = by_name_.find(key);
    if (it == by_name_.end()) return nullptr;
    if (const Thing* t = Find(it->second)) return t;
    auto older = earlier_.find(key);
    if (older == earlier_.end()) return nullptr;
    // Walks from the back, so that the latest of the earlier ids that is still held wins.
    for (auto id = older->second.rbegin(); id != older->second.rend(); ++id) {
      if (const Thing* t = Find(*id)) return t;
    }
    return nullptr;
  }

 private:
  // Things sharing a lower-cased name (other tenants, other letter case) never hide or
  // misdirect each other: the name leads to the thing entered last, and the ones entered before
  // it wait in `earlier_`, which most names never need.
  void EnterName(const std::string& name, uint64_t id) {
    std::string key = utils::ToLower(name);
    auto [it, fresh] = by_name_.try_emplace(key, id);
    if (fresh || it->second == id) return;
    // try_emplace copied the key, so it can be moved from here.
    auto& older = earlier_[std::move(key)];
    // Takes the id out of the waiting list first, so that it never stands both there and in
    // `by_name_`.
    std::erase(older, id);
    // With id 1 entered as "Pump" and then id 2 as "pump", both use the key "pump": the second
    // entry finds 1 there, puts 2 in its place and appends 1 to the waiting list.
    older.push_back(std::exchange(it->second, id));
  }
  void RemoveName(const std::string& name, uint64_t id) {
    const std::string key = utils::ToLower(name);
    auto it = by_name_.find(key);
    if (it == by_name_.end()) return;
    auto older = earlier_.find(key);
    if (it->second == id) {
      if (older == earlier_.end()) {
        by_name_.erase(it);
        return;
      }
      // Promotes the latest of the waiting ids: with 3 current and [1, 2] waiting, removing 3
      // makes 2 current and leaves [1]. back() needs a list that is not empty, which the erase at
      // the end of this method ensures.
      it->second = older->second.back();
      older->second.pop_back();
    } else if (older != earlier_.end()) {
      // Another thing is current under the name, so only the waiting list changes.
      std::erase(older->second, id);
    }
    if (older != earlier_.end() && older->second.empty()) earlier_.erase(older);
  }

  std::unordered_map<uint64_t, std::shared_ptr<Thing>> by_id_;
  // The id last entered under each lower-cased name.
  std::unordered_map<std::string, uint64_t> by_name_;
  // The ids entered before it under the same name, oldest first; only names shared by things.
  std::unordered_map<std::string, std::vector<uint64_t>> earlier_;
};

using Validator = std::function<bool(const Thing&)>;

// Matches a string that equals the text, or a list with such a string directly in it. Other kinds
// of values and lists inside a list do not match.
bool ListHolds(const Value& v, const std::string& text) {
  if (v.kind_case() == Value::kStringValue) return v.string_value() == text;
  if (v.kind_case() != Value::kListValue) return false;
  for (const auto& element : v.list_value().values()) {
    if (element.kind_case() == Value::kStringValue && element.string_value() == text) return true;
  }
  return false;
}

// Turns one key/value pair into a test that Find runs on the things. The returned functions hold
// their own copies of the strings, so they do not depend on the query.
Validator MakeValidator(const std::string& key, std::string value) {
  if (key == "id") {
    uint64_t id = 0;
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, id);
    // The whole value has to be a decimal number that fits 64 bits: "42" is taken, while "42a"
    // stops before the end and "-1" does not parse. Such a value matches no thing instead of
    // failing the query.
    if (value.empty() || ec != std::errc() || ptr != end) return [](const Thing&) { return false; };
    return [id](const Thing& t) { return t.Id == id; };
  }
  // Letter case counts here, unlike in GetByName: "pump" does not match a thing named "Pump".
  if (key == "name") return [value](const Thing& t) { return t.Name == value; };
  if (key == "title") return [value](const Thing& t) { return t.Title == value; };
  if (key == "@type") return [value](const Thing& t) { return t.OfTypes(value); };
  if (key == "description") {
    // An empty value is found in every description and so matches every thing.
    return [value](const Thing& t) { return t.Description.find(value) != std::string::npos; };
  }
  return [key, value](const Thing& t) {
    const Value* attribute = t.Attribute(key);
    return attribute != nullptr && ListHolds(*attribute, value);
  };
}

// `mu_` guards the queue and the stop flag, `things_mu_` guards the store, and neither is taken
// while the other is held. Each operation has a third mutex of its own for its result.
class ThingRepository final : public Repository {
 public:
  explicit ThingRepository(RepositoryConfig config)
      : hooks_(std::move(config.hooks)), timeout_(config.timeout) {
    store_.Reserve(config.things.size());
    // Needs no lock, as the owning thread does not run yet. Of two things with the same id the
    // later one stays.
    for (auto& t : config.things) store_.Put(std::move(t));
    config.things.clear();
    // Started in the body, when all members are constructed, because Loop uses the queue and its
    // mutex at once.
    thread_ = std::thread([this] { Loop(); });
    // Setting this after the start is early enough: the thread compares it only while running an
    // operation, and none can be handed over before the constructor returns.
    owner_ = thread_.get_id();
  }

  ~ThingRepository() override {
    // Set first, so that new reads are refused while the queue drains.
    closed_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(mu_);
      // Changed under `mu_`, so that the owning thread cannot miss it between checking its
      // condition and going to sleep. Operations queued earlier still run, with their hooks,
      // before join returns.
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  Status Apply(std::shared_ptr<const ::event::Event> core) override {
    // Decoding only reads the shared event, so it runs on the caller and keeps the owning
    // thread free.
    auto e = event::NewEvent(std::move(core));
    if (!e) return Fail(e.error());
    return ApplyEvent(std::move(*e));
  }

  Status ApplyEvent(event::Event e) override {
    // The event is moved into the closure, so it stays valid when the caller has timed out and
    // left. The bool carries nothing; map drops it to give a Status.
    return Submit<bool>([this, e = std::move(e)]() -> Result<bool> {
             if (auto s = ApplyOnOwner(e); !s) return Fail(s.error());
             return true;
           })
        .map([](bool) {});
  }

  Applied ApplyEventsLater(std::vector<event::Event> events, Report report) override {
    const size_t n = events.size();
    // With nothing to apply, the report runs here on the caller and the owning thread is not
    // woken.
    if (n == 0) {
      report({});
      return [] { return true; };
    }
    // `report` is copied rather than moved, because it is needed again below when the hand-over is
    // refused.
    auto fn = [this, events = std::move(events), report]() -> Result<bool> {
      std::vector<Status> out;
      out.reserve(events.size());
      // A refused event does not stop the list: if the second of three fails, the third is still
      // applied.
      for (const auto& e : events) out.push_back(ApplyOnOwner(e));
      report(std::move(out));
      return true;
    };
    auto op = Enqueue<bool>(std::move(fn));
    if (!op) {
      // The closure never ran, so this is the only report, with the same error for each of the `n`
      // events.
      report(std::vector<Status>(n, Status(Fail(op.error()))));
      return [] { return true; };
    }
    // Uses this repository, so it has to be called before the repository is destroyed. It also
    // shares ownership of the operation, which keeps the result alive until then.
    return [this, op = std::move(*op)] { return Await(*op).has_value(); };
  }

  Result<Thing> Get(uint64_t id) override {
    return Read<Thing>([this, id]() -> Result<Thing> {
      const Thing* t = store_.Find(id);
      if (t == nullptr) return Fail(wot::kErrNotFound);
      // Cloned while Read still holds the lock, since the next change may replace or remove the
      // thing behind the pointer.
      return t->Clone();
    });
  }

  Result<Thing> GetByName(std::string_view name) override {
    return Read<Thing>([this, name]() -> Result<Thing> {
      const Thing* t = store_.FindByName(name);
      if (t == nullptr) return Fail(wot::kErrNotFound);
      return t->Clone();
    });
  }

  Result<std::vector<Thing>> Find(const std::vector<std::string>& query) override {
    if (query.size() % 2 != 0) return Fail(kErrOddQuery);
    // Built before the read lock is taken, so that parsing the query does not hold up a change.
    std::vector<Validator> validators;
    for (size_t i = 0; i < query.size(); i += 2) {
      validators.push_back(MakeValidator(query[i], query[i + 1]));
    }
    // Capturing the validators by reference works because Read runs the function on this thread
    // before it returns.
    return Read<std::vector<Thing>>([this, &validators]() -> Result<std::vector<Thing>> {
      std::vector<Thing> out;
      for (const auto& [id, t] : store_.All()) {
        if (std::all_of(validators.begin(), validators.end(),
                        [&](const Validator& v) { return v(*t); })) {
          out.push_back(t->Clone());
        }
      }
      // An empty store asked without pairs gives an empty list, not an error.
      if (out.empty() && !validators.empty()) return Fail(wot::kErrNotFound);
      return out;
    });
  }

  Result<std::vector<Thing>> All() override {
    return Read<std::vector<Thing>>([this]() -> Result<std::vector<Thing>> {
      std::vector<Thing> out;
      out.reserve(store_.All().size());
      for (const auto& [id, t] : store_.All()) out.push_back(t->Clone());
      return out;
    });
  }

  Result<bool> Exists(uint64_t id) override {
    return Read<bool>([this, id]() -> Result<bool> { return store_.Find(id) != nullptr; });
  }

 private:
  // One queued operation. Its own condition variable lets completion wake just the caller waiting
  // for it, and the base type lets closures of different types share one queue.
  struct OpBase {
    virtual ~OpBase() = default;
    virtual void Run() = 0;

    void Complete() {
      {
        std::lock_guard lock(mu);
        // Set under the mutex after Run has written the result, so a waiter that sees `done` also
        // sees the result.
        done = true;
      }
      cv.notify_one();
    }

    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  template <typename T, typename F>
  struct Op final : OpBase {
    explicit Op(F f) : fn(std::move(f)) {}
    void Run() override {
      // An exception, from a hook for instance, must not leave the owning thread's loop, as that
      // would end the process.
      try {
        result.emplace(fn());
      } catch (const std::exception& ex) {
        boot::DefaultLogger().Error("thing repository operation failed",
                                    {boot::F("error", std::string(ex.what()))});
        result.emplace(Fail(kErrOperationFailed));
      } catch (...) {
        boot::DefaultLogger().Error("thing repository operation failed");
        result.emplace(Fail(kErrOperationFailed));
      }
    }
    F fn;
    std::optional<Result<T>> result;  // written by the owner before Complete
  };

  // Reads run on the caller's thread under the read lock, so that readers neither queue behind
  // each other nor wake the owning thread; they wait only while a change is being entered.
  template <typename T, typename F>
  Result<T> Read(F fn) {
    if (std::this_thread::get_id() == owner_) return Fail(kErrReentrantCall);
    if (closed_.load(std::memory_order_acquire)) return Fail(kErrRepositoryClosed);
    if (!things_mu_.try_lock_shared_for(timeout_)) return Fail(kErrRepositoryTimeout);
    // Takes over the lock acquired above, so that it is released on every way out, exceptions
    // included.
    std::shared_lock lock(things_mu_, std::adopt_lock);
    try {
      return fn();
    } catch (const std::exception& ex) {
      boot::DefaultLogger().Error("thing repository operation failed",
                                  {boot::F("error", std::string(ex.what()))});
    } catch (...) {
      boot::DefaultLogger().Error("thing repository operation failed");
    }
    return Fail(kErrOperationFailed);
  }

  template <typename T, typename F>
  Result<T> Submit(F fn) {
    auto op = Enqueue<T>(std::move(fn));
    if (!op) return Fail(op.error());
    return Await(**op);
  }

  // Hands the operation to the owning thread. Shared, so that a caller that gives up leaves the
  // operation something valid to finish.
  template <typename T, typename F>
  Result<std::shared_ptr<Op<T, F>>> Enqueue(F fn) {
    // The owning thread would be waiting for itself, so a call from a hook is turned away before
    // anything is queued.
    if (std::this_thread::get_id() == owner_) return Fail(kErrReentrantCall);
    auto op = std::make_shared<Op<T, F>>(std::move(fn));
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the push, so nothing can be queued after the owning thread
      // has found the queue empty and left.
      if (stopping_) return Fail(kErrRepositoryClosed);
      queue_.push_back(op);
    }
    cv_.notify_one();
    return op;
  }

  template <typename T, typename F>
  Result<T> Await(Op<T, F>& op) {
    std::unique_lock lock(op.mu);
    // The bound covers the time in the queue as well as the run and its hooks. The predicate also
    // handles an operation that completed before the wait began.
    if (!op.cv.wait_for(lock, timeout_, [&] { return op.done; })) {
      return Fail(kErrRepositoryTimeout);
    }
    // Moves the result out, so an operation can be awaited only once.
    return std::move(*op.result);
  }

  void Loop() {
    std::deque<std::shared_ptr<OpBase>> batch;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything handed over is done
        // Takes the whole queue at once, so callers can go on queueing while operations run. Order
        // is kept: a and b run from this batch, and a c queued meanwhile waits for the next round.
        batch.swap(queue_);
      }
      for (auto& op : batch) {
        op->Run();
        // Signalled one by one, so the first caller of a batch does not wait for the last.
        op->Complete();
      }
      // Lets finished operations go now instead of holding them while the loop sleeps.
      batch.clear();
    }
  }

  // The change is already in the store here, so a hook that throws keeps the later hooks from
  // running but does not undo it.
  void RunHooks(const event::Event& e, const Thing& t) {
    for (const auto& hook : hooks_) hook(e, t);
  }

  // Carries out one event. The write lock is taken per event, so readers get in between the events
  // of a list and may see it partly applied.
  Status ApplyOnOwner(const event::Event& e) {
    const uint64_t id = e.ThingId();
    switch (e.Type()) {
      case ::event::ThingCreatedType: {
        // Built and filled before the lock is taken, so that readers are not held up meanwhile.
        auto fresh = std::make_shared<Thing>(wot::NewThing(id));
        auto applied = fresh->Apply(e);
        const Thing* entered;
        {
          std::unique_lock lock(things_mu_);
          entered = &store_.Put(std::move(fresh));
        }
        const Thing& stored = *entered;
        if (!applied) return applied;
        RunHooks(e, stored);
        return Ok();
      }
      case ::event::ThingDeletedType: {
        if (store_.Find(id) == nullptr) return Fail(wot::kErrNotFound);
        // Declared outside the locked block, because it keeps the thing alive for the hooks once
        // the store has let go of it.
        std::shared_ptr<Thing> removed;
        {
          std::unique_lock lock(things_mu_);
          removed = store_.Remove(id);
        }
        RunHooks(e, *removed);
        return Ok();
      }
      case ::event::ConfigPropertiesUpdatedType: {
        const Thing* found = store_.Find(id);
        if (found == nullptr) return Fail(wot::kErrNotFound);
        // Copied now: Mutable may swap the thing for a copy and Apply may change its name, while
        // the index still has the old one.
        std::string old_name = found->Name;
        Thing* t;
        {
          std::unique_lock lock(things_mu_);
          // Not null, since the id was found above and only this thread changes the store.
          t = store_.Mutable(id);
          VEYRA_TRY(t->Apply(e));
          // Done under the same lock as the change, so that no reader sees the new name on the
          // thing and the old one in the index. An event that carries a name leaves the index
          // alone.
          if (e.Name().empty()) store_.Rename(old_name, *t);
        }
        RunHooks(e, *t);
        return Ok();
      }
      case ::event::PropertyCreatedType:
      case ::event::PropertyDeletedType:
      case ::event::PropertyUpdatedType:
      case ::event::PropertyWriteAttemptType:
      case ::event::PropertyWroteType:
      case ::event::ActionScheduledType:
      case ::event::ActionExecutedType:
      case ::event::ActionCanceledType:
      case ::event::ThingEventType: {
        if (store_.Find(id) == nullptr) return Fail(wot::kErrNotFound);
        Thing* t;
        {
          std::unique_lock lock(things_mu_);
          t = store_.Mutable(id);
          // A refusal leaves from here, which releases the lock and skips the hooks; a copy made
          // by Mutable stays in the store.
          VEYRA_TRY(t->Apply(e));
        }
        RunHooks(e, *t);
        return Ok();
      }
      default:
        return Fail(wot::kErrUnknownEvent);
    }
  }

  // The owning thread reads the store without a lock (it alone changes it) and takes the write
  // lock only around each change; hooks run after it is released and share the thing with
  // readers.
  WriterPreferringMutex things_mu_;
  Store store_;
  // Atomic because reads check it without taking `mu_`.
  std::atomic<bool> closed_ = false;
  const std::vector<PostExecute> hooks_;
  const Duration timeout_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<OpBase>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  // Written once in the constructor and only read afterwards, so callers compare it without a
  // lock.
  std::thread::id owner_;
};

}  // namespace

RepositoryOption WithPostExecute(PostExecute hook) {
  return [hook = std::move(hook)](RepositoryConfig& config) -> Status {
    // Copied, so the option still has its hook when it is run again.
    config.hooks.push_back(hook);
    return Ok();
  };
}

RepositoryOption WithThings(std::vector<wot::Thing> things) {
  return [things = std::move(things)](RepositoryConfig& config) mutable -> Status {
    // Moves the things out of the option, so a second run of the same option object adds none.
    for (auto& t : things) config.things.push_back(std::make_shared<wot::Thing>(std::move(t)));
    things.clear();
    return Ok();
  };
}

RepositoryOption WithTimeout(Duration timeout) {
  return [timeout](RepositoryConfig& config) -> Status {
    config.timeout = timeout;
    return Ok();
  };
}

Result<std::unique_ptr<Repository>> NewRepository(std::vector<RepositoryOption> options) {
  RepositoryConfig config;
  for (auto& option : options) {
    // Calling an empty std::function would throw, so it is skipped.
    if (!option) continue;
    if (auto s = option(config); !s) return Fail(s.error());
  }
  return std::unique_ptr<Repository>(std::make_unique<ThingRepository>(std::move(config)));
}

namespace {

// Waits for a list and hands back its statuses; those of a list not applied within the bound
// are kErrRepositoryTimeout.
template <typename Handover>
std::vector<Status> Wait(size_t n, Handover handover) {
  // Shared with the report, because a list that misses the bound may still run later and write
  // here after this function has returned.
  auto statuses = std::make_shared<std::vector<Status>>();
  auto mu = std::make_shared<std::mutex>();
  bool applied = handover([statuses, mu](std::vector<Status> got) {
    std::lock_guard lock(*mu);
    *statuses = std::move(got);
  })();
  // The list may still be applied later, so this status does not mean that nothing changed.
  if (!applied) return std::vector<Status>(n, Status(Fail(kErrRepositoryTimeout)));
  std::lock_guard lock(*mu);
  return std::move(*statuses);
}

}  // namespace

std::vector<Status> Repository::ApplyEvents(std::vector<event::Event> events) {
  const size_t n = events.size();
  return Wait(n, [&](Report report) { return ApplyEventsLater(std::move(events), report); });
}

std::vector<Status> Repository::ApplyAll(
    const std::vector<std::shared_ptr<const ::event::Event>>& cores) {
  return Wait(cores.size(), [&](Report report) { return ApplyAllLater(cores, report); });
}

void ListApplier::operator()(const std::vector<std::shared_ptr<const ::event::Event>>& cores) {
  // Hands over first and waits second: given lists A, B and C, the call for B queues B and then
  // waits for A, and the call for C queues C and then waits for B. The last list is not waited for
  // here.
  auto applied = repository_.ApplyAllLater(cores, report_);
  if (previous_) (void)previous_();  // a list not applied within the bound is left to run
  previous_ = std::move(applied);
}

Repository::Applied Repository::ApplyAllLater(
    const std::vector<std::shared_ptr<const ::event::Event>>& cores, Report report) {
  std::vector<Status> results(cores.size());
  std::vector<size_t> positions;
  std::vector<event::Event> decoded;
  positions.reserve(cores.size());
  decoded.reserve(cores.size());
  for (size_t i = 0; i < cores.size(); ++i) {
    auto e = event::NewEvent(cores[i]);
    if (!e) {
      results[i] = Fail(e.error());
      continue;
    }
    positions.push_back(i);
    decoded.push_back(std::move(*e));
  }
  // The report is made even when no event could be decoded, as an empty list is reported at once.
  // A refused hand-over still gives one status per decoded event, so the indexing below holds.
  return ApplyEventsLater(std::move(decoded),
                          [results = std::move(results), positions = std::move(positions),
                           report = std::move(report)](std::vector<Status> applied) mutable {
                            for (size_t k = 0; k < positions.size(); ++k) {
                              // With three cores of which the middle one cannot be decoded,
                              // `positions` is {0, 2}: the status at k = 1 goes to results[2], and
                              // results[1] keeps its decoding failure.
                              results[positions[k]] = std::move(applied[k]);
                            }
                            report(std::move(results));
                          });
}

}  // namespace veyra::model
