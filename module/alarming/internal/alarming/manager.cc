/*
 * Keeps the running supervisions in a table keyed by alarm id and changes it together with the
 * alarms' live flags and their stored rows. Property values lead to ActivateAlarm, which creates
 * or feeds a supervision, and to CancelAlarm, which ends one; enabling and disabling go through
 * the same table. The variants that take thing, property and level look the alarm up and pass its
 * id on. The alarm's `Activations` number is the cycle that ties a stored row to the live state.
 */
#include "module/alarming/internal/alarming/manager.h"

#include <shared_mutex>

#include "common/utils/strings.h"
#include "module/alarming/internal/persistence/errors.h"

namespace veyra::module::alarming {

namespace errs = persistence;

namespace {

// Inherits the empty Start and the Settle that returns false, so CancelAlarm records no end for an
// alarm supervised this way.
class Idle : public Supervision {
 public:
  void Feed(const DataCounterItem&) override {}
  void Cancel() override {}
};

}  // namespace

SupervisionFactory IdleSupervision() {
  return [](const HavocPtr&) { return std::make_unique<Idle>(); };
}

AlarmManager::AlarmManager(std::shared_ptr<persistence::Repository> cache,
                           SupervisionFactory supervise, boot::Logger logger)
    : cache_(std::move(cache)), supervise_(std::move(supervise)), logger_(std::move(logger)) {
  for (const auto& h : cache_->FindAlarms(0, "")) {
    bool standard;
    {
      // The lock covers only the read of the type, because ActivateAlarm locks the same mutex
      // again. A standard alarm is left out, as it needs a value to be triggered.
      std::shared_lock lock(h->mu);
      standard = h->alarm.Type == kTypeStandard;
    }
    if (!standard) ActivateAlarm(h, std::nullopt);
  }
}

AlarmManager::~AlarmManager() { Close(); }

// The table is empty afterwards, so a call by the module followed by the destructor cancels each
// supervision once. The alarms' live flags stay as they are.
void AlarmManager::Close() {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : active_) s->Cancel();
  active_.clear();
}

// An unknown id is no error, so callers need not check first. Cancel comes before the erase, which
// destroys the supervision.
void AlarmManager::DropLocked(uint64_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  it->second->Cancel();
  active_.erase(it);
}

void AlarmManager::ActivateAlarm(const HavocPtr& h, const std::optional<DataCounterItem>& s) {
  {
    std::shared_lock lock(h->mu);
    if (!h->enabled) return;
  }
  Supervision* supervision = nullptr;
  bool fresh = false;
  {
    // Held from the lookup to Start, so that two callers cannot both create a supervision for one
    // alarm, and none can be cancelled and destroyed while it is being fed.
    std::lock_guard lock(mu_);
    uint64_t id = h->alarm.ID;
    auto it = active_.find(id);
    if (it != active_.end()) {
      // The supervision works on the shared record, which the store changed in place.
      std::unique_lock hl(h->mu);
      h->changed = false;
    } else {
      {
        // Reaction counters start from zero only with a new supervision; further samples of a
        // running one leave them alone. The lock ends before the factory is called.
        std::unique_lock hl(h->mu);
        for (auto& [rid, r] : h->reactions) r.ExecutionCounter = 0;
      }
      auto made = supervise_(h);
      std::unique_lock hl(h->mu);
      h->triggered = true;
      it = active_.emplace(id, std::move(made)).first;
      fresh = true;
    }
    supervision = it->second.get();
    // A running supervision only gets the sample. A new one gets it before Start, and gets none
    // when the alarm was started by the constructor or by enabling.
    if (s) supervision->Feed(*s);
    if (fresh) supervision->Start();
  }
}

Status AlarmManager::CancelAlarm(const HavocPtr& h, const std::optional<DataCounterItem>& s) {
  std::lock_guard lock(mu_);
  auto it = active_.find(h->alarm.ID);
  if (it == active_.end()) return Fail(errs::kErrNotFound);
  // Held until the end row is written, so that DisableAlarmById, which takes the same mutex,
  // cannot put its own row in between.
  std::lock_guard rows(h->rows_mu);
  // Asked before the flags are cleared and the cycle is read, since it may first record an
  // activation that is still due.
  const bool recorded = it->second->Settle();
  bool enabled;
  uint64_t cycle;
  {
    std::unique_lock hl(h->mu);
    h->triggered = false;
    h->activated = false;
    // Copied out because the row is written after the alarm's lock is released.
    enabled = h->enabled;
    cycle = h->alarm.Activations;
  }
  it->second->Cancel();
  active_.erase(it);
  // An end is recorded only for a recorded activation, in its cycle: a value that left the
  // range within the observe time leaves no row.
  if (!recorded) return Ok();
  return cache_->PersistAlarmActivation(h->alarm.ID, enabled, false, cycle,
                                        s ? SampleText(s->Value) : "-");
}

Status AlarmManager::AcknowledgeAlarm(uint64_t thing, const std::string& prop,
                                      const std::string& level, uint64_t user) {
  auto h = cache_->FindAlarm(thing, prop, level);
  if (!h) return Fail(h.error());
  return AcknowledgeAlarmByID((*h)->alarm.ID, user);
}

Status AlarmManager::AcknowledgeAlarmByID(uint64_t alarm, uint64_t user) {
  auto h = cache_->FindAlarmById(alarm);
  if (!h) return Fail(h.error());
  uint64_t cycle;
  {
    std::shared_lock lock((*h)->mu);
    // An alarm that is not triggered gives the same error as one already acknowledged.
    if ((*h)->acknowledged || !(*h)->triggered) return Fail(errs::kErrAlarmAlreadyAcknowledged);
    cycle = (*h)->alarm.Activations;
  }
  VEYRA_TRY(cache_->PersistAlarmHistoryAcknowledgement(alarm, cycle, user));
  std::unique_lock lock((*h)->mu);
  // The alarm was unlocked while the row was written. If cycle 4 was read and the alarm has since
  // been enabled into cycle 5, the row of cycle 4 stands, but the live flag of cycle 5 must stay
  // clear.
  if ((*h)->alarm.Activations == cycle) {
    (*h)->acknowledged = true;
    (*h)->changed = true;
  }
  return Ok();
}

Status AlarmManager::AcknowledgeAlarmHistory(uint64_t thing, const std::string& prop,
                                             const std::string& level, uint64_t cycle,
                                             uint64_t user) {
  auto h = cache_->FindAlarm(thing, prop, level);
  if (!h) return Fail(h.error());
  VEYRA_TRY(cache_->PersistAlarmHistoryAcknowledgement((*h)->alarm.ID, cycle, user));
  std::unique_lock lock((*h)->mu);
  // The cycle comes from the caller and may be a past one: acknowledging cycle 3 of an alarm now
  // in cycle 5 changes the stored history only.
  if ((*h)->alarm.Activations == cycle) {
    (*h)->acknowledged = true;
    (*h)->changed = true;
  }
  return Ok();
}

Status AlarmManager::EnableAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                                 uint64_t user) {
  auto h = cache_->FindAlarm(thing, prop, level);
  if (!h) return Fail(h.error());
  return EnableAlarmById((*h)->alarm.ID, user);
}

Status AlarmManager::EnableAlarmById(uint64_t alarm, uint64_t user) {
  auto found = cache_->FindAlarmById(alarm);
  if (!found) return Fail(found.error());
  const HavocPtr& h = *found;
  std::lock_guard switching(switch_mu_);
  uint64_t cycle;
  bool standard;
  {
    std::shared_lock lock(h->mu);
    if (h->enabled) return Fail(errs::kErrAlarmAlreadyEnabled);
    // A counter of 7 makes this cycle 8, which goes to the stored counter, the history row and,
    // last, the live record.
    cycle = h->alarm.Activations + 1;
    standard = h->alarm.Type == kTypeStandard;
  }
  // The new cycle is stored with its enable row, so that a restart continues after it.
  VEYRA_TRY(cache_->UpdateActivationCounter(alarm, cycle));
  VEYRA_TRY(cache_->PersistAlarmHistory(alarm, true, cycle, user));
  {
    std::lock_guard lock(mu_);
    // A supervision can be left here, because the processor's DisableForKind clears only the
    // enabled flag. It must go, or ActivateAlarm would find it and start no new one.
    DropLocked(alarm);
    std::unique_lock hl(h->mu);
    h->enabled = true;
    h->triggered = false;
    h->activated = false;
    h->acknowledged = false;
    h->alarm.Activations = cycle;
  }
  // Called after `mu_` is released, since ActivateAlarm takes it. A standard alarm waits for its
  // next value.
  if (!standard) ActivateAlarm(h, std::nullopt);
  return Ok();
}

Status AlarmManager::DisableAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                                  uint64_t user) {
  auto h = cache_->FindAlarm(thing, prop, level);
  if (!h) return Fail(h.error());
  return DisableAlarmById((*h)->alarm.ID, user);
}

Status AlarmManager::DisableAlarmById(uint64_t alarm, uint64_t user) {
  auto found = cache_->FindAlarmById(alarm);
  if (!found) return Fail(found.error());
  const HavocPtr& h = *found;
  std::lock_guard switching(switch_mu_);
  {
    // The row of the disabling ends the cycle: no activation of the supervision follows it.
    std::lock_guard rows(h->rows_mu);
    uint64_t cycle;
    {
      std::shared_lock lock(h->mu);
      if (!h->enabled) return Fail(errs::kErrAlarmAlreadyDisabled);
      cycle = h->alarm.Activations;
    }
    // On failure the method returns with the flags unchanged and the supervision still running.
    VEYRA_TRY(cache_->PersistAlarmHistory(alarm, false, cycle, user));
    std::unique_lock hl(h->mu);
    h->enabled = false;
    h->triggered = false;
    h->activated = false;
    h->acknowledged = false;
  }
  // Taken only after `rows_mu` is released: CancelAlarm locks `mu_` first and `rows_mu` second,
  // and the opposite order here could deadlock.
  std::lock_guard lock(mu_);
  DropLocked(alarm);
  return Ok();
}

std::vector<HavocPtr> AlarmManager::GetAlarms(const std::vector<uint64_t>& things,
                                              const std::string& prop) {
  std::vector<HavocPtr> out;
  // The result follows the order of the ids; an id given twice lists its alarms twice.
  for (uint64_t thing : things) {
    auto part = cache_->FindAlarms(thing, prop);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<AlarmStatus> AlarmManager::GetAlarmStatus(const std::vector<uint64_t>& things,
                                                      const std::string& prop,
                                                      const std::string& level) {
  std::vector<AlarmStatus> out;
  for (const auto& h : GetAlarms(things, prop)) {
    // Each entry is read under its alarm's lock and is consistent in itself, but entries may stem
    // from different moments. An empty level selects every level.
    std::shared_lock lock(h->mu);
    const auto& a = h->alarm;
    if (!level.empty() && a.Level != level) continue;
    out.push_back({a.ID, a.Level, a.PropertyName, a.ThingID, h->thing, a.Severity, a.Title,
                   h->enabled, h->triggered, h->activated, h->acknowledged});
  }
  return out;
}

void AlarmManager::ThingOrPropertyDeleted(uint64_t thing, const std::string& name) {
  for (const auto& h : cache_->FindAlarms(thing, utils::ToLower(name))) {
    {
      // The supervision ends before the store handles the deletion, and `mu_` is free again during
      // the store call.
      std::lock_guard lock(mu_);
      DropLocked(h->alarm.ID);
    }
    cache_->ThingOrPropertyDeleted(h->alarm.ID);
  }
}

void AlarmManager::ThingUpdated(uint64_t thing, const std::string& name, const std::string& title,
                                const std::string& description) {
  for (const auto& h : cache_->FindAlarmsOfThing(thing)) {
    bool same;
    {
      std::shared_lock lock(h->mu);
      same = h->thing.ID == thing;
    }
    if (same) cache_->ThingUpdated(h, thing, name, title, description);
  }
}

}  // namespace veyra::module::alarming
