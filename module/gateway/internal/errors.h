// The gateway's fixed failures.
#pragma once

#include "platform/base/error.h"

namespace veyra::module::gateway::internal {

// `inline` gives the program one object for each of these failures, where plain `const` would give
// every including source file its own. Agent uses this one both for a command without an open
// connection and for a connection attempt after a stop, so the value alone does not tell the two
// apart.
inline const Error kErrAgentTerminated = Error::New("agent terminated");
inline const Error kErrAgentNotFound = Error::New("agent not found");
inline const Error kErrAgentAlreadyExists = Error::New("agent already exists");
inline const Error kErrAgentTypeNotFound = Error::New("agent type not found");
inline const Error kErrAgentTypeNotMatch = Error::New("agent not responsible for this thing type");
inline const Error kErrAgentDisabled = Error::New("agent disabled");
// The agent did not acknowledge a command within the acknowledgement bound.
inline const Error kErrAckTimeout = Error::New("agent did not acknowledge in time");
// The agent's queue of commands waiting to be sent is full.
inline const Error kErrQueueFull = Error::New("agent command queue full");

// Token, controller and secret each have a missing and a mismatch failure, so an absent credential
// can be told from a wrong one. An id that matches no agent is kErrAgentNotFound instead.
inline const Error kErrMissingMetadata = Error::New("missing Metadata");
inline const Error kErrAgentTokenMissing = Error::New("no agent token provided");
inline const Error kErrAgentIdMissing = Error::New("no agent id provided");
inline const Error kErrAgentTokenMismatch = Error::New("agent token mismatch");
inline const Error kErrAgentControllerMissing = Error::New("no agent controller provided");
inline const Error kErrAgentSecretMissing = Error::New("no agent secret provided");
inline const Error kErrAgentControllerMismatch = Error::New("agent controller mismatch");
inline const Error kErrAgentSecretMismatch = Error::New("agent secret mismatch");
inline const Error kErrMissingVersionInfo = Error::New("protocol version information incomplete");
// The brackets mark a half-open range: v2.1.0 is in it, v2.2.0 is not.
inline const Error kErrVersionUnsupported =
    Error::New("only prtocol versions [v2.1.0, v2.2.0) are supported");
inline const Error kErrMissingPayload = Error::New("payload missing");
inline const Error kErrAgentMissingPermission = Error::New("agent not allowed to access thing");
inline const Error kErrAgentRejectThing = Error::New("agent not allowed to create/delete thing");
inline const Error kErrReqTypeUnsupported = Error::New("request type unsupported");

}  // namespace veyra::module::gateway::internal
