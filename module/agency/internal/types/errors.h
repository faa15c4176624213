// The agency's fixed failures; their texts reach REST clients and controllers as they are.
#pragma once

#include "platform/base/error.h"

namespace veyra::module::agency::types {

// Defines the agency's failures as shared constants with fixed texts, which carry no agent id or
// offending value.
inline const Error kErrAgentTerminated = Error::New("agent terminated");
inline const Error kErrAgentNotFound = Error::New("agent not found");
inline const Error kErrAgentAlreadyExists = Error::New("agent already exists");
inline const Error kErrAgentTypeInvalid = Error::New("agent type not supported");
inline const Error kErrAgentNameInvalid = Error::New("agent name invalid");
// Concerns the type of a thing that an agent is to manage; an unsupported type of the agent itself
// has its own error above.
inline const Error kErrAgentTypeNotMatch = Error::New("agent not responsible for this thing type");
// About a thing that belongs to a different agent, not about an agent that has its controller
// already.
inline const Error kErrAgentThingAssigned = Error::New("thing already assigned to another agent");
inline const Error kErrControllerNotFound = Error::New("controller not found");
inline const Error kErrInvalidMetadataKey = Error::New("invalid metadata key");
inline const Error kErrMissingMetadataHeader = Error::New("missing metadata header");
inline const Error kErrControllerAlreadyExists = Error::New("controller already exists");
// The text speaks of an agent without a controller, unlike "controller not found", which is about
// a controller that can't be found.
inline const Error kErrMissingControllerId = Error::New("no controller assigned");
inline const Error kErrAgentRunning = Error::New("agent needs to be stopped first");
inline const Error kErrMissingMetadata = Error::New("agent metadata missing");
inline const Error kErrMalformedURL = Error::New("url is malformed");
inline const Error kErrAgentNotRunning = Error::New("the agent is not running");
// The agent side of a conflict; "controller already exists" is the one for the controller itself.
inline const Error kErrAgentControllerAssigned =
    Error::New("agent has already a controller assigned");
inline const Error kErrDeletingAgent = Error::New("could not delete agent");
inline const Error kErrAgentAlreadyInstalled = Error::New("agent already installed");
inline const Error kErrAgentNotInstalled = Error::New("agent not installed");
// Kept apart from "deadline exceeded" below: the two texts differ, so swapping them changes what a
// client reads.
inline const Error kErrTimeOut = Error::New("time out reached");
inline const Error kErrDeadlineExceeded = Error::New("deadline exceeded");
inline const Error kErrConfigInvalid = Error::New("property or value invalid");
// The text lists the accepted formats by hand, so it has to change together with them.
inline const Error kErrBadOutputFormat = Error::New("supported output formats: [full, ids, names]");
inline const Error kErrAgentDisabled = Error::New("agent disabled");
inline const Error kErrAgentEnabled = Error::New("agent enabled");
inline const Error kErrInvalidJSON = Error::New("malformed json");
// As worded, both bounds are allowed values: exactly 1m0s and exactly 1h0m0s are valid, 59s and
// 1h0m1s are not.
inline const Error kErrInvalidDuration =
    Error::New("duration cannot be less than 1m0s or greater than 1h0m0s");
inline const Error kErrRequestLimitExceeded =
    Error::New("limit for open association requests has been exceeded");
inline const Error kErrInvalidToken = Error::New("token is invalid");
// A logs request that the controller refused, or whose upload failed; the text says why.
inline const Error kErrLogsNotDelivered = Error::New("controller did not deliver the logs");

}  // namespace veyra::module::agency::types
