// Strict decoding of Protocol Buffers messages and the name form of enumeration values.
//
// Decode walks the wire format with the message's descriptor and sets the fields itself, so that
// the result and the failures are the same whatever runtime produced the bytes:
//   - the message is cleared first; on failure the fields read until then stay set;
//   - a later scalar replaces an earlier one, a later message is merged into the earlier one;
//   - undeclared fields are skipped by wire type and not kept;
//   - text fields are taken byte for byte, valid UTF-8 or not;
//   - enumeration fields keep any number, undeclared ones included;
//   - failures carry fixed texts naming the message and the field by its `CamelCase` word
//     ("proto: wrong wireType = 2 for field ThingId"). Nested messages report their own name.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace veyra::protobuf {

inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error kErrIntOverflow = Error::New("proto: integer overflow");
inline const Error kErrInvalidLength =
    Error::New("proto: negative length found during unmarshaling");
// Messages nested deeper than the runtime allows (100), or a google.protobuf.Value whose Structs
// and ListValues nest deeper than MaxNesting() (platform/base/input_limits.h).
inline const Error kErrRecursion = Error::New("proto: exceeded maximum recursion depth");
// The identity of every failure whose text names a message, field or tag.
inline const Error kErrMalformed = Error::New("proto: malformed message");

Status Decode(std::string_view bytes, google::protobuf::Message& message);
// With `max_nesting` in place of MaxNesting().
Status Decode(std::string_view bytes, google::protobuf::Message& message, int max_nesting);

// The name of the enumeration value `number`, or the number in decimal when it is undeclared.
std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number);

// The CamelCase word of a field name: a leading '_' becomes 'X', a '_' before a lower-case
// letter is dropped, and a lower-case letter at the start, after a '_' or after a digit is
// raised: "thingId" -> "ThingId", "action_id" -> "ActionId", "userID" -> "UserID".
std::string CamelCase(std::string_view name);

}  // namespace veyra::protobuf
