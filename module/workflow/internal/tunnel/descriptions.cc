#include "module/workflow/internal/tunnel/descriptions.h"

#include <string>

namespace veyra::module::workflow::tunnel {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
namespace wot = model::wot;

Value Text(const std::string& text) {
  Value v;
  v.set_string_value(text);
  return v;
}

Value Object(Struct s) {
  Value v;
  *v.mutable_struct_value() = std::move(s);
  return v;
}

Value Bool(bool b) {
  Value v;
  v.set_bool_value(b);
  return v;
}

// A bound as a number; a bound of another kind counts as 0.
Value Number(const Value& bound) {
  Value v;
  v.set_number_value(bound.kind_case() == Value::kNumberValue ? bound.number_value() : 0);
  return v;
}

void Put(Struct& s, const std::string& key, Value v) { (*s.mutable_fields())[key] = std::move(v); }

void PutAttributes(Struct& s, const wot::Attributes& attributes) {
  for (const auto& [key, value] : attributes) Put(s, key, value);
}

std::string ThingHref(uint64_t id) { return "/things/" + std::to_string(id); }

Value Link(uint64_t id, const std::string& rel) {
  Struct link;
  Put(link, "rel", Text(rel));
  Put(link, "href", Text(ThingHref(id) + "/" + rel));
  return Object(std::move(link));
}

}  // namespace

Struct PropertyCreateJsonMap(const wot::Property& property) {
  Struct s;
  Put(s, "href", Text(ThingHref(property.ThingId) + "/properties/" + property.Name));
  Put(s, "title", Text(property.Title));
  Put(s, "type", Text(std::string(wot::DataTypeName(property.Type))));
  if (!property.Description.empty()) Put(s, "description", Text(property.Description));
  if (!property.Unit.empty()) Put(s, "unit", Text(property.Unit));
  Put(s, "readOnly", Bool(property.ReadOnly));
  if (property.ValueIntent) Put(s, "intent", *property.ValueIntent);
  if (property.Minimum) Put(s, "minimum", Number(*property.Minimum));
  if (property.Maximum) Put(s, "maximum", Number(*property.Maximum));
  PutAttributes(s, property.Attributes);
  return s;
}

Struct ActionCreateJsonMap(const wot::Action& action) {
  Struct s;
  Put(s, "title", Text(action.Title));
  Put(s, "description", Text(action.Description));
  if (action.Input) Put(s, "input", Object(*action.Input));
  if (action.Output) Put(s, "output", Object(*action.Output));
  return s;
}

Struct ThingCreateJSONMap(const wot::Thing& thing) {
  Struct s;
  Put(s, "id", Text(std::to_string(thing.Id)));
  Put(s, "title", Text(thing.Title));
  Put(s, "name", Text(thing.Name));
  Put(s, "description", Text(thing.Description));
  Value types;
  types.mutable_list_value();
  for (const auto& t : thing.Type) *types.mutable_list_value()->add_values() = Text(t);
  Put(s, "@type", std::move(types));
  PutAttributes(s, thing.Attributes);
  if (!thing.Properties.empty()) {
    Struct properties;
    for (const auto& [key, p] : thing.Properties) {
      Put(properties, p.Name, Object(PropertyCreateJsonMap(p)));
    }
    Put(s, "properties", Object(std::move(properties)));
  }
  if (!thing.Actions.empty()) {
    Struct actions;
    for (const auto& [key, a] : thing.Actions) Put(actions, key, Object(ActionCreateJsonMap(a)));
    Put(s, "actions", Object(std::move(actions)));
  }
  Value links;
  *links.mutable_list_value()->add_values() = Link(thing.Id, "properties");
  *links.mutable_list_value()->add_values() = Link(thing.Id, "actions");
  Put(s, "links", std::move(links));
  Put(s, "href", Text(ThingHref(thing.Id)));
  return s;
}

Struct ToStruct(const wot::Thing& thing) {
  Struct s = ThingCreateJSONMap(thing);
  Struct properties;
  for (const auto& [key, p] : thing.Properties)
    Put(properties, key, Object(PropertyCreateJsonMap(p)));
  Put(s, "properties", Object(std::move(properties)));
  return s;
}

}  // namespace veyra::module::workflow::tunnel
