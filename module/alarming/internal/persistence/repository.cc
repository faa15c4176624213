/*
 * Keeps alarms as shared `Havoc` objects in two maps that have to agree, and passes changes on to
 * the alarm and reaction tables. Updates, deletions and reaction changes that name an alarm by
 * thing, property and level resolve it first and hand over to the variant that takes an id, where
 * the checks are. `mu_` guards the maps, and each alarm's own lock guards its fields. An alarm
 * must be disabled before its configuration or reactions change or it is deleted. Alarm lookups
 * hand out the shared object itself, so reading its changeable fields needs its lock; reactions
 * come back as copies.
 */
#include "module/alarming/internal/persistence/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/utils/strings.h"
#include "module/alarming/internal/persistence/errors.h"

namespace veyra::module::alarming::persistence {

namespace {

// Compares exactly, so callers lower the case first: "Warning" passes only as "warning". An empty
// severity is refused.
bool KnownSeverity(const std::string& s) {
  return s == "critical" || s == "error" || s == "warning" || s == "info";
}

// "Temp" and "temp" give the same key. Every access to the property layer of `by_level_` has to go
// through this, or an entry is filed under one spelling and sought under another.
std::string Key(const std::string& prop) { return utils::ToLower(prop); }

}  // namespace

Repository::Repository(std::shared_ptr<database::Connector> db, Duration repeat_floor)
    : alarms_(db), reactions_(db, repeat_floor) {}

Result<std::shared_ptr<Repository>> Repository::New(std::shared_ptr<database::Connector> db,
                                                    Duration repeat_floor) {
  // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
  std::shared_ptr<Repository> repo(new Repository(db, repeat_floor));
  auto loaded = repo->alarms_.LoadAll();
  if (!loaded) return Fail(loaded.error());
  std::map<uint64_t, bool> enabled;
  for (auto& l : *loaded) {
    auto h = std::make_shared<Havoc>();
    h->alarm = std::move(l.alarm);
    h->thing = std::move(l.thing);
    h->reactions = std::move(l.reactions);
    auto history = repo->alarms_.LoadAlarmHistory(h->alarm.ThingID, Key(h->alarm.PropertyName),
                                                  h->alarm.Level);
    // The last history row decides: Enabled 1700 with Disabled 0 is an open period, so the alarm
    // is enabled; Enabled 1700 with Disabled 1800 is a closed one. With an empty history or a
    // failed load the flag keeps its initial value, and loading goes on.
    if (history && !history->empty()) {
      h->enabled = history->back().Enabled != 0 && history->back().Disabled == 0;
    }
    enabled[h->alarm.ID] = h->enabled;
    repo->File(h);
  }
  // No activation is under way at a start: the supervisions begin afresh.
  VEYRA_TRY(repo->alarms_.CloseOpenCycles(enabled));
  return repo;
}

// Needs `mu_` held exclusively once the repository is shared; `New` calls it before anyone else
// has the object. ID, thing, property and level must already be set, as they become the keys. An
// entry under the same keys is replaced.
void Repository::File(const HavocPtr& h) {
  by_id_[h->alarm.ID] = h;
  by_level_[h->alarm.ThingID][Key(h->alarm.PropertyName)][h->alarm.Level] = h;
}

void Repository::Unfile(HavocPtr h) {
  by_id_.erase(h->alarm.ID);
  auto t = by_level_.find(h->alarm.ThingID);
  if (t == by_level_.end()) return;
  auto p = t->second.find(Key(h->alarm.PropertyName));
  if (p == t->second.end()) return;
  auto l = p->second.find(h->alarm.Level);
  // The level entry goes only if it still holds this very object; another alarm filed under the
  // same keys stays.
  if (l != p->second.end() && l->second == h) p->second.erase(l);
  // Emptied inner maps are removed from the inside out, so a thing without alarms leaves no entry
  // behind.
  if (p->second.empty()) t->second.erase(p);
  if (t->second.empty()) by_level_.erase(t);
}

// The caller holds `mu_`, shared or exclusive. The property is matched without regard to case, the
// level exactly as given. Uses `find` rather than `operator[]`, which would insert empty maps for
// unknown keys.
HavocPtr Repository::Lookup(uint64_t thing, const std::string& prop,
                            const std::string& level) const {
  auto t = by_level_.find(thing);
  if (t == by_level_.end()) return nullptr;
  auto p = t->second.find(Key(prop));
  if (p == t->second.end()) return nullptr;
  auto l = p->second.find(level);
  return l == p->second.end() ? nullptr : l->second;
}

Status Repository::CheckIfExists(uint64_t thing, const std::string& prop) {
  return alarms_.CheckIfExists(thing, prop);
}

Result<HavocPtr> Repository::CreateAlarm(uint64_t thing, const std::string& prop,
                                         models::Alarm alarm) {
  alarm.Severity = utils::ToLower(alarm.Severity);
  if (!KnownSeverity(alarm.Severity)) return Fail(kErrAttributesMissing);
  ThingInfo info;
  {
    std::shared_lock lock(mu_);
    if (Lookup(thing, prop, alarm.Level)) return Fail(kErrAlarmAlreadyExists);
    auto created = alarms_.CreateAlarm(thing, prop, alarm);
    if (!created) return Fail(created.error());
    info = std::move(*created);
  }
  // The object is filled before the exclusive lock is taken, so other threads see it only when
  // complete.
  auto h = std::make_shared<Havoc>();
  h->alarm = std::move(alarm);
  h->thing = std::move(info);
  std::unique_lock lock(mu_);
  File(h);
  return h;
}

Result<HavocPtr> Repository::UpdateAlarm(uint64_t thing, const std::string& prop,
                                         const std::string& level, models::Alarm alarm) {
  HavocPtr found;
  {
    // The shared lock must end before `UpdateAlarmById` takes `mu_` exclusively, since a
    // `std::shared_mutex` cannot be upgraded or taken again by the same thread.
    std::shared_lock lock(mu_);
    found = Lookup(thing, prop, level);
  }
  if (!found) return Fail(kErrNotFound);
  // Only an empty level is filled in. A different one is passed on as it is and refused there with
  // kErrAlarmLevelChanged.
  if (alarm.Level.empty()) alarm.Level = level;
  std::string stored_prop;
  {
    std::shared_lock lock(found->mu);
    stored_prop = found->alarm.PropertyName;
  }
  alarm.ThingID = thing;
  alarm.PropertyName = stored_prop;
  return UpdateAlarmById(found->alarm.ID, std::move(alarm));
}

// Zero or empty identity fields in the request mean "unchanged" and are filled from the cached
// alarm; any other value must match it. Severity has no such default, so an empty one fails at
// once. `mu_` stays exclusively held through the database write, so the alarm cannot be unfiled
// between the check and the cache update.
Result<HavocPtr> Repository::UpdateAlarmById(uint64_t id, models::Alarm alarm) {
  alarm.Severity = utils::ToLower(alarm.Severity);
  if (!KnownSeverity(alarm.Severity)) return Fail(kErrAttributesMissing);
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(kErrNotFound);
  HavocPtr h = it->second;
  models::Alarm cached;
  {
    std::shared_lock hl(h->mu);
    if (h->enabled) return Fail(kErrAlarmEnabled);
    // A copy lets the comparisons and the database write below run without holding the alarm's
    // lock.
    cached = h->alarm;
  }
  if (alarm.ID == 0) alarm.ID = cached.ID;
  if (alarm.ID != cached.ID) return Fail(kErrIdChanged);
  if (alarm.ThingID == 0) alarm.ThingID = cached.ThingID;
  if (alarm.ThingID != cached.ThingID) return Fail(kErrAlarmThingIdChanged);
  if (alarm.PropertyName.empty()) alarm.PropertyName = cached.PropertyName;
  // Only a difference in case is tolerated: for a stored "Temp", the request may say "temp", and
  // the next line restores the stored spelling.
  if (Key(alarm.PropertyName) != Key(cached.PropertyName)) return Fail(kErrAlarmPropChanged);
  alarm.PropertyName = cached.PropertyName;
  if (alarm.Level.empty()) alarm.Level = cached.Level;
  if (alarm.Level != cached.Level) return Fail(kErrAlarmLevelChanged);
  if (alarm.Type.empty()) alarm.Type = cached.Type;
  if (alarm.Type != cached.Type) return Fail(kErrAlarmTypeChanged);
  auto& limit = alarm.Limits;
  // Stored in its canonical name, as at creation, so that the engine reads every operator.
  if (alarm.Type != kTypeNoValue) {
    auto op = OperatorTypeFromString(limit.Operator);
    if (!op) return Fail(kErrWrongOperator);
    limit.Operator = OperatorTypeName(*op);
  }
  if (limit.DeadbandValue) {
    if (limit.Value && !limit.Value->has_number_value()) return Fail(kErrIncompatibleValues);
    const auto& d = *limit.DeadbandValue;
    // A number is turned into text with two decimals, so 2.5 becomes "2.50" and 0.004 becomes
    // "0.00". `d` refers into `DeadbandValue`, so the text has to be built before the reset below.
    std::string text =
        d.has_number_value() ? fmt::format("{:.2f}", d.number_value()) : d.string_value();
    // `limit` refers into `alarm`, so both old forms of the deadband are gone before the call
    // below assigns the new one from the text.
    limit.Deadband = 0;
    limit.DeadbandValue.reset();
    VEYRA_TRY(AssignCorrectDeadbandValueType(alarm, text));
  }
  // Counter and author are taken from the cached alarm, so a request cannot alter them.
  alarm.Activations = cached.Activations;
  alarm.AuthorID = cached.AuthorID;
  VEYRA_TRY(alarms_.UpdateAlarm(alarm));
  std::unique_lock hl(h->mu);
  // Only the configuration changes: what the alarm is filed under stays, and the engine may
  // have counted activations meanwhile.
  h->alarm.Severity = std::move(alarm.Severity);
  h->alarm.Title = std::move(alarm.Title);
  h->alarm.Description = std::move(alarm.Description);
  h->alarm.Limits = std::move(alarm.Limits);
  h->changed = true;
  return h;
}

Status Repository::DeleteAlarm(uint64_t thing, const std::string& prop, const std::string& level) {
  HavocPtr found;
  {
    std::shared_lock lock(mu_);
    found = Lookup(thing, prop, level);
  }
  if (!found) return Fail(kErrNotFound);
  return DeleteAlarmById(found->alarm.ID);
}

// An id missing from the cache is still passed to the database, whose answer then decides the
// result. A cached alarm is unfiled only after its row has been deleted.
Status Repository::DeleteAlarmById(uint64_t id) {
  std::unique_lock lock(mu_);
  HavocPtr h;
  if (auto it = by_id_.find(id); it != by_id_.end()) h = it->second;
  if (h) {
    std::shared_lock hl(h->mu);
    if (h->enabled) return Fail(kErrAlarmEnabled);
  }
  VEYRA_TRY(alarms_.DeleteAlarm(id));
  if (h) Unfile(h);
  return Ok();
}

Result<HavocPtr> Repository::FindAlarm(uint64_t thing, const std::string& prop,
                                       const std::string& level) {
  std::shared_lock lock(mu_);
  auto h = Lookup(thing, prop, level);
  if (!h) return Fail(kErrNotFound);
  return h;
}

Result<HavocPtr> Repository::FindAlarmById(uint64_t id) {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(kErrNotFound);
  return it->second;
}

std::vector<HavocPtr> Repository::FindAlarms(uint64_t thing, const std::string& prop) {
  std::shared_lock lock(mu_);
  std::vector<HavocPtr> out;
  // The property is ignored here. `by_id_` is ordered by id, so this list needs no sorting.
  if (thing == 0) {
    for (const auto& [id, h] : by_id_) out.push_back(h);
    return out;
  }
  auto t = by_level_.find(thing);
  if (t == by_level_.end()) return out;
  auto add = [&out](const auto& levels) {
    for (const auto& [level, h] : levels) out.push_back(h);
  };
  if (prop.empty()) {
    for (const auto& [name, levels] : t->second) add(levels);
  } else if (auto p = t->second.find(Key(prop)); p != t->second.end()) {
    add(p->second);
  }
  // `by_level_` yields the alarms by property and level name, so ascending ids need a sort.
  std::sort(out.begin(), out.end(),
            [](const HavocPtr& a, const HavocPtr& b) { return a->alarm.ID < b->alarm.ID; });
  return out;
}

std::vector<HavocPtr> Repository::FindAlarmsOfThing(uint64_t thing) {
  // Without this check, thing 0 would make `FindAlarms` return the alarms of all things.
  if (thing == 0) return {};
  return FindAlarms(thing, "");
}

Result<models::Reaction> Repository::CreateReaction(uint64_t thing, const std::string& prop,
                                                    const std::string& level,
                                                    ReactionInput reaction) {
  auto h = FindAlarm(thing, prop, level);
  if (!h) return Fail(h.error());
  return CreateReactionForAlarm((*h)->alarm.ID, std::move(reaction));
}

Result<models::Reaction> Repository::CreateReactionForAlarm(uint64_t alarm,
                                                            ReactionInput reaction) {
  auto h = FindAlarmById(alarm);
  if (!h) return Fail(h.error());
  const auto& r = reaction.reaction;
  if (r.Type != "email" && r.Type != "hook") return Fail(kErrMissingType);
  // A reaction needs configuration data of its own or a template; a template id of 0 counts as
  // none.
  if ((!r.Config || !r.Config->HasData()) && r.TemplateID.value_or(0) == 0) {
    return Fail(kErrWrongReactionConfig);
  }
  {
    // The block releases the shared lock before the database call, and before the same thread
    // takes this lock exclusively below.
    std::shared_lock hl((*h)->mu);
    if ((*h)->enabled) return Fail(kErrAlarmEnabled);
  }
  // `r` refers into `reaction`, so it must not be used after this move.
  auto created = reactions_.CreateReaction(alarm, std::move(reaction));
  if (!created) return Fail(created.error());
  std::unique_lock lock(mu_);
  std::unique_lock hl((*h)->mu);
  (*h)->reactions[created->ID] = *created;
  (*h)->changed = true;
  return created;
}

Result<models::Reaction> Repository::UpdateReaction(uint64_t thing, const std::string& prop,
                                                    const std::string& level, uint64_t id,
                                                    ReactionInput reaction) {
  auto h = FindAlarm(thing, prop, level);
  if (!h) return Fail(h.error());
  return UpdateReactionOfAlarm((*h)->alarm.ID, id, std::move(reaction));
}

Result<models::Reaction> Repository::UpdateReactionOfAlarm(uint64_t alarm, uint64_t id,
                                                           ReactionInput reaction) {
  auto h = FindAlarmById(alarm);
  if (!h) return Fail(h.error());
  {
    std::shared_lock hl((*h)->mu);
    // Membership is checked first, so a reaction of another alarm gives kErrWrongAlarm even while
    // this alarm is enabled.
    if (!(*h)->reactions.count(id)) return Fail(kErrWrongAlarm);
    if ((*h)->enabled) return Fail(kErrAlarmEnabled);
  }
  auto updated = reactions_.UpdateReaction(id, std::move(reaction));
  if (!updated) return Fail(updated.error());
  std::unique_lock lock(mu_);
  std::unique_lock hl((*h)->mu);
  (*h)->reactions[id] = *updated;
  (*h)->changed = true;
  return updated;
}

Status Repository::DeleteReaction(uint64_t thing, const std::string& prop, const std::string& level,
                                  uint64_t id) {
  auto h = FindAlarm(thing, prop, level);
  if (!h) return Fail(h.error());
  return DeleteReactionFromAlarm((*h)->alarm.ID, id);
}

Status Repository::DeleteReactionFromAlarm(uint64_t alarm, uint64_t id) {
  auto h = FindAlarmById(alarm);
  if (!h) return Fail(h.error());
  {
    std::shared_lock hl((*h)->mu);
    if (!(*h)->reactions.count(id)) return Fail(kErrWrongAlarm);
    if ((*h)->enabled) return Fail(kErrAlarmEnabled);
  }
  // A failed deletion returns here and leaves the cached reaction in place. On success its failure
  // log entry goes with it, so nothing remains under the dead id.
  VEYRA_TRY(reactions_.DeleteReaction(id));
  std::unique_lock lock(mu_);
  std::unique_lock hl((*h)->mu);
  (*h)->reactions.erase(id);
  (*h)->failure_logs.erase(id);
  return Ok();
}

Result<models::Reaction> Repository::FindReaction(uint64_t thing, const std::string& prop,
                                                  const std::string& level, uint64_t id) {
  std::shared_lock lock(mu_);
  auto h = Lookup(thing, prop, level);
  if (!h) return Fail(kErrNotFound);
  std::shared_lock hl(h->mu);
  auto it = h->reactions.find(id);
  if (it == h->reactions.end()) return Fail(kErrNotFound);
  return it->second;
}

// Reads the table, not the cache as `FindReaction` does, and so has to compare the owning alarm
// itself.
Result<models::Reaction> Repository::FindReactionByAlarmId(uint64_t alarm, uint64_t id) {
  auto r = reactions_.LoadReaction(id);
  if (!r) return Fail(r.error());
  if (r->AlarmID != alarm) return Fail(kErrWrongAlarm);
  return r;
}

Result<std::map<uint64_t, models::Reaction>> Repository::FindReactions(uint64_t thing,
                                                                       const std::string& prop,
                                                                       const std::string& level) {
  std::shared_lock lock(mu_);
  auto h = Lookup(thing, prop, level);
  if (!h) return Fail(kErrNotFound);
  std::shared_lock hl(h->mu);
  return h->reactions;
}

Result<std::map<uint64_t, models::Reaction>> Repository::FindReactionsByAlarmId(uint64_t alarm) {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(alarm);
  if (it == by_id_.end()) return Fail(kErrNotFound);
  std::shared_lock hl(it->second->mu);
  return it->second->reactions;
}

Status Repository::PersistReactionExecution(const models::Reaction& reaction,
                                            const std::optional<Error>& outcome) {
  // Stays 0 when the alarm is no longer cached; the run is still recorded.
  uint64_t cycle = 0;
  if (auto h = FindAlarmById(reaction.AlarmID)) {
    std::shared_lock hl((*h)->mu);
    cycle = (*h)->alarm.Activations;
  }
  return reactions_.PersistReactionExecution(reaction, cycle, outcome);
}

// Touches the cache only and, unlike `DeleteAlarmById`, does not ask whether the alarm is enabled.
// An unknown id is ignored.
void Repository::ThingOrPropertyDeleted(uint64_t alarm) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(alarm);
  if (it != by_id_.end()) Unfile(it->second);
}

void Repository::ThingUpdated(const HavocPtr& alarm, uint64_t thing, const std::string& name,
                              const std::string& title, const std::string& description) {
  std::unique_lock lock(mu_);
  std::vector<HavocPtr> targets;
  if (auto filed = Lookup(thing, alarm->alarm.PropertyName, alarm->alarm.Level)) {
    targets.push_back(filed);
  }
  // The alarm filed under the keys and the one filed under the id are normally one object. The
  // pointer comparison keeps it from being listed twice; if they differ, both get the new texts.
  if (auto it = by_id_.find(alarm->alarm.ID);
      it != by_id_.end() && (targets.empty() || it->second != targets[0])) {
    targets.push_back(it->second);
  }
  for (const auto& h : targets) {
    std::unique_lock hl(h->mu);
    if (!name.empty()) h->thing.Name = name;
    if (!title.empty()) h->thing.Title = title;
    if (!description.empty()) h->thing.Description = description;
  }
}

}  // namespace veyra::module::alarming::persistence
