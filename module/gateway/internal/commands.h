// The commands the gateway sends to agents, built from the thing model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/model/wot/thing.h"
#include "gateway/gateway.pb.h"

namespace veyra::module::gateway::internal {

using ::gateway::AgentCommand;

// The thing's id and types, and its attributes but "configuration".
AgentCommand ThingCommand(const model::wot::Thing& thing);
// The configuration of the thing; no value unless `value` is a structure.
AgentCommand ConfigCommand(uint64_t thing_id, const google::protobuf::Value* value);
AgentCommand PropertyCommand(const model::wot::Property& property);
AgentCommand DeleteCommand(const api::ID& id);
// A write of the property's value intent.
AgentCommand WriteCommand(const model::wot::Property& property);
AgentCommand ActionCommand(const api::ID& id, const api::ActionRequested& request);
AgentCommand StatusCommand(::gateway::ComState::ComStatus status, const std::string& msg = "");

// The thing, its configuration, its properties, its pending action items (earliest request
// first) and "connect" when its last state is "online" or "auto_reconnect".
std::vector<AgentCommand> CompleteThing(const model::wot::Thing& thing, int64_t now_millis);

// The thing id a command concerns; 0 for a communication state.
uint64_t ThingOf(const AgentCommand& command);

}  // namespace veyra::module::gateway::internal
