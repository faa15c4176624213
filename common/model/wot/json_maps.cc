/*
 * Builds fresh nlohmann JSON objects from a thing and its parts, in one of two styles. The thing
 * writer walks its maps, calls the matching writer for each entry and nests what comes back. It
 * hands its style on to properties and actions; events take none, because only the document style
 * includes them. An empty map leaves its member out instead of writing an empty object.
 */
#include "common/model/wot/json_maps.h"

#include <string>

#include "common/utils/value.h"

namespace veyra::model::wot {
namespace {

using nlohmann::json;

void AddAttributes(json& out, const Attributes& attributes) {
  for (const auto& [name, value] : attributes) out[name] = utils::FromValue(value);
}

// A bound is stored with whatever kind the definition gave it, so a string bound such as "low" is
// written as 0.
json NumberOr0(const google::protobuf::Value& v) {
  if (v.kind_case() == google::protobuf::Value::kNumberValue) return v.number_value();
  return 0;
}

std::string ThingHref(uint64_t id) { return "/things/" + std::to_string(id); }

}  // namespace

json ThingCreateJSONMap(const Thing& thing, JsonMapStyle style) {
  const bool script = style == JsonMapStyle::kScript;
  json out = json::object();
  out["id"] = std::to_string(thing.Id);
  if (script || !thing.Name.empty()) out["name"] = thing.Name;
  out["title"] = thing.Title;
  out["description"] = thing.Description;
  out["@type"] = thing.Type;
  // Must stay ahead of the blocks below: an attribute called "actions" is overwritten when the
  // thing has actions and survives when it has none.
  AddAttributes(out, thing.Attributes);
  if (!thing.Properties.empty()) {
    json props = json::object();
    // Keyed by the definition's name, while actions and events use the map key; the two can differ
    // once a configuration has renamed the property.
    for (const auto& [key, p] : thing.Properties) props[p.Name()] = PropertyCreateJsonMap(p, style);
    out["properties"] = std::move(props);
  }
  if (!thing.Actions.empty()) {
    json actions = json::object();
    for (const auto& [key, a] : thing.Actions) actions[key] = ActionCreateJsonMap(a, style);
    out["actions"] = std::move(actions);
  }
  if (!script && !thing.Events.empty()) {
    json events = json::object();
    for (const auto& [key, e] : thing.Events) events[key] = EventCreateJsonMap(e);
    out["events"] = std::move(events);
  }
  if (script) {
    const std::string href = ThingHref(thing.Id);
    // nlohmann reads a braced list of pairs that begin with strings as an object, so each entry
    // has a "rel" and an "href"; for thing 7 the first href is "/things/7/properties".
    out["links"] = json::array({{{"rel", "properties"}, {"href", href + "/properties"}},
                                {{"rel", "actions"}, {"href", href + "/actions"}}});
    out["href"] = href;
  }
  return out;
}

json PropertyCreateJsonMap(const Property& p, JsonMapStyle style) {
  const bool script = style == JsonMapStyle::kScript;
  json out = json::object();
  if (script) {
    out["href"] = ThingHref(p.ThingId) + "/properties/" + p.Name();
  } else {
    out["name"] = p.Name();
  }
  out["title"] = p.Title();
  out["type"] = std::string(DataTypeName(p.Type()));
  if (!p.Description().empty()) out["description"] = p.Description();
  if (!p.Unit().empty()) out["unit"] = p.Unit();
  out["readOnly"] = p.ReadOnly();
  if (script && p.ValueIntent) out["intent"] = utils::FromValue(*p.ValueIntent);
  if (p.Minimum()) out["minimum"] = NumberOr0(*p.Minimum());
  if (p.Maximum()) out["maximum"] = NumberOr0(*p.Maximum());
  AddAttributes(out, p.Attributes());
  return out;
}

json ActionCreateJsonMap(const Action& a, JsonMapStyle style) {
  json out = json::object();
  if (style == JsonMapStyle::kDocument) out["name"] = a.Name;
  out["title"] = a.Title;
  out["description"] = a.Description;
  if (a.Input) out["input"] = utils::FromValue(utils::ToValue(*a.Input));
  if (a.Output) out["output"] = utils::FromValue(utils::ToValue(*a.Output));
  return out;
}

json EventCreateJsonMap(const Event& e) {
  json out = json::object();
  out["name"] = e.Name;
  out["title"] = e.Title;
  out["description"] = e.Description;
  out["@type"] = e.ContextType;
  out["type"] = e.Type;
  if (!e.Unit.empty()) out["unit"] = e.Unit;
  // Unlike a property's bounds, these keep their kind: a string stays a string.
  if (e.Maximum) out["maximum"] = utils::FromValue(*e.Maximum);
  if (e.Minimum) out["minimum"] = utils::FromValue(*e.Minimum);
  if (e.MultipleOf) out["multipleOf"] = utils::FromValue(*e.MultipleOf);
  return out;
}

}  // namespace veyra::model::wot
