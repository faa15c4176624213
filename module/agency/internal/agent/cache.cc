/*
 * Keeps agents by id and, for each managed thing, the id of its agent, in two maps that one shared
 * mutex guards and that change together. A stored change of an existing agent takes that agent's
 * own lock, writes the database, then the maps, and publishes once both locks are released.
 * Creations and propagated thing changes also hold a publishing lock until their events are out.
 * Locks are taken in the order publishing, agent, maps; another order could deadlock. A failure up
 * to the database write leaves memory untouched, while a failed publication is returned with the
 * change already in place.
 */
#include "module/agency/internal/agent/cache.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/utils/multi_error.h"
#include "common/utils/strings.h"
#include "module/agency/internal/types/errors.h"

namespace veyra::module::agency::agent {
namespace {

// Lower-cases each name once and sorts pairs of key and position, then moves the agents into that
// order: "beta", "Alpha" gives the keys (beta, 0), (alpha, 1) and so "Alpha", "beta". Names equal
// but for case keep their incoming order.
void SortByName(std::vector<types::Agent>& agents) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(agents.size());
  for (size_t i = 0; i < agents.size(); ++i) {
    keys.emplace_back(utils::ToLower(agents[i].record.Name), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<types::Agent> sorted;
  sorted.reserve(agents.size());
  for (const auto& k : keys) sorted.push_back(std::move(agents[k.second]));
  agents = std::move(sorted);
}

}  // namespace

AgentCache::AgentCache(boot::Logger logger, std::shared_ptr<persistence::DataSource> database,
                       std::shared_ptr<events::Publisher> pub)
    : logger_(std::move(logger)), database_(std::move(database)), pub_(std::move(pub)) {}

Status AgentCache::Load() {
  // The database is read before the lock is taken, so readers of the cache do not wait for it.
  VEYRA_TRY_ASSIGN(agents, database_->Load());
  std::unique_lock lock(mu_);
  for (auto& a : agents) {
    uint64_t id = a.ID();
    // The things must be indexed before the agent is moved away in the next statement. try_emplace
    // keeps entries that exist, so loading into a filled cache does not refresh them; call Reset
    // first for that.
    for (const auto& t : a.things) managed_.try_emplace(t.ID, id);
    indexed_.try_emplace(id, std::move(a));
  }
  return Ok();
}

AgentCache& AgentCache::Reset() {
  std::unique_lock lock(mu_);
  indexed_.clear();
  managed_.clear();
  return *this;
}

// The caller must hold mu_, shared or exclusive. It does not lock by itself because mu_ cannot be
// taken twice by one thread.
Result<types::Agent> AgentCache::FindLocked(uint64_t id) const {
  auto it = indexed_.find(id);
  if (it == indexed_.end()) return Fail(types::kErrAgentNotFound);
  return it->second;
}

Result<types::Agent> AgentCache::Find(uint64_t id) const {
  std::shared_lock lock(mu_);
  return FindLocked(id);
}

Result<models::Agents> AgentCache::FindModel(uint64_t id) const {
  VEYRA_TRY_ASSIGN(a, Find(id));
  return std::move(a.record);
}

// Both lookups happen under one lock, so the agent cannot be deleted between them.
Result<types::Agent> AgentCache::FindByThingId(uint64_t thing) const {
  std::shared_lock lock(mu_);
  auto it = managed_.find(thing);
  if (it == managed_.end()) return Fail(types::kErrAgentNotFound);
  return FindLocked(it->second);
}

Result<std::vector<types::Agent>> AgentCache::FindAll(const std::vector<uint64_t>& ids) const {
  std::vector<types::Agent> out;
  {
    // One lock spans the whole list, so the copies all show the same moment. An id listed twice
    // gives two copies. Sorting waits until the lock is released.
    std::shared_lock lock(mu_);
    if (ids.empty()) {
      out.reserve(indexed_.size());
      for (const auto& [id, a] : indexed_) out.push_back(a);
    } else {
      out.reserve(ids.size());
      for (uint64_t id : ids) {
        VEYRA_TRY_ASSIGN(a, FindLocked(id));
        out.push_back(std::move(a));
      }
    }
  }
  SortByName(out);
  return out;
}

Result<std::vector<models::Agents>> AgentCache::FindAllModel(
    const std::vector<uint64_t>& ids) const {
  std::vector<models::Agents> out;
  if (ids.empty()) return out;
  VEYRA_TRY_ASSIGN(agents, FindAll(ids));
  for (auto& a : agents) out.push_back(std::move(a.record));
  return out;
}

// The table holds weak pointers, so a mutex lives as long as some caller keeps the returned
// pointer. Callers must hold on to it for as long as they have the mutex locked.
std::shared_ptr<std::mutex> AgentCache::AgentLock(uint64_t id) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[id];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Drop the slots of agents nobody changes at the moment, so the table stays small.
  if (locks_.size() > 64) std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
  return m;
}

Status AgentCache::Apply(uint64_t id, std::optional<::event::EventType> type,
                         const Change& change) {
  types::Agent copy;
  {
    auto agent_lock = AgentLock(id);
    std::lock_guard serial(*agent_lock);
    VEYRA_TRY_ASSIGN(found, Find(id));
    copy = std::move(found);
    // Runs with the agent's lock held but not mu_: the change may read the cache, but must not
    // call Apply, Delete, ApplyThings or DismissThings for the same agent, whose lock cannot be
    // taken twice.
    VEYRA_TRY(change(id, copy));
    // The controller column is written by whoever assigns the controller; the state set with it
    // is stored here like every other change.
    VEYRA_TRY(database_->Update(id, copy.record));
    std::unique_lock lock(mu_);
    // The columns are the change's; the things stay as the cache has them now.
    auto it = indexed_.find(id);
    // The entry can be gone, since Reset does not take the agent's lock. Copying back the whole
    // agent would also undo a title that UpdateThingTexts, which takes mu_ alone, has set in the
    // meantime.
    if (it != indexed_.end()) {
      it->second.record = copy.record;
      it->second.state_reports = copy.state_reports;
    }
  }
  if (!type) return Ok();
  return pub_->PublishAgencyEvent(copy, *type);
}

Status AgentCache::Create(models::Agents& record) {
  types::Agent a;
  a.record = record;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, other] : indexed_) {
      if (other.record.Name == a.record.Name) return Fail(types::kErrAgentAlreadyExists);
    }
  }
  // Held until the return, beyond the release of mu_, so that creations are announced in the order
  // in which they were stored.
  std::unique_lock order(publish_mu_);
  std::unique_lock lock(mu_);
  auto st = database_->Create(a.record);
  // Copied back before the status is checked, so the caller's record is overwritten on failure
  // too.
  record = a.record;
  if (!st) return st;
  indexed_[a.ID()] = a;
  lock.unlock();
  return pub_->PublishAgencyEvent(a, ::event::AgentCreatedType);
}

Status AgentCache::Delete(uint64_t id) {
  auto agent_lock = AgentLock(id);
  types::Agent gone;
  {
    std::lock_guard serial(*agent_lock);
    VEYRA_TRY_ASSIGN(found, Find(id));
    // Kept for the event, which needs the agent's data after the entry is erased.
    gone = std::move(found);
    VEYRA_TRY(database_->Delete(id));
    std::unique_lock lock(mu_);
    if (auto it = indexed_.find(id); it != indexed_.end()) {
      for (const auto& t : it->second.things) managed_.erase(t.ID);
      indexed_.erase(it);
    }
  }
  return pub_->PublishAgencyEvent(gone, ::event::AgentDeletedType);
}

// Lets callers try every event before reporting: one failed publication does not hold back the
// rest.
Status AgentCache::Collected(const std::vector<Status>& results) {
  utils::MultiError errs;
  for (const auto& r : results) errs.Append(r);
  if (auto e = errs.Return()) return Fail(*e);
  return Ok();
}

Status AgentCache::ApplyThings(uint64_t id, const std::vector<uint64_t>& things, bool propagate) {
  // Without `propagate` the publishing lock is left alone, so such a call need not wait for
  // another one that is stuck in a publication.
  std::unique_lock order(publish_mu_, std::defer_lock);
  if (propagate) order.lock();
  auto agent_lock = AgentLock(id);
  std::unique_lock serial(*agent_lock);
  // Comes before the test for an empty list, so an unknown agent is an error even when there is
  // nothing to assign.
  VEYRA_TRY(Find(id));
  if (things.empty()) return Ok();
  VEYRA_TRY_ASSIGN(stored, database_->Things(things));
  if (stored.empty()) return Ok();

  std::unique_lock lock(mu_);
  // Looked up again because Reset may have emptied the index since the first check.
  VEYRA_TRY_ASSIGN(copy, FindLocked(id));
  std::set<uint64_t> own;
  for (const auto& t : copy.things) own.insert(t.ID);
  std::vector<types::Thing> added;
  for (const auto& t : stored) {
    if (own.count(t.ID)) continue;
    // A prefix test: a thing of types "modbus.tcp,extra" fits an agent of type "modbus.tcp".
    // Returning from inside the loop is harmless to the others, as so far just the copy has
    // changed.
    if (!t.ThingTypes.starts_with(copy.record.Type)) return Fail(types::kErrAgentTypeNotMatch);
    if (managed_.count(t.ID)) return Fail(types::kErrAgentThingAssigned);
    // Guards against the same thing turning up twice in `stored`.
    own.insert(t.ID);
    added.push_back(t);
    copy.things.push_back(t);
  }
  if (added.empty()) return Ok();
  std::sort(copy.things.begin(), copy.things.end(),
            [](const types::Thing& a, const types::Thing& b) { return a.ID < b.ID; });
  VEYRA_TRY(database_->AddThings(id, added));
  for (const auto& t : copy.things) managed_[t.ID] = id;
  indexed_[id] = std::move(copy);
  // Both locks go before publishing, which may wait for subscribers that need them; the publishing
  // lock stays and keeps the events in order.
  lock.unlock();
  serial.unlock();
  if (!propagate) return Ok();
  std::vector<Status> results;
  for (const auto& t : added) {
    results.push_back(
        pub_->PublishAssignEvent(id, t.ID, t.Version, ::event::AgentThingAssignedType, false));
  }
  return Collected(results);
}

Status AgentCache::DismissThings(uint64_t id, const std::vector<uint64_t>& things, bool propagate) {
  std::unique_lock order(publish_mu_, std::defer_lock);
  if (propagate) order.lock();
  auto agent_lock = AgentLock(id);
  std::unique_lock serial(*agent_lock);
  VEYRA_TRY(Find(id));
  if (things.empty()) return Ok();

  std::unique_lock lock(mu_);
  VEYRA_TRY_ASSIGN(copy, FindLocked(id));
  // Being a set, it drops ids that were listed twice and gives the events in ascending order of
  // id.
  std::set<uint64_t> matched;
  for (uint64_t t : things) {
    auto it = managed_.find(t);
    if (it != managed_.end() && it->second == id) matched.insert(t);
  }
  if (matched.empty()) return Ok();
  std::vector<types::Thing> removed, kept;
  // Splits the list in one pass, with the order among the kept things unchanged.
  for (auto& t : copy.things) (matched.count(t.ID) ? removed : kept).push_back(std::move(t));
  VEYRA_TRY(database_->RemoveThings(id, removed));
  copy.things = std::move(kept);
  for (uint64_t t : matched) managed_.erase(t);
  indexed_[id] = std::move(copy);
  lock.unlock();
  serial.unlock();
  if (!propagate) return Ok();
  std::vector<Status> results;
  for (uint64_t t : matched) {
    results.push_back(pub_->PublishAssignEvent(id, t, 0, ::event::AgentThingUnassignedType, false));
  }
  return Collected(results);
}

// Touches memory alone: nothing is stored or published. A thing that no agent manages is ignored.
// An absent text stays, while an empty one clears the field.
void AgentCache::UpdateThingTexts(uint64_t thing, const std::optional<std::string>& title,
                                  const std::optional<std::string>& description) {
  std::unique_lock lock(mu_);
  auto owner = managed_.find(thing);
  if (owner == managed_.end()) return;
  auto agent = indexed_.find(owner->second);
  if (agent == indexed_.end()) return;
  for (auto& t : agent->second.things) {
    if (t.ID != thing) continue;
    if (title) t.Title = *title;
    if (description) t.Description = *description;
  }
}

}  // namespace veyra::module::agency::agent
