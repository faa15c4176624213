// The thing descriptions that scripts receive: a thing, its properties and its actions as
// protobuf Structs, without current values (the script style of the thing model's JSON maps).
#pragma once

#include <google/protobuf/struct.pb.h>

#include "common/model/wot/thing.h"

namespace veyra::module::workflow::tunnel {

// The thing's description with "properties" always present, keyed as the thing holds them.
google::protobuf::Struct ToStruct(const model::wot::Thing& thing);

}  // namespace veyra::module::workflow::tunnel
