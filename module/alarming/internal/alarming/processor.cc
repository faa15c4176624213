/*
 * Turns bus events into calls on the alarm control and compares property values with the alarms'
 * limits. Handle wraps ProcessEvent and logs its failures; ProcessEvent chooses by event type.
 * Value updates from the bus pass through Evaluate and values supplied directly through
 * EvaluateValue, and both end in EvaluateAlarms. There each alarm is judged under its own lock,
 * and the control is called once that lock is released. Property names are lowercased before
 * alarms are looked up.
 */
#include "module/alarming/internal/alarming/processor.h"

#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/event/event.h"
#include "common/utils/multi_error.h"
#include "common/utils/strings.h"
#include "platform/context/context.h"
#include "platform/protobuf/decode.h"

namespace veyra::module::alarming {

namespace {

using google::protobuf::Value;

// A missing limit, or one that is not a number, counts as 0.
double NumberLimit(const models::Alarm& a) {
  const auto& v = a.Limits.Value;
  return v && v->kind_case() == Value::kNumberValue ? v->number_value() : 0;
}

// An operator text that is not recognised is treated as EQ.
OperatorType Operator(const models::Alarm& a) {
  return OperatorTypeFromString(a.Limits.Operator).value_or(OperatorType::kEQ);
}

// The limit's kind: number, bool or string (other kinds count as none).
Value::KindCase LimitKind(const models::Alarm& a) {
  return a.Limits.Value ? a.Limits.Value->kind_case() : Value::KIND_NOT_SET;
}

// A missing member and one that is not a string both give an empty text, which ProcessEvent takes
// as nothing to report.
std::string MemberText(const google::protobuf::Struct& s, const char* name) {
  auto it = s.fields().find(name);
  if (it == s.fields().end() || it->second.kind_case() != Value::kStringValue) return "";
  return it->second.string_value();
}

// Whether `e` (or every error it collects) is the end of a context.
bool EndedContext(const Error& e) {
  // Joined errors are checked recursively, and a single part with another cause makes the whole a
  // real failure, so that Handle still logs it as an error.
  if (e.Parts().empty()) return e.Is(kErrCanceled);
  return std::all_of(e.Parts().begin(), e.Parts().end(), EndedContext);
}

}  // namespace

Trigger CheckNumberTrigger(double v, const models::Alarm& a) {
  // The deadband lies half above and half below the limit: limit 20 with deadband 2 gives 21 and
  // 19. With GT, 21.5 is on, 19 is off, and 20 is neither, so a value wavering around the limit
  // does not switch the alarm back and forth.
  const double upper = NumberLimit(a) + a.Limits.Deadband / 2;
  const double lower = upper - a.Limits.Deadband;
  auto pick = [](bool on, bool off) {
    return on ? Trigger::kOn : off ? Trigger::kOff : Trigger::kNone;
  };
  switch (Operator(a)) {
    case OperatorType::kEQ:
      // EQ has no neutral range: in the example above, 19 to 21 is on with both edges included,
      // and anything else is off.
      if (v > upper || v < lower) return Trigger::kOff;
      return Trigger::kOn;
    case OperatorType::kNE:
      return pick(v >= upper || v <= lower, lower < v && v < upper);
    case OperatorType::kLT:
      return pick(v < lower, v >= upper);
    case OperatorType::kLE:
      return pick(v <= lower, v > upper);
    case OperatorType::kGT:
      return pick(v > upper, v <= lower);
    case OperatorType::kGE:
      return pick(v >= upper, v < lower);
  }
  return Trigger::kNone;
}

namespace {

// Text and bool limits know only EQ and NE.
template <typename T>
bool EqualityTrigger(const T& value, const T& limit, const models::Alarm& a) {
  switch (Operator(a)) {
    case OperatorType::kEQ:
      return value == limit;
    case OperatorType::kNE:
      return value != limit;
    // An ordering operator such as LT does not hold for texts and bools; EvaluateAlarms reads the
    // false as off.
    default:
      return false;
  }
}

}  // namespace

bool CheckStringTrigger(const std::string& v, const models::Alarm& a) {
  const std::string limit =
      LimitKind(a) == Value::kStringValue ? a.Limits.Value->string_value() : std::string();
  return EqualityTrigger(v, limit, a);
}

bool CheckBoolTrigger(bool v, const models::Alarm& a) {
  // A limit of another kind counts as false. EvaluateAlarms compares the kinds beforehand, so this
  // matters only to other callers.
  const bool limit = LimitKind(a) == Value::kBoolValue && a.Limits.Value->bool_value();
  return EqualityTrigger(v, limit, a);
}

AlarmProcessor::AlarmProcessor(std::shared_ptr<AlarmControl> control,
                               std::shared_ptr<persistence::Repository> cache, boot::Logger logger)
    : control_(std::move(control)), cache_(std::move(cache)), logger_(std::move(logger)) {}

Status AlarmProcessor::ProcessEvent(const EventPtr& e) {
  const ::event::Event& event = *e;
  switch (event.type()) {
    case ::event::ThingDeletedType:
    case ::event::PropertyDeletedType:
      control_->ThingOrPropertyDeleted(event.id().thingid(), utils::ToLower(event.id().name()));
      return Ok();
    case ::event::ConfigPropertiesUpdatedType: {
      // A property's own update carries the property's members, not the thing's texts.
      if (!event.id().name().empty()) return Ok();
      google::protobuf::Struct s;
      if (!protobuf::Decode(event.event(), s)) return Fail("cannot decode the thing's properties");
      std::string name = MemberText(s, "name"), title = MemberText(s, "title"),
                  description = MemberText(s, "description");
      // One text is enough for an update, and all three are then passed on, the empty ones
      // included.
      if (!name.empty() || !title.empty() || !description.empty()) {
        control_->ThingUpdated(event.id().thingid(), name, title, description);
      }
      return Ok();
    }
    case ::event::PropertyUpdatedType:
      return Evaluate(e);
    default:
      return Ok();
  }
}

void AlarmProcessor::Handle(const EventPtr& event) {
  auto st = ProcessEvent(event);
  if (st) return;
  if (EndedContext(st.error())) {
    logger_.Debug("alarm processing ended by the stop", {boot::F("error", st.error())});
  } else {
    logger_.Error("error during alarm processing", {boot::F("error", st.error())});
  }
}

// Only the flag in memory changes: no history row is written, and the control is not told. Later
// values then skip the alarm, so the warning is not repeated for each of them.
void AlarmProcessor::DisableForKind(const HavocPtr& h, const char* kind) {
  {
    std::unique_lock lock(h->mu);
    h->enabled = false;
  }
  logger_.Warn("alarm disabled: the value's kind differs from the limit's",
               {boot::F("alarm", h->alarm.ID), boot::F("kind", kind)});
}

Status AlarmProcessor::Evaluate(const EventPtr& e) {
  const ::event::Event& event = *e;
  const uint64_t thing = event.id().thingid();
  const std::string prop = utils::ToLower(event.id().name());
  // Looked up before the event is decoded, so that updates of properties without alarms cost no
  // decoding.
  auto alarms = cache_->FindAlarms(thing, prop);
  if (alarms.empty()) return Ok();
  api::ValueUpdated scratch;
  auto update = veyra::event::ValueUpdateOf(e, scratch);
  if (!update) return Fail("cannot decode the value update");
  // An update that carries no value is ignored and is not a failure.
  if (!(*update)->has_value()) return Ok();
  return EvaluateAlarms(alarms, {event.metadata().timestamp(), (*update)->value()});
}

Status AlarmProcessor::EvaluateValue(uint64_t thing, const std::string& name,
                                     const DataCounterItem& sample) {
  auto alarms = cache_->FindAlarms(thing, utils::ToLower(name));
  if (alarms.empty()) return Ok();
  return EvaluateAlarms(alarms, sample);
}

Status AlarmProcessor::EvaluateAlarms(const std::vector<HavocPtr>& alarms,
                                      const DataCounterItem& sample) {
  const Value& value = sample.Value;
  const auto kind = value.kind_case();
  // Null, list and struct values end here. Further down they would count as a differing kind and
  // disable the alarms.
  if (kind != Value::kNumberValue && kind != Value::kBoolValue && kind != Value::kStringValue) {
    return Ok();
  }
  const char* kind_name = kind == Value::kNumberValue ? "number"
                          : kind == Value::kBoolValue ? "bool"
                                                      : "string";

  utils::MultiError errors;
  // A failure for one alarm is collected and the loop goes on, so that the remaining alarms still
  // get the value.
  for (const auto& h : alarms) {
    // What the value means for the alarm is worked out under its lock, from the alarm in place
    // (a copy of the whole alarm per value costs more than the check itself); the control is
    // called after the lock is released.
    enum class Step { kSkip, kDisable, kActivate, kCheck };
    Step step = Step::kSkip;
    bool triggered = false, on = false, off = false;
    {
      // Shared access is enough for reading. It has to end before the calls below, because
      // ActivateAlarm, CancelAlarm and DisableForKind lock the same mutex exclusively.
      std::shared_lock lock(h->mu);
      const models::Alarm& a = h->alarm;
      triggered = h->triggered;
      const bool novalue = a.Type == kTypeNoValue;
      if (!h->enabled) {
        step = Step::kSkip;
      } else if (!novalue && LimitKind(a) != kind) {
        step = Step::kDisable;
      } else if (novalue || a.Type == kTypeAverage) {
        // These alarms hand every value to their supervision, whatever it is; no limit is checked
        // here.
        step = Step::kActivate;
      } else {
        step = Step::kCheck;
        if (kind == Value::kNumberValue) {
          // A value in the neutral range leaves both `on` and `off` false, so nothing is called
          // and the alarm keeps its state.
          Trigger t = CheckNumberTrigger(value.number_value(), a);
          on = t == Trigger::kOn;
          off = t == Trigger::kOff;
        } else {
          on = kind == Value::kBoolValue ? CheckBoolTrigger(value.bool_value(), a)
                                         : CheckStringTrigger(value.string_value(), a);
          // Bools and texts have no neutral range: what is not on is off.
          off = !on;
        }
      }
    }
    if (step == Step::kSkip) continue;
    if (step == Step::kDisable) {
      DisableForKind(h, kind_name);
      continue;
    }
    if (step == Step::kActivate) {
      control_->ActivateAlarm(h, sample);
      continue;
    }
    // For a GT alarm with limit 20 and deadband 2, the value 22 activates, a following 23 or 20
    // calls nothing, and 19 cancels.
    if (on && !triggered) {
      control_->ActivateAlarm(h, sample);
    } else if (on && kind != Value::kNumberValue) {
      // A bool or string alarm that is already triggered takes the value as its newest sample.
      control_->ActivateAlarm(h, sample);
    } else if (off && triggered) {
      // The flag was read before the lock was released, so the supervision may be gone by now;
      // CancelAlarm then returns kErrNotFound, which joins the collected errors.
      errors.Append(control_->CancelAlarm(h, sample));
    }
  }
  if (auto err = errors.Return()) return Fail(*err);
  return Ok();
}

}  // namespace veyra::module::alarming
