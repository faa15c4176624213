/*
 * Turns things, properties and actions into the protobuf messages an agent receives. Each builder
 * fills one variant of AgentCommand and leaves optional parts unset when the model has none.
 * CompleteThing chains the builders into the full description of one thing, in the order the agent
 * is to receive it. ThingOf goes the other way and reads the thing id back from a finished
 * command. No state is kept, so a command depends on its arguments alone.
 */
#include "module/gateway/internal/commands.h"

#include <algorithm>

namespace veyra::module::gateway::internal {

namespace wot = model::wot;

namespace {

constexpr std::string_view kConfiguration = "configuration";

// `skip_configuration` keeps that key out because the configuration travels in its own
// ConfigCommand; properties pass false and keep all their attributes.
void FillAttributes(const wot::Attributes& attributes, google::protobuf::Struct* out,
                    bool skip_configuration) {
  auto& fields = *out->mutable_fields();
  for (const auto& [key, value] : attributes) {
    if (skip_configuration && key == kConfiguration) continue;
    fields[key] = value;
  }
}

api::ID IdOf(uint64_t thing, const std::string& name = "") {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

}  // namespace

AgentCommand ThingCommand(const wot::Thing& thing) {
  AgentCommand c;
  auto* t = c.mutable_thing();
  *t->mutable_id() = IdOf(thing.Id);
  for (const auto& type : thing.Type) t->add_type(type);
  FillAttributes(thing.Attributes, t->mutable_attributes(), true);
  return c;
}

AgentCommand ConfigCommand(uint64_t thing_id, const google::protobuf::Value* value) {
  AgentCommand c;
  auto* config = c.mutable_config();
  *config->mutable_id() = IdOf(thing_id);
  if (value && value->has_struct_value()) *config->mutable_value() = value->struct_value();
  return c;
}

// The id is built from `property.ThingId`, so a caller must fill it first; CompleteThing and
// SendProperty set it on a copy.
AgentCommand PropertyCommand(const wot::Property& property) {
  AgentCommand c;
  auto* p = c.mutable_property();
  *p->mutable_id() = IdOf(property.ThingId, property.Name());
  p->set_type(static_cast<int32_t>(property.Type()));
  if (property.Value) *p->mutable_value() = *property.Value;
  FillAttributes(property.Attributes(), p->mutable_attributes(), false);
  if (property.Maximum()) *p->mutable_maximum() = *property.Maximum();
  if (property.Minimum()) *p->mutable_minimum() = *property.Minimum();
  return c;
}

AgentCommand DeleteCommand(const api::ID& id) {
  AgentCommand c;
  *c.mutable_delete_()->mutable_id() = id;
  return c;
}

AgentCommand WriteCommand(const wot::Property& property) {
  AgentCommand c;
  auto* w = c.mutable_write();
  *w->mutable_id() = IdOf(property.ThingId, property.Name());
  if (property.ValueIntent) *w->mutable_value() = *property.ValueIntent;
  return c;
}

AgentCommand ActionCommand(const api::ID& id, const api::ActionRequested& request) {
  AgentCommand c;
  auto* a = c.mutable_action();
  *a->mutable_id() = id;
  *a->mutable_request() = request;
  return c;
}

AgentCommand StatusCommand(::gateway::ComState::ComStatus status, const std::string& msg) {
  AgentCommand c;
  c.mutable_communicationstatus()->set_status(status);
  c.mutable_communicationstatus()->set_msg(msg);
  return c;
}

std::vector<AgentCommand> CompleteThing(const wot::Thing& thing, int64_t now_millis) {
  std::vector<AgentCommand> out;
  out.push_back(ThingCommand(thing));
  if (const auto* config = thing.Attribute(kConfiguration)) {
    out.push_back(ConfigCommand(thing.Id, config));
  }
  for (const auto& [name, property] : thing.Properties) {
    wot::Property p = property;
    p.ThingId = thing.Id;
    out.push_back(PropertyCommand(p));
  }
  // These pointers refer into `thing`, which stays unchanged until the loop below has copied what
  // it needs.
  std::vector<std::pair<const wot::ActionItem*, const std::string*>> pending;
  for (const auto& [name, action] : thing.Actions) {
    for (const auto& item : action.Queue) {
      if (item.Status == wot::kStatusPending) pending.emplace_back(&item, &name);
    }
  }
  // Items of several actions are merged by request time; equal times keep the order they were
  // collected in, so 30, 10, 10 becomes the two 10s as found, then 30.
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    return a.first->RequestTime < b.first->RequestTime;
  });
  for (const auto& [item, name] : pending) {
    api::ActionRequested request;
    request.set_action_id(item->Id);
    request.set_timestamp(item->RequestTime);
    if (item->Input) *request.mutable_input() = *item->Input;
    out.push_back(ActionCommand(IdOf(thing.Id, *name), request));
  }
  auto [status, reason] = thing.State();
  // Only these two states ask for a connect. It comes last, after the properties and pending
  // actions, and has no action id because no queued item stands behind it.
  if (status == "online" || status == "auto_reconnect") {
    api::ActionRequested connect;
    connect.set_timestamp(now_millis);
    out.push_back(ActionCommand(IdOf(thing.Id, "connect"), connect));
  }
  return out;
}

uint64_t ThingOf(const AgentCommand& command) {
  switch (command.data_case()) {
    case AgentCommand::kThing:
      return command.thing().id().thingid();
    case AgentCommand::kProperty:
      return command.property().id().thingid();
    case AgentCommand::kDelete:
      return command.delete_().id().thingid();
    case AgentCommand::kWrite:
      return command.write().id().thingid();
    case AgentCommand::kAction:
      return command.action().id().thingid();
    case AgentCommand::kConfig:
      return command.config().id().thingid();
    // A communication status, like a command with no variant set, concerns no thing; a new variant
    // with an id needs its own case or it reads as 0.
    default:
      return 0;
  }
}

}  // namespace veyra::module::gateway::internal
