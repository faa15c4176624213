// The checks a command's changed thing must pass before anything is stored or published.
#pragma once

#include "module/commander/internal/request.h"

namespace veyra::module::commander::internal {

inline const Error kErrReadOnly = Error::New("one or more attributes or properties are readOnly");
inline const Error kErrPropSpecialChars = Error::New("special characters (?,&,/) are not allowed");
inline const Error kErrHrefNotSettable = Error::New("the thing attribute href can not be set");
inline const Error kErrMembersNotSettable =
    Error::New("properties, actions and events can not be updated or created this way");
inline const Error kErrNameChange = Error::New("name changes are not allowed");
inline const Error kErrNoAdditionalProperties = Error::New("no additional properties allowed");
inline const Error kErrPropertyNameMissing = Error::New("name property is missing on request");
inline const Error kErrUnknownProperty = Error::New("unknown property");
inline const Error kErrUnsignedBelowZero = Error::New("unsigned value below zero");
inline const Error kErrNotInteger = Error::New("value is not of an integer type");
inline const Error kErrWrongValue = Error::New("wrong value");
inline const Error kErrOutOfRange = Error::New("out of value range");
inline const Error kErrBelowMinimum = Error::New("value less than defined minimum");
inline const Error kErrAboveMaximum = Error::New("value greater than defined maximum");
inline const Error kErrActionMissing = Error::New("action does not exist");
// A document that fails a schema; the text lists every failure.
inline const Error kErrSchema = Error::New("schema validation failed");

// Nothing when the command may be stored; the thing model's not-found error or a refusal.
Status Validate(const CommandRequest& request);

// Whether a payload value sets something that the read-only tree marks.
bool CheckReadOnlyFlag(const google::protobuf::Value& tree, const google::protobuf::Value& value);

// The data-type step of a write: nothing when `value` suits the property.
Status CheckWrittenValue(const wot::Property& property, const google::protobuf::Value& value);

}  // namespace veyra::module::commander::internal
