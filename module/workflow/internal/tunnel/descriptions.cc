/*
 * Builds the Struct given to scripts from the thing's script-style JSON, then overwrites
 * "properties" with one description per property.
 */
#include "module/workflow/internal/tunnel/descriptions.h"

#include "common/model/wot/json_maps.h"
#include "common/utils/value.h"

namespace veyra::module::workflow::tunnel {

namespace wot = model::wot;

google::protobuf::Struct ToStruct(const wot::Thing& thing) {
  nlohmann::json doc = wot::ThingCreateJSONMap(thing, wot::JsonMapStyle::kScript);
  // Starts as an object because a default json is null, which a thing without properties would
  // then show.
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& [key, p] : thing.Properties) {
    properties[key] = wot::PropertyCreateJsonMap(p, wot::JsonMapStyle::kScript);
  }
  doc["properties"] = std::move(properties);
  return utils::ToValue(doc).struct_value();
}

}  // namespace veyra::module::workflow::tunnel
