/*
 * Builds the events of one command from a copy of its payload, held in a first event that each
 * command type then types, refills or accompanies with others. Clones, and creations with a
 * factory description, take a detour: the event is applied to a thing, which is then written out
 * again as one creation event followed by the events of its properties. Some branches also change
 * the request, and the executor goes on with that changed request. The order of the list matters,
 * as the executor numbers and applies the events in it.
 */
#include "module/commander/internal/event_factory.h"

#include <memory>
#include <string>
#include <utility>

#include "common/utils/clock.h"
#include "common/utils/random.h"
#include "common/utils/value.h"
#include "module/commander/internal/json_maps.h"

namespace veyra::module::commander::internal {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Each event gets a core of its own, because the executor later stamps a separate version and
// last-event mark on each.
event::Event MakeEvent(const api::ID& id, ::event::EventType type, event::Payload payload) {
  auto core = std::make_shared<event::CoreEvent>();
  *core->mutable_id() = id;
  core->set_type(type);
  return event::Event(std::move(core), std::move(payload));
}

api::ID IdOf(uint64_t thing_id, const std::string& name = {}) {
  api::ID id;
  id.set_thingid(thing_id);
  id.set_name(name);
  return id;
}

// A value with no kind set, which is not the same as a JSON null. It keeps the "minimum" and
// "maximum" keys in a property's definition when there is no limit.
Value NoKind() { return Value(); }

Result<std::vector<event::Event>> ThingCreation(CommandRequest& request, event::Event first) {
  Struct* payload = request.Payload.MutableStruct();
  // Only a missing key counts: a gateway's name that is present but empty is kept as it is.
  if (SenderOf(request.Command) == "gateway" && payload != nullptr &&
      !payload->fields().contains("name")) {
    auto uuid = utils::Uuid();
    if (!uuid) return Fail(uuid.error());
    Value name;
    name.set_string_value("thing_" + *uuid);
    (*payload->mutable_fields())["name"] = name;
    // The first event holds a copy of the payload made earlier, so the new name has to be put
    // there too. The get cannot throw, as a struct payload in the request means a struct in the
    // copy.
    std::get<Struct>(first.MutablePayload()) = *payload;
  }
  first.MutableCore()->set_type(::event::ThingCreatedType);
  std::optional<std::string_view> factory;
  if (request.Technology) factory = request.Technology->FindDefault(request.Thing.Type);
  // Without a factory description for these types the command's own payload becomes the single
  // creation event.
  if (!factory) {
    std::vector<event::Event> out;
    out.push_back(std::move(first));
    return out;
  }
  // The factory description is loaded first and the command's event applied on top of it. This
  // happens on a local thing; the request's thing changes only when the executor applies the
  // returned events.
  wot::Thing thing = wot::NewThing(0);
  if (auto s = ThingUnmarshalJSON(thing, *factory); !s) return Fail(s.error());
  if (auto s = thing.Apply(first); !s) return Fail(s.error());
  thing.Id = request.Thing.Id;
  return ThingToEvents(thing);
}

Result<std::vector<event::Event>> ThingCloning(CommandRequest& request, event::Event first) {
  first.MutableCore()->set_type(::event::ThingCreatedType);
  if (auto s = request.Thing.Apply(first); !s) return Fail(s.error());
  auto events = ThingToEvents(request.Thing);
  // The executor applies the returned events to this same thing, so properties left in it would be
  // created a second time. The events must therefore be made before the clearing.
  request.Thing.Properties.clear();
  return events;
}

}  // namespace

// Gives one to three events, the creation first because the others refer to the property. A
// property with a value but no pending intent gives two.
std::vector<event::Event> PropertyToEvents(uint64_t thing_id, const wot::Property& p) {
  std::vector<event::Event> out;
  utils::Builder def;
  def.Set("name", p.Name()).Set("description", p.Description()).Set("title", p.Title());
  def.Set("type", std::string(wot::DataTypeName(p.Type()))).Set("readOnly", p.ReadOnly());
  (*def.s().mutable_fields())["minimum"] = p.Minimum() ? *p.Minimum() : NoKind();
  (*def.s().mutable_fields())["maximum"] = p.Maximum() ? *p.Maximum() : NoKind();
  def.Set("unit", p.Unit());
  // Attributes are written last, so one named like a fixed field, such as "unit", replaces it.
  for (const auto& [name, value] : p.Attributes()) (*def.s().mutable_fields())[name] = value;
  out.push_back(MakeEvent(IdOf(thing_id, p.Name()), ::event::PropertyCreatedType, def.s()));
  // The update keeps the time of the last measurement rather than the current time.
  if (p.Value) {
    api::ValueUpdated update;
    update.set_timestamp(p.LastMeasurementTime);
    *update.mutable_value() = *p.Value;
    out.push_back(MakeEvent(IdOf(thing_id, p.Name()), ::event::PropertyUpdatedType, update));
  }
  if (p.ValueIntent) {
    out.push_back(
        MakeEvent(IdOf(thing_id, p.Name()), ::event::PropertyWriteAttemptType, *p.ValueIntent));
  }
  return out;
}

std::vector<event::Event> ThingToEvents(const wot::Thing& thing) {
  utils::Builder def;
  def.Set("title", thing.Title).Set("name", thing.Name).Set("description", thing.Description);
  def.Set("@type", thing.Type);
  utils::Builder actions;
  for (const auto& [name, a] : thing.Actions) {
    utils::Builder action;
    action.Set("title", a.Title).Set("description", a.Description);
    if (a.Input) action.Set("input", *a.Input);
    actions.Set(name, action.s());
  }
  def.Set("actions", actions.s());
  utils::Builder events;
  for (const auto& [name, e] : thing.Events) {
    utils::Builder ev;
    ev.Set("name", e.Name).Set("title", e.Title).Set("description", e.Description);
    ev.Set("@type", e.ContextType).Set("type", e.Type);
    // Unlike a property's limits, an unset unit or limit of an event leaves its key out
    // altogether.
    if (!e.Unit.empty()) ev.Set("unit", e.Unit);
    if (e.Minimum) ev.Set("minimum", *e.Minimum);
    if (e.Maximum) ev.Set("maximum", *e.Maximum);
    if (e.MultipleOf) ev.Set("multipleOf", *e.MultipleOf);
    events.Set(name, ev.s());
  }
  def.Set("events", events.s());
  // Copies, so that applying the payload never merges a value into itself.
  for (const auto& [name, value] : thing.Attributes) {
    (*def.s().mutable_fields())[name] = utils::CloneValue(value);
  }
  std::vector<event::Event> out;
  // The thing comes before its properties. With two properties, one of them holding a value, the
  // list has 1 + 1 + 2 = 4 events.
  out.push_back(MakeEvent(IdOf(thing.Id), ::event::ThingCreatedType, def.s()));
  for (const auto& [key, p] : thing.Properties) {
    auto group = PropertyToEvents(thing.Id, p);
    for (auto& e : group) out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<event::Event>> CreateEvents(CommandRequest& request) {
  ::cmd::Command& command = request.Command;
  event::Payload payload;
  if (const auto* s = request.Payload.AsStruct()) {
    payload = *s;
  } else if (const auto* v = request.Payload.AsValue()) {
    payload = *v;
  }
  // The payload was copied, so the branches below can still read the request's own after this
  // event has been moved away. The type is a placeholder until a branch sets it.
  event::Event first = MakeEvent(command.id(), ::event::UnknownType, std::move(payload));
  // Moves the first event out, so a branch can call this only once and must finish its changes
  // before.
  auto single = [&](::event::EventType type) -> Result<std::vector<event::Event>> {
    first.MutableCore()->set_type(type);
    std::vector<event::Event> out;
    out.push_back(std::move(first));
    return out;
  };
  // A named empty value lets the reference below bind without a copy when the payload is not a
  // value; the branches test for its unset kind.
  const Value no_value;
  const Value& value = request.Payload.AsValue() ? *request.Payload.AsValue() : no_value;

  switch (command.type()) {
    case ::cmd::CreateThingType:
      return ThingCreation(request, std::move(first));
    case ::cmd::DeleteThingType:
      first.MutablePayload() = std::monostate();
      return single(::event::ThingDeletedType);
    case ::cmd::ChangeConfigPropertiesType:
      return single(::event::ConfigPropertiesUpdatedType);
    case ::cmd::CreatePropertyType: {
      // A name in the command's id wins over the payload's. If neither gives a string, the name
      // stays empty and the event is still returned.
      if (command.id().name().empty()) {
        std::string name;
        if (const auto* s = request.Payload.AsStruct()) {
          auto it = s->fields().find("name");
          if (it != s->fields().end() && it->second.kind_case() == Value::kStringValue) {
            name = it->second.string_value();
          }
        }
        // The answer reports the name the property was created under.
        command.mutable_id()->set_name(name);
        // The event took its copy of the id before the name was known, so it needs the name as
        // well.
        first.MutableCore()->mutable_id()->set_name(name);
      }
      return single(::event::PropertyCreatedType);
    }
    case ::cmd::DeletePropertyType:
      first.MutablePayload() = std::monostate();
      return single(::event::PropertyDeletedType);
    case ::cmd::WritePropertyType: {
      first.MutableCore()->set_type(::event::PropertyWriteAttemptType);
      std::vector<event::Event> out;
      out.push_back(std::move(first));
      // A virtual thing gets its write confirmed here at once, with one timestamp for both events.
      // At version 7 the executor numbers attempt, wrote and updated 8, 9 and 10. Other things get
      // the attempt alone.
      if (request.Thing.OfType(kVirtualType)) {
        api::ValueUpdated update;
        update.set_timestamp(utils::UnixMilli());
        if (value.kind_case() != Value::KIND_NOT_SET) *update.mutable_value() = value;
        out.push_back(MakeEvent(command.id(), ::event::PropertyWroteType, update));
        out.push_back(MakeEvent(command.id(), ::event::PropertyUpdatedType, update));
      }
      return out;
    }
    case ::cmd::ScheduleActionType: {
      // The action's id is made here and travels in the event's payload; a cancellation names an
      // action by such an id.
      auto uuid = utils::Uuid();
      if (!uuid) return Fail(uuid.error());
      api::ActionRequested requested;
      requested.set_action_id(*uuid);
      requested.set_timestamp(utils::UnixMilli());
      if (value.kind_case() != Value::KIND_NOT_SET) *requested.mutable_input() = value;
      first.MutablePayload() = std::move(requested);
      return single(::event::ActionScheduledType);
    }
    case ::cmd::CancelActionType: {
      api::ActionExecuted executed;
      // A payload that is not a string leaves the action id empty, and the event is still made.
      if (value.kind_case() == Value::kStringValue) executed.set_action_id(value.string_value());
      executed.set_timestamp(utils::UnixMilli());
      executed.set_status(api::CANCELED);
      first.MutablePayload() = std::move(executed);
      return single(::event::ActionCanceledType);
    }
    case ::cmd::CloneThingType:
      return ThingCloning(request, std::move(first));
    default:
      // The executor answers this failure with the code INTERNAL and stores nothing for the
      // command.
      return Fail(kErrEventNotSupported);
  }
}

}  // namespace veyra::module::commander::internal
