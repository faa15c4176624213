/*
 * Links things, agents and the bus in both directions. A change of a thing first settles who
 * manages it, then passes the interceptor, and what is not held back becomes a command in the
 * managing agent's queue. Assignment comes before the dispatch because the dispatch looks the
 * manager up in the registry. Agency events take a separate path: their payload is decoded and
 * changes the same registry. The publisher wraps the bus for what agents report and builds the
 * thing state events itself.
 */
#include "module/gateway/internal/pipeline.h"

#include <google/protobuf/struct.pb.h>

#include <charconv>

#include "common/utils/clock.h"
#include "module/gateway/internal/commands.h"
#include "platform/protobuf/decode.h"

namespace veyra::module::gateway::internal {

namespace wot = model::wot;

Status BusPublisher::Event(std::shared_ptr<const ::event::Event> e) {
  return bus_->PublishEvent(e);
}

Status BusPublisher::Events(const std::vector<std::shared_ptr<const ::event::Event>>& events) {
  return bus_->PublishEvents(events);
}

Status BusPublisher::EventToTopic(const std::string& topic,
                                  std::shared_ptr<const ::event::Event> e) {
  return bus_->PublishToTopic(topic, e);
}

void BusPublisher::ThingState(uint64_t thing, const std::string& status,
                              const std::string& reason) {
  google::protobuf::Value state;
  // `mutable_struct_value` makes the value a structure; "online" without a reason gives just
  // {"status": "online"}, as an empty reason adds no key.
  auto& fields = *state.mutable_struct_value()->mutable_fields();
  fields["status"].set_string_value(status);
  if (!reason.empty()) fields["reason"].set_string_value(reason);
  api::ValueUpdated value;
  value.set_timestamp(utils::UnixMilli());
  *value.mutable_value() = state;
  auto e = std::make_shared<::event::Event>();
  e->mutable_metadata()->set_timestamp(utils::UnixMilli());
  e->mutable_metadata()->set_senderid("gateway");
  e->mutable_id()->set_thingid(thing);
  e->mutable_id()->set_name("state");
  e->set_type(::event::ThingEventType);
  e->set_event(value.SerializeAsString());
  if (auto st = bus_->PublishEvent(e); !st) {
    logger_.Error("error updating status", {boot::F("thing", thing), boot::F("status", status),
                                            boot::F("error", st.error())});
  }
}

namespace {

// The thing goes first and its configuration second, since ThingCommand leaves the configuration
// out. VEYRA_TRY ends at the first refusal, so a refused thing is not followed by its
// configuration.
Status SendThing(Agent& agent, const wot::Thing& thing) {
  VEYRA_TRY(agent.Schedule(ThingCommand(thing)));
  if (const auto* config = thing.Attribute("configuration")) {
    VEYRA_TRY(agent.Schedule(ConfigCommand(thing.Id, config)));
  }
  return Ok();
}

Status SendProperty(Agent& agent, const wot::Thing& thing, const std::string& name, bool write) {
  auto property = thing.Property(name);
  // A property the thing does not have is no failure; there is just nothing to send.
  if (!property) return Ok();
  wot::Property p = **property;
  p.ThingId = thing.Id;
  return agent.Schedule(write ? WriteCommand(p) : PropertyCommand(p));
}

void Dispatch(Registry& registry, const boot::Logger& logger, const event::Event& e,
              const wot::Thing& thing);

void RouteThingEvent(Registry& registry, Interceptor& interceptor, const boot::Logger& logger,
                     const event::Event& e, const wot::Thing& thing) {
  // Virtual things get neither an assignment nor a command here, but HandleThingEvent still
  // completes or drops a waiting assignment for them.
  if (thing.OfType("virtual.virtual")) return;
  // With 0, no agent made the change and no assignment is touched here.
  uint64_t maker = e.HasMetadata() ? e.Metadata().agentid() : 0;
  if (maker != 0 && e.Type() == ::event::ThingCreatedType) {
    if (auto st = registry.ThingAssignation(maker, thing, false); !st) {
      logger.Error(
          "error during agent based thing assignment",
          {boot::F("agent", maker), boot::F("thing", thing.Id), boot::F("error", st.error())});
    }
  } else if (maker != 0 && e.Type() == ::event::ThingDeletedType) {
    if (auto st = registry.UnassignThing(maker, e.ThingId(), false); !st) {
      logger.Error(
          "error during agent based thing unassignment",
          {boot::F("agent", maker), boot::F("thing", e.ThingId()), boot::F("error", st.error())});
    }
  }
  // Captures by reference are enough because Intercept calls `next` before it returns and does not
  // keep it.
  auto next = [&](const event::Event& held, const wot::Thing& copy) {
    Dispatch(registry, logger, held, copy);
  };
  if (interceptor.Intercept(e, thing, next)) return;
  Dispatch(registry, logger, e, thing);
}

}  // namespace

void HandleThingEvent(Registry& registry, Interceptor& interceptor, const boot::Logger& logger,
                      const event::Event& e, const wot::Thing& thing) {
  RouteThingEvent(registry, interceptor, logger, e, thing);
  // An assignment that came before the thing's creation is made now, after the creation, as it
  // would have been had it come later.
  if (e.Type() == ::event::ThingCreatedType) {
    if (auto st = registry.ThingArrived(thing); !st) {
      logger.Error("error during thing assignment",
                   {boot::F("thing", thing.Id), boot::F("error", st.error())});
    }
  } else if (e.Type() == ::event::ThingDeletedType) {
    registry.ThingGone(e.ThingId());
  }
}

namespace {

void Dispatch(Registry& registry, const boot::Logger& logger, const event::Event& e,
              const wot::Thing& thing) {
  // `agent` may be null, so the cases test `connected` before they use it.
  auto [agent, connected] = registry.FindConnected(e.ThingId());
  Status sent = Ok();
  switch (e.Type()) {
    case ::event::ThingCreatedType:
      if (connected) sent = SendThing(*agent, thing);
      break;
    case ::event::ConfigPropertiesUpdatedType:
      if (!connected) break;
      // An empty name means the thing's own configuration changed, so thing and configuration are
      // sent again; otherwise the change belongs to the named property.
      sent = e.Name().empty() ? SendThing(*agent, thing)
                              : SendProperty(*agent, thing, e.Name(), false);
      break;
    case ::event::PropertyCreatedType:
      if (connected) sent = SendProperty(*agent, thing, e.Name(), false);
      break;
    case ::event::ThingDeletedType:
    case ::event::PropertyDeletedType:
      if (connected) sent = agent->Schedule(DeleteCommand(e.Id()));
      break;
    case ::event::PropertyWriteAttemptType:
      if (connected) sent = SendProperty(*agent, thing, e.Name(), true);
      break;
    case ::event::ActionScheduledType:
      if (connected && std::holds_alternative<api::ActionRequested>(e.GetPayload())) {
        sent = agent->Schedule(ActionCommand(e.Id(), e.AsActionRequested()));
      }
      break;
    // Known types that need no command are listed so that they do not reach the error log below.
    case ::event::PropertyUpdatedType:
    case ::event::PropertyWroteType:
    case ::event::ActionExecutedType:
    case ::event::ActionCanceledType:
    case ::event::ThingEventType:
      break;
    default:
      logger.Error("received unhandled event type",
                   {boot::F("type", event::EventTypeName(e.Type()))});
  }
  if (!sent) {
    // The connection can end between the lookup and Schedule, so a refusal can be ordinary here;
    // the change is already applied, and the failure is only logged at debug level.
    logger.Debug("error during grpc event handling",
                 {boot::F("event", event::EventTypeName(e.Type())), boot::F("thing", thing.Id),
                  boot::F("error", sent.error())});
  }
}

// The pointer refers into `s` and is null for an absent key; the readers below turn absence or a
// wrong type into an empty text, false or 0.
const google::protobuf::Value* Member(const google::protobuf::Struct& s, const char* key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}
std::string Text(const google::protobuf::Struct& s, const char* key) {
  const auto* v = Member(s, key);
  return v && v->has_string_value() ? v->string_value() : "";
}
bool Flag(const google::protobuf::Struct& s, const char* key) {
  const auto* v = Member(s, key);
  return v && v->has_bool_value() && v->bool_value();
}
uint64_t Number(const google::protobuf::Struct& s, const char* key) {
  const auto* v = Member(s, key);
  return v && v->has_number_value() && v->number_value() > 0
             ? static_cast<uint64_t>(v->number_value())
             : 0;
}
// The whole text has to be digits that fit 64 bits: "42" gives 42, while "", "-1", "42a" and
// "18446744073709551616" fail.
Result<uint64_t> Decimal(const std::string& text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail("invalid agent id \"" + text + "\"");
  }
  return n;
}

}  // namespace

Status HandleAgencyEvent(Registry& registry, const ::event::Event& e) {
  google::protobuf::Struct payload;
  VEYRA_TRY(protobuf::Decode(e.event(), payload));
  // Both names read the same field, whose meaning follows the event type: the thing when one is
  // assigned or unassigned, with its agent in the payload, and the agent in the other cases that
  // use it.
  uint64_t agent = e.id().thingid();
  uint64_t thing = e.id().thingid();
  switch (e.type()) {
    case ::event::AgentCreatedType: {
      // Controller and secret stay empty until their own events fill them in.
      Identity i;
      i.id = agent;
      i.token = Text(payload, "token");
      i.type = Text(payload, "type");
      i.enabled = Flag(payload, "enabled");
      i.deny_thing = Flag(payload, "deny_thing");
      i.tenant = Number(payload, "tenant_id");
      return registry.Create(i);
    }
    case ::event::AgentDeletedType:
      return registry.Delete(agent);
    case ::event::AgentThingAssignedType: {
      VEYRA_TRY_ASSIGN(owner, Decimal(Text(payload, "id")));
      // The flag is inverted: syncRequest true assigns without telling the agent, and a missing
      // flag counts as false, so a connected agent is told.
      return registry.AssignThing(owner, thing, !Flag(payload, "syncRequest"));
    }
    case ::event::AgentThingUnassignedType: {
      VEYRA_TRY_ASSIGN(owner, Decimal(Text(payload, "id")));
      return registry.UnassignThing(owner, thing, true);
    }
    case ::event::AgentControllerAssignedType: {
      std::string controller = Text(payload, "controller_id");
      return registry.Change(agent, [&](Identity& i) { i.controller = controller; });
    }
    case ::event::AgentControllerUnassignedType:
      return registry.Change(agent, [](Identity& i) { i.controller.clear(); });
    case ::event::AgentStartType: {
      std::string secret = Text(payload, "secret_key");
      // This event names its agent by a number in the payload instead of by the event's id.
      return registry.Change(Number(payload, "id"), [&](Identity& i) { i.secret = secret; });
    }
    case ::event::AgentTokenEventType: {
      std::string token = Text(payload, "token");
      return registry.Change(agent, [&](Identity& i) { i.token = token; });
    }
    case ::event::AgentEnabledEventType:
      return registry.SetEnabledState(agent, Flag(payload, "enabled"));
    case ::event::AgentDenyThingEventType: {
      bool deny = Flag(payload, "deny_thing");
      return registry.Change(agent, [&](Identity& i) { i.deny_thing = deny; });
    }
    default:
      return Fail("received unhandled event type: " + event::EventTypeName(e.type()));
  }
}

}  // namespace veyra::module::gateway::internal
