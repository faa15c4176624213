// The stored encodings of column values: base64, the scrambled application secret, stored
// protobuf values and structures, and the joined thing types.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace veyra::database::models {

// Standard base64 (RFC 4648 alphabet) with padding.
std::string Base64Encode(std::string_view bytes);
// Strict decoding; an error names the first offending position.
Result<std::string> Base64Decode(std::string_view text);
// Decoding that stops at the first error and keeps the bytes read so far.
std::string Base64DecodeLenient(std::string_view text);

// The secret's bytes at even positions, then those at odd positions, as base64.
std::string ScrambleSecret(std::string_view secret);
// The reverse; fails on text that is not base64.
Result<std::string> UnscrambleSecret(std::string_view stored);

// A value as base64 of its protobuf encoding; no value is the empty text.
std::string EncodeValue(const std::optional<google::protobuf::Value>& value);
// The empty text is no value. A base64 error keeps the bytes read so far; a protobuf error
// fails.
Result<std::optional<google::protobuf::Value>> DecodeValue(std::string_view stored);
std::string EncodeStruct(const std::optional<google::protobuf::Struct>& value);
Result<std::optional<google::protobuf::Struct>> DecodeStruct(std::string_view stored);

// Thing types joined with ";" and split at every ";" (the empty text gives one empty type).
std::string JoinThingTypes(const std::vector<std::string>& types);
std::vector<std::string> SplitThingTypes(std::string_view stored);

}  // namespace veyra::database::models
