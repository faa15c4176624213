// Turns a prepared command into the ordered events that describe its effect on the thing.
#pragma once

#include <vector>

#include "module/commander/internal/request.h"

namespace veyra::module::commander::internal {

inline const Error kErrEventNotSupported =
    Error::New("not supported. please update the command module");

inline constexpr std::string_view kVirtualType = "virtual.virtual";

// The events of the command, each with its type, id and decoded payload; versions, metadata and
// command ids are execution's. May change the request: a gateway creation without name gets one
// in its payload, a property creation puts the property's name into the command's id, and a
// clone's thing is filled from the command and then emptied of its properties.
Result<std::vector<event::Event>> CreateEvents(CommandRequest& request);

// The description of a whole thing, and of one property, as events.
std::vector<event::Event> ThingToEvents(const wot::Thing& thing);
std::vector<event::Event> PropertyToEvents(uint64_t thing_id, const wot::Property& property);

}  // namespace veyra::module::commander::internal
