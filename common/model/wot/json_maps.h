// A thing, its properties, actions and events as JSON documents, for two readers: the schema
// checks of technologies and the scripts. The documents share nothing with the records.
#pragma once

#include <nlohmann/json.hpp>

#include "common/model/wot/thing.h"

namespace veyra::model::wot {

enum class JsonMapStyle {
  // What technologies' schemas check: "name" members (a thing's only when set) and the events.
  kDocument,
  // What scripts receive: in place of names, the "href" of the thing and of each property and the
  // thing's links; the thing's "name" always; a property's value intent; no events.
  kScript,
};

// Each writer sets its fixed members first, then the attributes (which replace fixed members of
// the same name), then the thing's "properties", "actions", "events", "links" and "href".
nlohmann::json ThingCreateJSONMap(const Thing& thing, JsonMapStyle style = JsonMapStyle::kDocument);
nlohmann::json PropertyCreateJsonMap(const Property& property,
                                     JsonMapStyle style = JsonMapStyle::kDocument);
nlohmann::json ActionCreateJsonMap(const Action& action,
                                   JsonMapStyle style = JsonMapStyle::kDocument);
nlohmann::json EventCreateJsonMap(const Event& event);

}  // namespace veyra::model::wot
