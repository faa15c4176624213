// Bus events and protobuf values for the thing model's tests.
#pragma once

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <optional>
#include <string>

#include "common/event/event.h"

namespace veyra::model::wot::testing {

using google::protobuf::Struct;
using google::protobuf::Value;

// A value from JSON text; a broken text is a test bug.
inline Value J(const std::string& json) {
  Value v;
  // Aborts the whole test binary, not just the running test.
  if (!google::protobuf::util::JsonStringToMessage(json, &v).ok()) std::abort();
  return v;
}
// JSON that is no object gives an empty Struct, protobuf's default for an unset member.
inline Struct S(const std::string& json) { return J(json).struct_value(); }

// Designated initializers must follow the order of these members; those left out keep their
// defaults.
struct EventShape {
  ::event::EventType type = ::event::UnknownType;
  std::string name;
  uint64_t version = 0;
  uint64_t thing_id = 1;
  std::optional<int64_t> received;  // metadata timestamp; no metadata when unset
};

inline event::Event Ev(const EventShape& shape, event::Payload payload = {}) {
  auto core = std::make_shared<::event::Event>();
  core->set_type(shape.type);
  core->mutable_id()->set_thingid(shape.thing_id);
  core->mutable_id()->set_name(shape.name);
  core->set_version(shape.version);
  // mutable_metadata() creates the message by being called, so it must not run when a test wants
  // none.
  if (shape.received) core->mutable_metadata()->set_timestamp(*shape.received);
  return event::Event(core, std::move(payload));
}

inline api::ValueUpdated Updated(const std::string& json, int64_t timestamp = 0) {
  api::ValueUpdated u;
  u.set_timestamp(timestamp);
  // Empty text leaves the value unset, which differs from "null", a value of null kind.
  if (!json.empty()) *u.mutable_value() = J(json);
  return u;
}

inline api::ActionRequested Requested(const std::string& id, int64_t timestamp) {
  api::ActionRequested r;
  r.set_action_id(id);
  r.set_timestamp(timestamp);
  return r;
}

// The status is an int so that tests can send numbers the enum does not define, such as 9.
inline api::ActionExecuted Executed(const std::string& id, int status, int64_t timestamp = 0) {
  api::ActionExecuted r;
  r.set_action_id(id);
  r.set_status(static_cast<api::ResponseStatus>(status));
  r.set_timestamp(timestamp);
  return r;
}

}  // namespace veyra::model::wot::testing
