// The fixed failures of the app service.
#pragma once

#include "platform/base/error.h"

namespace veyra::module::appservice {

// Shared failure values. Callers compare a result with one of them through Is, and its Text
// becomes the message of a status or an answer to the client.
inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrAlreadyExists = Error::New("already exists");
inline const Error kErrMissingToken = Error::New("token is missing");
inline const Error kErrInvalidMetadata = Error::New("invalid metadata");
inline const Error kErrMissingMetadataHeader = Error::New("metadata header is missing");
// Also gives the message of the CANCELLED status that subscription streams end with.
inline const Error kErrClientClosed = Error::New("client is closed");
inline const Error kErrInvalidDataModel = Error::New("invalid data model");
inline const Error kErrBadRequest = Error::New("request is incomplete or malformed");
inline const Error kErrNoSubscription = Error::New("nothing was subscribed");

}  // namespace veyra::module::appservice
