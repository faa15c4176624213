// The failures of the thing model, compared by identity.
#pragma once

#include "platform/base/error.h"

namespace veyra::model::wot {

inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrInvalidMsg = Error::New("invalid message");
inline const Error kErrAlreadyExists = Error::New("already exists");
inline const Error kErrWrongVersion = Error::New("wrong version");
// For holders of things that meet an event type they do not handle.
inline const Error kErrUnknownEvent = Error::New("unknown event type");
inline const Error kErrMalformedName = Error::New("name is invalid");

// Refusals of properties and queues, each with a text of its own.
inline const Error kErrTypeChangeNotPermitted = Error::New("property type change not permitted");
// "action item already closed. current state: <status>"
inline const Error kErrActionItemClosed = Error::New("action item already closed");
// "unknown action status <name or number>"
inline const Error kErrUnknownActionStatus = Error::New("unknown action status");
inline const Error kErrPayloadNotValid = Error::New("payload not valid");

}  // namespace veyra::model::wot
