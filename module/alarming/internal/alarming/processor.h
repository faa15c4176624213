// The alarm engine's handler of thing events: keeps the store in step with deleted things and
// properties and changed thing texts, and evaluates every new property value against the enabled
// alarms of its property.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/boot/logger/logger.h"
#include "event/event.pb.h"
#include "module/alarming/internal/alarming/manager.h"
#include "module/alarming/internal/model.h"
#include "module/alarming/internal/persistence/repository.h"
#include "platform/base/error.h"

namespace veyra::module::alarming {

// What a number value does to a standard alarm.
enum class Trigger { kOn, kOff, kNone };

// The hysteresis band around the limit: on and off ranges by operator.
Trigger CheckNumberTrigger(double value, const models::Alarm& alarm);
bool CheckStringTrigger(const std::string& value, const models::Alarm& alarm);
bool CheckBoolTrigger(bool value, const models::Alarm& alarm);

class AlarmProcessor {
 public:
  AlarmProcessor(std::shared_ptr<AlarmControl> control,
                 std::shared_ptr<persistence::Repository> cache, boot::Logger logger);

  using EventPtr = std::shared_ptr<const ::event::Event>;

  // Handles one bus event; the event is only read. Every alarm of the property is evaluated;
  // the failures are joined into the result.
  Status ProcessEvent(const EventPtr& event);
  // ProcessEvent for the bus: a failure is logged ("error during alarm processing"). Once the
  // server stops serving, the database takes no more work and the events still queued fail with
  // the ended context: that is the stop, logged at debug level only.
  void Handle(const EventPtr& event);
  // Evaluates a value of the property (any case) as a new value; for the start, with the
  // stored values, so that an alarm whose value is still in its range starts again.
  Status EvaluateValue(uint64_t thing, const std::string& prop, const DataCounterItem& sample);

 private:
  Status Evaluate(const EventPtr& event);
  Status EvaluateAlarms(const std::vector<HavocPtr>& alarms, const DataCounterItem& sample);
  // Clears `Enabled` in memory for a value of another kind than the limit.
  void DisableForKind(const HavocPtr& alarm, const char* kind);

  std::shared_ptr<AlarmControl> control_;
  std::shared_ptr<persistence::Repository> cache_;
  boot::Logger logger_;
};

}  // namespace veyra::module::alarming
