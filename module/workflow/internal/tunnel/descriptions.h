// The thing descriptions that scripts receive: a thing, its properties and its actions as
// protobuf Structs, without current values.
#pragma once

#include <google/protobuf/struct.pb.h>

#include "common/model/wot/thing.h"

namespace veyra::module::workflow::tunnel {

// "id", "title", "name", "description", "@type", the thing's attributes, "properties" (when it
// has any, by property name), "actions" (when it has any, by key), "links" and "href"; a later
// member replaces an earlier one of the same name.
google::protobuf::Struct ThingCreateJSONMap(const model::wot::Thing& thing);
// "href", "title", "type" (the data type's name), "description" and "unit" (when not empty),
// "readOnly", "intent", "minimum" and "maximum" (when set), then the property's attributes.
google::protobuf::Struct PropertyCreateJsonMap(const model::wot::Property& property);
// "title", "description", "input" and "output" (when the action has the schema).
google::protobuf::Struct ActionCreateJsonMap(const model::wot::Action& action);
// The thing's description with "properties" always present, keyed as the thing holds them.
google::protobuf::Struct ToStruct(const model::wot::Thing& thing);

}  // namespace veyra::module::workflow::tunnel
