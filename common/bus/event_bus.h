// The bus of the server: thing events of the event protocol, commands of the command protocol.
#pragma once

#include "common/bus/bus.h"

namespace event {
class Event;
}
namespace cmd {
class Command;
class Response;
}  // namespace cmd

namespace veyra::bus {

using Bus = BasicBus<::event::Event, ::cmd::Command, ::cmd::Response>;

}  // namespace veyra::bus
