// Helpers shared by the definition rules of things and properties.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <string>
#include <string_view>

#include "common/model/wot/property.h"

namespace veyra::model::wot::internal {

// The member's string, or an empty text for any other kind.
const std::string& StringOr(const google::protobuf::Value& v);

// Sets, merges or (for null) removes one attribute. A value without kind changes nothing.
void ApplyAttribute(Attributes& attributes, const std::string& key,
                    const google::protobuf::Value& v);

// Protocol Buffers equality of two values, numbers compared as doubles; null pointers stand for
// absent values and equal only each other.
bool ValueEquals(const google::protobuf::Value* a, const google::protobuf::Value* b);

}  // namespace veyra::model::wot::internal
