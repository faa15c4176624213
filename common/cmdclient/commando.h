// The command client shared by the modules: the only way to hand a command to the commander.
//
// When the commander runs in this process it is asked directly (see `SetInProcessCommander`).
// Otherwise its address comes from the service registry ("commander.grpc"), which learns it
// only once the listeners are open, after every module started; so the client looks it up and
// connects on its first call. A call that finds the commander unreachable looks the address up
// again and, when it changed, repeats the call once on a new connection.
#pragma once

#include <functional>
#include <memory>

#include "cmd/command.pb.h"
#include "common/boot/logger/logger.h"
#include "common/boot/registry/registry.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::cmdclient {

inline const Error kErrInitialisingFailed = Error::New("initializing grpc client failed");
// A call that failed in transport; the text is gRPC's message. Unavailable has its own
// identity, every other code this one.
inline const Error kErrCallFailed = Error::New("command call failed");
inline const Error kErrUnavailable = Error::New("commander unavailable");
// A command whose encoding is larger than a message may be (kMaxMessageSize); it is not sent.
inline const Error kErrTooLarge = Error::New("command too large");

class Commando {
 public:
  virtual ~Commando() = default;
  // The commander's answer, whatever its status; failures are transport failures,
  // kErrTooLarge and kErrInitialisingFailed. The caller's context alone bounds the wait.
  virtual Result<::cmd::Response> SendCommand(const Context& ctx,
                                              const ::cmd::Command& command) = 0;
};

// SendCommand of one client as a plain function, for the parts of a module.
using SendCommandFunc =
    std::function<Result<::cmd::Response>(const Context&, const ::cmd::Command&)>;
SendCommandFunc SendCommandOf(std::shared_ptr<Commando> commando);

// The commander serving in this process, if any. While one is set, every client made by
// `NewCommando` hands its commands to it on the caller's thread instead of going through gRPC,
// which costs more than storing a command in a group. The commander module sets it when it
// starts and clears it when it stops; a call that took it before the clearing finishes on it.
// The commander set here bounds its wait by the caller's context as a gRPC deadline would, and
// answers a context that has ended with kErrCallFailed.
void SetInProcessCommander(std::shared_ptr<Commando> commander);
// Empties the slot when it still holds `commander`.
void ClearInProcessCommander(const Commando* commander);

// Nothing is looked up or dialled until the first call. The connection closes when `ctx` ends.
// Log lines go to `root` at debug level.
std::shared_ptr<Commando> NewCommando(boot::ServiceQuery query, const Context& ctx,
                                      boot::Logger root,
                                      Duration lookup_limit = boot::kStandardInterval);

}  // namespace veyra::cmdclient
