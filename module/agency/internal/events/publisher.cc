/*
 * Publishes changes to agents, and assignments between agents and things, as events on the message
 * bus. The details go into a protobuf Struct, which is serialized into the event field of the
 * envelope that Base fills in; TopicOf then finds the topic by event type. An agent event carries
 * the agent's id as its thingid and has version 0, while an assignment event carries the thing's
 * id and the caller's version and names the agent in its payload.
 */
#include "module/agency/internal/events/publisher.h"

#include <google/protobuf/struct.pb.h>

#include <string>
#include <utility>

#include "common/event/topics.h"
#include "common/utils/clock.h"

namespace veyra::module::agency::events {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// The overload is chosen by the argument's type. A string literal would pick the bool overload,
// because pointer to bool is a built-in conversion and std::string is not, so text must be passed
// as std::string. An integer is ambiguous between bool and double, hence the casts to double
// below.
void Put(Struct& s, const std::string& key, const std::string& text) {
  (*s.mutable_fields())[key].set_string_value(text);
}
void Put(Struct& s, const std::string& key, bool flag) {
  (*s.mutable_fields())[key].set_bool_value(flag);
}
void Put(Struct& s, const std::string& key, double number) {
  (*s.mutable_fields())[key].set_number_value(number);
}

// The payload of an agent event; false for a type without one.
bool Payload(const types::Agent& agent, ::event::EventType type, Struct& s) {
  const auto& r = agent.record;
  switch (type) {
    case ::event::AgentCreatedType:
      Put(s, "type", r.Type);
      Put(s, "description", r.Description);
      Put(s, "token", r.Token);
      Put(s, "enabled", r.Enabled);
      Put(s, "deny_thing", r.DenyThing);
      Put(s, "tenant_id", static_cast<double>(r.TenantID));
      return true;
    case ::event::AgentDeletedType:
      Put(s, "token", r.Token);
      return true;
    case ::event::AgentControllerAssignedType:
    case ::event::AgentControllerUnassignedType: {
      Put(s, "controller_id", agent.ControllerID());
      // The state is a nested Struct, so receivers read status and reason beneath the "state" key.
      Struct state;
      Put(state, "status", static_cast<double>(r.State.Status));
      Put(state, "reason", r.State.Reason);
      *(*s.mutable_fields())["state"].mutable_struct_value() = std::move(state);
      return true;
    }
    case ::event::AgentStartType:
      // Read from the record, so a new secret has to be in the agent before the start event is
      // published.
      Put(s, "secret_key", r.SecretKey);
      Put(s, "id", static_cast<double>(r.ID));
      return true;
    case ::event::AgentTokenEventType:
      Put(s, "token", r.Token);
      return true;
    case ::event::AgentEnabledEventType:
      Put(s, "enabled", r.Enabled);
      return true;
    case ::event::AgentDenyThingEventType:
      Put(s, "deny_thing", r.DenyThing);
      return true;
    default:
      // PublishAgencyEvent turns this into kErrUnhandledAgentEvent before it builds an envelope,
      // so a new agent event type needs a case here as well as a topic.
      return false;
  }
}

::event::Event Base(::event::EventType type, uint64_t id, uint64_t version) {
  ::event::Event e;
  e.mutable_metadata()->set_timestamp(utils::UnixMilli());
  e.mutable_metadata()->set_senderid(std::string(veyra::event::kAgencySource));
  e.mutable_id()->set_thingid(id);
  e.set_version(version);
  e.set_type(type);
  e.set_last_event(true);
  return e;
}

// Returns a reference, so the fallback for a type without a topic is static and outlives the call.
const std::string& TopicOf(::event::EventType type) {
  static const std::string kNone;
  const auto& topics = veyra::event::AgentTopicEvent();
  auto it = topics.find(type);
  return it == topics.end() ? kNone : it->second;
}

}  // namespace

Status BusPublisher::PublishAgencyEvent(const types::Agent& agent, ::event::EventType type) {
  Struct payload;
  if (!Payload(agent, type, payload)) {
    logger_.Error(kErrUnhandledAgentEvent.Text());
    return Fail(kErrUnhandledAgentEvent);
  }
  ::event::Event e = Base(type, agent.ID(), 0);
  e.mutable_id()->set_name(agent.record.Name);
  // Writes the bytes straight into the envelope; if that fails the event is dropped and nothing
  // reaches the bus.
  if (!payload.SerializeToString(e.mutable_event())) {
    Error err = Error::New("payload cannot be encoded");
    logger_.Error("error while marshalling agency event", {boot::F("error", err)});
    return Fail(err);
  }
  return Publish(TopicOf(type), std::move(e));
}

Status BusPublisher::PublishAssignEvent(uint64_t agent, uint64_t thing, uint64_t version,
                                        ::event::EventType type, bool sync) {
  Struct payload;
  // Sent as decimal text, which keeps every digit of a 64-bit id; a Struct number is a double and
  // is exact for all integers only up to 2^53.
  Put(payload, "id", std::to_string(agent));
  Put(payload, "syncRequest", sync);
  ::event::Event e = Base(type, thing, version);
  if (!payload.SerializeToString(e.mutable_event())) {
    Error err = Error::New("payload cannot be encoded");
    logger_.Error("error while marshalling assignment event", {boot::F("error", err)});
    return Fail(err);
  }
  return Publish(TopicOf(type), std::move(e));
}

Status BusPublisher::Publish(const std::string& topic, ::event::Event event) {
  // The event is moved, not copied, into a shared const object, so holders of the pointer can
  // share one event that they cannot change through it.
  return bus_->PublishToTopic(topic, std::make_shared<const ::event::Event>(std::move(event)));
}

}  // namespace veyra::module::agency::events
