// The history's fixed failures, compared by identity.
#pragma once

#include "common/model/wot/errors.h"
#include "platform/base/error.h"

namespace veyra::module::history::values {

// The store holds nothing for the thing or for the property: the thing model's "not found".
inline const Error& kErrThingNotFound = model::wot::kErrNotFound;
inline const Error& kErrPropertyNotFound = model::wot::kErrNotFound;

inline const Error kErrBadRFCTimeFormat =
    Error::New("time not formatted as RFC3339: 2006-01-02T15:04:05Z");
inline const Error kErrBadSimpleTimeFormat =
    Error::New("time not formatted as: 02.01.2006 15:04:05");
inline const Error kErrBadUnixTimeFormat = Error::New("time not formatted as unix timestamp");
inline const Error kErrBadDurationFormat = Error::New("duration not correctly formatted: 1h23m45s");
inline const Error kErrBadCursorFormat = Error::New("cursor not correctly formatted");
inline const Error kErrParsing = Error::New("error parsing");
// The server the history is kept on (InfluxDB) did not answer a read or refused it; the text
// says which, in words a reader may see.
inline const Error kErrHistoryServer = Error::New("history server failed");
// A window holds more samples than one page may carry.
inline const Error kErrTooManySamples =
    Error::New("too many samples in the time window: ask for a shorter one");

}  // namespace veyra::module::history::values
