// The tables of alarms and of their history: every operation is one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/database/connector.h"
#include "module/alarming/internal/model.h"

namespace veyra::module::alarming::persistence {

// An alarm row as loaded at start, with its thing and reactions.
struct LoadedAlarm {
  models::Alarm alarm;
  ThingInfo thing;
  std::map<uint64_t, models::Reaction> reactions;
};

// The value text of the row that closes, at a start, a cycle that the last run left open.
inline constexpr const char* kRestartedText = "server restarted";

// A property's stored value, as the last value update left it.
struct StoredValue {
  uint64_t thing = 0;
  std::string property;  // the stored name
  DataCounterItem sample;
};

// What a history row records.
enum class RowKind { kEnabled, kDisabled, kActivated, kDeactivated, kAcknowledged };
// Acknowledgements by their flag; the rows users write (enable, disable) carry no value text,
// the rows the engine writes always carry one, so a row whose user was deleted keeps its kind.
RowKind KindOf(const models::AlarmHistory& row);

class AlarmDatabase {
 public:
  explicit AlarmDatabase(std::shared_ptr<database::Connector> db) : db_(std::move(db)) {}

  // Tests and stores a new alarm on the property (found without regard to case) of the thing;
  // the record gets its id and the property's stored name. Answers the thing's row.
  Result<ThingInfo> CreateAlarm(uint64_t thing, const std::string& prop, models::Alarm& alarm);
  // Writes the configuration of the row with the record's id.
  Status UpdateAlarm(models::Alarm& alarm);
  Status DeleteAlarm(uint64_t id);
  Status CheckIfExists(uint64_t thing, const std::string& prop);

  Status PersistAlarmHistory(uint64_t alarm, bool enabled, uint64_t cycle, uint64_t user);
  Status PersistAlarmActivation(uint64_t alarm, bool enabled, bool activated, uint64_t cycle,
                                const std::string& value);
  Status PersistAlarmHistoryAcknowledgement(uint64_t alarm, uint64_t cycle, uint64_t user);
  Status UpdateActivationCounter(uint64_t alarm, uint64_t activations);

  Result<std::vector<AlarmHistory>> LoadAlarmHistory(uint64_t thing, const std::string& prop,
                                                     const std::string& level);
  Result<std::vector<AlarmFlatHistory>> LoadFlatHistoryList(uint64_t thing, const std::string& prop,
                                                            const std::string& level);
  // Ends every cycle with an activation and neither a deactivation nor a disabling with a
  // deactivation row whose value text is kRestartedText; `enabled` gives the alarms' state.
  Status CloseOpenCycles(const std::map<uint64_t, bool>& enabled);
  // The stored values of the properties that alarms watch.
  Result<std::vector<StoredValue>> LoadStoredValues();
  // Every alarm with its thing and reactions, deadbands calculated and rounded.
  Result<std::vector<LoadedAlarm>> LoadAll();

 private:
  std::shared_ptr<database::Connector> db_;
};

// The absolute deadband from the entered one (a percentage in single precision).
Status CalculateDeadband(models::Alarm& alarm);
// Rounds the deadband for the property's data type number.
Status RoundValuesBasedOnType(models::Alarm& alarm, int data_type);

}  // namespace veyra::module::alarming::persistence
