// The failures of the alarm store, compared by identity; the routes map them to statuses.
#pragma once

#include "platform/base/error.h"

namespace veyra::module::alarming::persistence {

inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrAttributesMissing =
    Error::New("one or more required attributes are missing or do not conform to definition");
inline const Error kErrPropNotFound = Error::New("property not found");
inline const Error kErrAlarmAlreadyExists =
    Error::New("the thing/property/level combination already exists");
inline const Error kErrAlarmAlreadyAcknowledged =
    Error::New("the alarm cycle can not be acknowledged");
inline const Error kErrAlarmAlreadyEnabled = Error::New("the alarm was already enabled");
inline const Error kErrAlarmAlreadyDisabled = Error::New("the alarm was already disabled");
inline const Error kErrWrongPropertyType =
    Error::New("the property type does not match the limit type");
inline const Error kErrWrongOperator = Error::New("the limit operator does not fit the value type");
inline const Error kErrWrongAlarm = Error::New("reaction is not associated with alarm");
inline const Error kErrAlarmPropChanged = Error::New("changing the property is not permitted");
inline const Error kErrAlarmThingIdChanged = Error::New("changing the thing is not permitted");
inline const Error kErrAlarmTypeChanged = Error::New("changing the alarm type is not permitted");
inline const Error kErrAlarmLevelChanged = Error::New("changing the alarm level is not permitted");
inline const Error kErrIncompatibleValues =
    Error::New("using deadband on a non number type limit is not allowed");
inline const Error kErrAverageDeadband =
    Error::New("cannot set deadband of alarm that watches average value");
inline const Error kErrNoValueDeadband =
    Error::New("cannot set deadband of alarm that watches for not incoming values");
inline const Error kErrDeadbandParseError =
    Error::New("cannot parse deadband value. valid values: (0.00, 100.00)% or an absolute number");
inline const Error kErrIdChanged = Error::New("changing the ID is not permitted");
inline const Error kErrWrongReactionConfig =
    Error::New("either config or template_id should be configured properly");
inline const Error kErrReferencedTemplate = Error::New("cannot delete referenced template");
inline const Error kErrNoReactions = Error::New("cannot enable alarm without reactions");
inline const Error kErrAlarmEnabled = Error::New("cannot change due to enabled alarm");
inline const Error kErrTemplateTypeChanged = Error::New("template type cannot be altered");
inline const Error kErrMissingType = Error::New("type is required: ('email', 'hook')");
inline const Error kErrReactionTypeChanged = Error::New("reaction type cannot be altered");
inline const Error kErrTemplateNotFound = Error::New("referenced resource can not be found");
// A web-hook URL, method or header value, or a mail subject or address, that holds a line
// break or a NUL character: it would change the request or mail it goes into.
inline const Error kErrControlCharacter =
    Error::New("line breaks and NUL characters are not allowed in web-hook and mail settings");
// A reaction that would repeat faster than the floor; the answer's text names the floor.
inline const Error kErrRepeatTooShort = Error::New("the repeat interval is too short");
// The field validator's answers carried as failures: their text is the validator's, the status
// 400 for data that breaks a rule and 500 for an unusable rule.
inline const Error kErrInvalidData = Error::New("invalid data");
inline const Error kErrInvalidRule = Error::New("invalid validation rule");

}  // namespace veyra::module::alarming::persistence
