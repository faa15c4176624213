// The alarm control: the table of running supervisions and the user operations on alarms
// (enable, disable, acknowledge, list, live status), and what follows deleted and changed things.
//
// Every stored change comes first: an alarm's live flags change only after the store accepted
// the row that records the change. Lock order: `switch_mu_`, `mu_`, the store's lock, the
// alarm's `rows_mu`, its `mu`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/alarming/internal/model.h"
#include "module/alarming/internal/persistence/repository.h"

namespace veyra::module::alarming {

// What runs while an alarm is supervised: waiting for its observe time, checking averages and
// missing values, running its reactions. Made by the engine; ends at `Cancel`.
class Supervision {
 public:
  virtual ~Supervision() = default;
  // A sample of the alarm's property.
  virtual void Feed(const DataCounterItem& sample) = 0;
  // Begins the supervision; called once, after the alarm is marked triggered and the sample
  // that started it was fed.
  virtual void Start() {}
  // Ends every wait and reaction of the supervision; called once.
  virtual void Cancel() = 0;
  // Whether an activation of the supervision is recorded and not ended; asked under the alarm's
  // `rows_mu` by the cancel that a value outside the range makes, just before `Cancel`. An
  // activation whose observe time is over but which the engine did not record yet (its threads
  // are busy) is recorded first, so that the cancel ends it in its cycle and none is lost.
  virtual bool Settle() { return false; }
};

// Makes the supervision of an alarm that has just been triggered.
using SupervisionFactory = std::function<std::unique_ptr<Supervision>(const HavocPtr&)>;

// A supervision that does nothing, for as long as no engine is plugged in.
SupervisionFactory IdleSupervision();

// The control of alarms that the event processing and the routes use.
class AlarmControl {
 public:
  virtual ~AlarmControl() = default;
  virtual Status AcknowledgeAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                                  uint64_t user) = 0;
  virtual Status AcknowledgeAlarmByID(uint64_t alarm, uint64_t user) = 0;
  virtual Status AcknowledgeAlarmHistory(uint64_t thing, const std::string& prop,
                                         const std::string& level, uint64_t cycle,
                                         uint64_t user) = 0;
  virtual void ActivateAlarm(const HavocPtr& alarm, const std::optional<DataCounterItem>& s) = 0;
  virtual Status CancelAlarm(const HavocPtr& alarm, const std::optional<DataCounterItem>& s) = 0;
  virtual Status DisableAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                              uint64_t user) = 0;
  virtual Status DisableAlarmById(uint64_t alarm, uint64_t user) = 0;
  virtual Status EnableAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                             uint64_t user) = 0;
  virtual Status EnableAlarmById(uint64_t alarm, uint64_t user) = 0;
  virtual std::vector<AlarmStatus> GetAlarmStatus(const std::vector<uint64_t>& things,
                                                  const std::string& prop,
                                                  const std::string& level) = 0;
  virtual std::vector<HavocPtr> GetAlarms(const std::vector<uint64_t>& things,
                                          const std::string& prop) = 0;
  virtual void ThingOrPropertyDeleted(uint64_t thing, const std::string& name) = 0;
  virtual void ThingUpdated(uint64_t thing, const std::string& name, const std::string& title,
                            const std::string& description) = 0;
};

class AlarmManager : public AlarmControl {
 public:
  // Starts the supervision of every enabled alarm that is not of type "standard".
  AlarmManager(std::shared_ptr<persistence::Repository> cache, SupervisionFactory supervise,
               boot::Logger logger);
  // Ends every supervision.
  ~AlarmManager() override;

  Status AcknowledgeAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                          uint64_t user) override;
  Status AcknowledgeAlarmByID(uint64_t alarm, uint64_t user) override;
  Status AcknowledgeAlarmHistory(uint64_t thing, const std::string& prop, const std::string& level,
                                 uint64_t cycle, uint64_t user) override;
  void ActivateAlarm(const HavocPtr& alarm, const std::optional<DataCounterItem>& s) override;
  Status CancelAlarm(const HavocPtr& alarm, const std::optional<DataCounterItem>& s) override;
  Status DisableAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                      uint64_t user) override;
  Status DisableAlarmById(uint64_t alarm, uint64_t user) override;
  Status EnableAlarm(uint64_t thing, const std::string& prop, const std::string& level,
                     uint64_t user) override;
  Status EnableAlarmById(uint64_t alarm, uint64_t user) override;
  std::vector<AlarmStatus> GetAlarmStatus(const std::vector<uint64_t>& things,
                                          const std::string& prop,
                                          const std::string& level) override;
  std::vector<HavocPtr> GetAlarms(const std::vector<uint64_t>& things,
                                  const std::string& prop) override;
  void ThingOrPropertyDeleted(uint64_t thing, const std::string& name) override;
  void ThingUpdated(uint64_t thing, const std::string& name, const std::string& title,
                    const std::string& description) override;

  // Ends every supervision without touching the table's rows; for the module's stop.
  void Close();

 private:
  // Removes and cancels the supervision of `id`, if any; `mu_` is held.
  void DropLocked(uint64_t id);

  std::shared_ptr<persistence::Repository> cache_;
  SupervisionFactory supervise_;
  boot::Logger logger_;
  // Enabling and disabling run one at a time, from the check of the flag to its change, so that
  // only the one that changes it writes its row. Taken before `mu_`.
  std::mutex switch_mu_;
  std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<Supervision>> active_;
};

}  // namespace veyra::module::alarming
