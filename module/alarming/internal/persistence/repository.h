// The alarm store: every configured alarm in memory, indexed by thing, property and level and by
// id, over the tables of alarms, reactions, templates and history. Every change is written to the
// database first; the cache changes only when the database accepted it.
//
// Property names are filed in lower case: the routes pass them so, and the engine looks them up
// so. Lock order: the manager's lock, then `mu_`, then an alarm's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/database/connector.h"
#include "module/alarming/internal/model.h"
#include "module/alarming/internal/persistence/alarm_database.h"
#include "module/alarming/internal/persistence/reaction_database.h"

namespace veyra::module::alarming::persistence {

class Repository {
 public:
  // Loads every alarm with its reactions; an alarm is enabled when its last enable period is
  // still open. A cycle that the last run left open (a stop or a crash while the alarm was
  // active) is ended with a row that says the server restarted. Reactions that repeat faster
  // than `repeat_floor` are refused.
  static Result<std::shared_ptr<Repository>> New(std::shared_ptr<database::Connector> db,
                                                 Duration repeat_floor = kDefaultRepeatFloor);

  Status CheckIfExists(uint64_t thing, const std::string& prop);
  Result<HavocPtr> CreateAlarm(uint64_t thing, const std::string& prop, models::Alarm alarm);
  Result<HavocPtr> UpdateAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                               models::Alarm alarm);
  Result<HavocPtr> UpdateAlarmById(uint64_t id, models::Alarm alarm);
  Status DeleteAlarm(uint64_t thing, const std::string& prop, const std::string& level);
  Status DeleteAlarmById(uint64_t id);

  Result<HavocPtr> FindAlarm(uint64_t thing, const std::string& prop, const std::string& level);
  Result<HavocPtr> FindAlarmById(uint64_t id);
  // Thing 0: every alarm; an empty property: every alarm of the thing. Ascending id.
  std::vector<HavocPtr> FindAlarms(uint64_t thing, const std::string& prop);
  std::vector<HavocPtr> FindAlarmsOfThing(uint64_t thing);

  Result<models::Reaction> CreateReaction(uint64_t thing, const std::string& prop,
                                          const std::string& level, ReactionInput reaction);
  Result<models::Reaction> CreateReactionForAlarm(uint64_t alarm, ReactionInput reaction);
  Result<models::Reaction> UpdateReaction(uint64_t thing, const std::string& prop,
                                          const std::string& level, uint64_t id,
                                          ReactionInput reaction);
  Result<models::Reaction> UpdateReactionOfAlarm(uint64_t alarm, uint64_t id,
                                                 ReactionInput reaction);
  Status DeleteReaction(uint64_t thing, const std::string& prop, const std::string& level,
                        uint64_t id);
  Status DeleteReactionFromAlarm(uint64_t alarm, uint64_t id);
  Result<models::Reaction> FindReaction(uint64_t thing, const std::string& prop,
                                        const std::string& level, uint64_t id);
  Result<models::Reaction> FindReactionByAlarmId(uint64_t alarm, uint64_t id);
  Result<std::map<uint64_t, models::Reaction>> FindReactions(uint64_t thing,
                                                             const std::string& prop,
                                                             const std::string& level);
  Result<std::map<uint64_t, models::Reaction>> FindReactionsByAlarmId(uint64_t alarm);

  // Templates of one tenant (see ReactionDatabase).
  Result<models::ReactionTemplate> CreateTemplate(uint64_t tenant, TemplateInput tmpl) {
    return reactions_.CreateTemplate(tenant, std::move(tmpl));
  }
  Result<models::ReactionTemplate> UpdateTemplate(uint64_t tenant, uint64_t id,
                                                  TemplateInput tmpl) {
    return reactions_.UpdateTemplate(tenant, id, std::move(tmpl));
  }
  Status DeleteTemplate(uint64_t tenant, uint64_t id) {
    return reactions_.DeleteTemplate(tenant, id);
  }
  Result<models::ReactionTemplate> FindTemplate(uint64_t tenant, uint64_t id) {
    return reactions_.LoadTemplate(tenant, id);
  }
  Result<std::vector<models::ReactionTemplate>> FindTemplates(uint64_t tenant) {
    return reactions_.LoadTemplates(tenant);
  }
  // The template a reaction of the alarm names, when the alarm's tenant owns it.
  Result<models::ReactionTemplate> FindTemplateOfAlarm(uint64_t alarm, uint64_t id) {
    return reactions_.LoadTemplateOfAlarm(alarm, id);
  }

  // The stored values of the properties that alarms watch, for the start.
  Result<std::vector<StoredValue>> LoadStoredValues() { return alarms_.LoadStoredValues(); }

  Result<std::vector<AlarmHistory>> LoadAlarmHistory(uint64_t thing, const std::string& prop,
                                                     const std::string& level) {
    return alarms_.LoadAlarmHistory(thing, prop, level);
  }
  Result<std::vector<AlarmFlatHistory>> LoadFlatHistoryList(uint64_t thing, const std::string& prop,
                                                            const std::string& level) {
    return alarms_.LoadFlatHistoryList(thing, prop, level);
  }

  // The history rows, written with the values the caller is about to give the alarm.
  Status PersistAlarmHistory(uint64_t alarm, bool enabled, uint64_t cycle, uint64_t user) {
    return alarms_.PersistAlarmHistory(alarm, enabled, cycle, user);
  }
  Status PersistAlarmActivation(uint64_t alarm, bool enabled, bool activated, uint64_t cycle,
                                const std::string& value) {
    return alarms_.PersistAlarmActivation(alarm, enabled, activated, cycle, value);
  }
  Status PersistAlarmHistoryAcknowledgement(uint64_t alarm, uint64_t cycle, uint64_t user) {
    return alarms_.PersistAlarmHistoryAcknowledgement(alarm, cycle, user);
  }
  Status UpdateActivationCounter(uint64_t alarm, uint64_t activations) {
    return alarms_.UpdateActivationCounter(alarm, activations);
  }
  // The run's cycle is the activation counter of the reaction's cached alarm.
  Status PersistReactionExecution(const models::Reaction& reaction,
                                  const std::optional<Error>& outcome);

  // Forgets an alarm whose rows went with its thing or property.
  void ThingOrPropertyDeleted(uint64_t alarm);
  // The non-empty texts replace those of the alarm's thing.
  void ThingUpdated(const HavocPtr& alarm, uint64_t thing, const std::string& name,
                    const std::string& title, const std::string& description);

 private:
  Repository(std::shared_ptr<database::Connector> db, Duration repeat_floor);
  void File(const HavocPtr& alarm);
  // Takes its own reference: the index entries it erases may hold the only others.
  void Unfile(HavocPtr alarm);
  HavocPtr Lookup(uint64_t thing, const std::string& prop, const std::string& level) const;

  AlarmDatabase alarms_;
  ReactionDatabase reactions_;
  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::map<std::string, std::map<std::string, HavocPtr>>> by_level_;
  std::map<uint64_t, HavocPtr> by_id_;
};

}  // namespace veyra::module::alarming::persistence
