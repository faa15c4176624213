// The failures of the things service, compared by identity; the REST API maps them to statuses.
#pragma once

#include "platform/base/error.h"

namespace veyra::module::things::projection {

inline const Error kErrInvalidId = Error::New("invalid id");
inline const Error kErrWrongPropName = Error::New("write intent for wrong property name");
inline const Error kErrMultipleActions =
    Error::New("needs to contain exactly one action to schedule");
inline const Error kErrWrongAction = Error::New("action scheduling for wrong action name");
inline const Error kErrMissingValue = Error::New("missing property values");
inline const Error kErrWrongThingType = Error::New("wrong thing type");
// A CSV file whose first bytes hold no header beginning with "thing" and a delimiter.
inline const Error kErrFaultyHeader = Error::New("faulty header of csv");
// A row of a CSV import that would change a thing the caller may not configure.
inline const Error kErrForbidden = Error::New("forbidden");

// The commander's refusals, each carrying the commander's message as its text, by the status
// the REST API answers with.
inline const Error kErrCommandInvalid = Error::New("command invalid");     // 400
inline const Error kErrCommandNotFound = Error::New("command not found");  // 404
inline const Error kErrCommandConflict = Error::New("command conflict");   // 409
inline const Error kErrCommandBusy = Error::New("command queue full");     // 503
inline const Error kErrCommandFailed = Error::New("command failed");       // 500
// The command was carried out, but its last event did not reach the projection in time.
inline const Error kErrTookTooLong = Error::WithText(kErrCommandFailed, "took to long");

}  // namespace veyra::module::things::projection
