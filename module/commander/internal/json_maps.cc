/*
 * Fills things, properties, actions and events from JSON objects. ThingUnmarshalJSON turns text
 * into one object and hands it to ThingParseJsonMap, which reads the plain members and passes each
 * nested definition to the reader for its kind. Members that are missing leave the target as it
 * was. Unrecognised members become attributes of things and properties, are ignored for actions,
 * and are an error for events.
 */
#include "module/commander/internal/json_maps.h"

#include <charconv>
#include <string>

#include "common/utils/value.h"
#include "platform/json/writer.h"

namespace veyra::module::commander::internal {
namespace {

using nlohmann::json;

// The text of a member: a string as it is, anything else in its JSON spelling (without HTML
// escapes, as the text is kept, not sent).
std::string TextOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // So a null title clears the title, where the JSON spelling would store the word null.
  if (v.is_null()) return "";
  return veyra::json::Write(v, {.escape_html = false});
}

}  // namespace

Status ThingUnmarshalJSON(wot::Thing& thing, std::string_view text) {
  // With exceptions off, malformed text, the empty text included, comes back as a discarded value
  // and turns into an error status.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Error::WithText(kErrFactoryDocument, "invalid JSON text"));
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return Fail(kErrFactoryDocument);
  return ThingParseJsonMap(thing, doc);
}

Status ThingParseJsonMap(wot::Thing& thing, const json& object) {
  for (const auto& [key, v] : object.items()) {
    if (key == "id") {
      const std::string text = TextOf(v);
      uint64_t id = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      // The whole text must be digits, whether it came as 42 or "42". "42x", "-1", the empty text
      // of a null and a number beyond 64 bits all fail with the same message.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return Fail("strconv.ParseUint: parsing \"" + text + "\": invalid syntax");
      }
      thing.Id = id;
    } else if (key == "@type") {
      // An array replaces the types, skipping entries that are not strings; a value that is
      // neither array nor string changes nothing.
      if (v.is_array()) {
        thing.Type.clear();
        for (const auto& t : v) {
          if (t.is_string()) thing.Type.push_back(t.get<std::string>());
        }
      } else if (v.is_string()) {
        thing.Type = {v.get<std::string>()};
      }
    } else if (key == "title") {
      thing.Title = TextOf(v);
    } else if (key == "description") {
      thing.Description = TextOf(v);
    } else if (key == "properties") {
      if (!v.is_object()) return Fail(kErrWrongTypeProperties);
      for (const auto& [name, def] : v.items()) {
        // A definition that is not an object is passed over without an error, unlike a wrong type
        // of the whole member.
        if (!def.is_object()) continue;
        // thing.Id is already set if the object has an id: nlohmann::json keeps members sorted by
        // key, so "id" comes before "properties" whatever the order in the text.
        wot::Property p = wot::NewProperty(thing.Id, name);
        VEYRA_TRY(PropertyParseJsonMap(p, def));
        // Replaces a property of that name as a whole; nothing of the old one is merged in.
        thing.Properties.insert_or_assign(name, std::move(p));
      }
    } else if (key == "actions") {
      if (!v.is_object()) return Fail(kErrWrongTypeActions);
      for (const auto& [name, def] : v.items()) {
        if (!def.is_object()) continue;
        wot::Action a;
        VEYRA_TRY(ActionParseJsonMap(a, def));
        thing.Actions.insert_or_assign(name, std::move(a));
      }
    } else if (key == "events") {
      if (!v.is_object()) return Fail(kErrWrongTypeEvents);
      for (const auto& [name, def] : v.items()) {
        if (!def.is_object()) continue;
        wot::Event e;
        VEYRA_TRY(EventParseJsonMap(e, def));
        thing.Events.insert_or_assign(name, std::move(e));
      }
    } else {
      thing.Attributes.insert_or_assign(key, utils::ToValue(v));
    }
  }
  return Ok();
}

Status PropertyParseJsonMap(wot::Property& p, const json& object) {
  // The definition is edited as a copy and takes effect only through Define below, while value and
  // intent are set on the property directly.
  wot::PropertyDefinition d = p.Definition();
  for (const auto& [key, v] : object.items()) {
    if (key == "name") {
      d.Name = TextOf(v);
    } else if (key == "title") {
      d.Title = TextOf(v);
    } else if (key == "description") {
      d.Description = TextOf(v);
    } else if (key == "type") {
      // An unknown type name becomes kNil rather than an error.
      d.Type = wot::LookupDataType(TextOf(v)).value_or(wot::DataType::kNil);
    } else if (key == "value") {
      p.Value.Set(utils::ToValue(v));
    } else if (key == "intent") {
      p.ValueIntent.Set(utils::ToValue(v));
    } else if (key == "minimum") {
      d.Minimum.Set(utils::ToValue(v));
    } else if (key == "maximum") {
      d.Maximum.Set(utils::ToValue(v));
    } else if (key == "readOnly") {
      // Only the boolean true and the listed spellings count as true; the number 1 is not a
      // string, so it gives false.
      const std::string text = v.is_string() ? v.get<std::string>() : "";
      d.ReadOnly = (v.is_boolean() && v.get<bool>()) || text == "1" || text == "t" || text == "T" ||
                   text == "TRUE" || text == "true" || text == "True";
    } else {
      d.Attributes.insert_or_assign(key, utils::ToValue(v));
    }
  }
  p.Define(std::move(d));
  return Ok();
}

Status ActionParseJsonMap(wot::Action& a, const json& object) {
  for (const auto& [key, v] : object.items()) {
    if (key == "name") {
      a.Name = TextOf(v);
    } else if (key == "title") {
      a.Title = TextOf(v);
    } else if (key == "description") {
      a.Description = TextOf(v);
    } else if (key == "input") {
      google::protobuf::Value input = utils::ToValue(v);
      // Any other kind of input is dropped without an error and leaves Input unchanged.
      if (input.kind_case() == google::protobuf::Value::kStructValue) {
        a.Input = std::make_shared<const google::protobuf::Struct>(input.struct_value());
      }
    }
  }
  return Ok();
}

Status EventParseJsonMap(wot::Event& e, const json& object) {
  std::optional<Error> unknown;
  for (const auto& [key, v] : object.items()) {
    if (key == "name") {
      e.Name = TextOf(v);
    } else if (key == "title") {
      e.Title = TextOf(v);
    } else if (key == "description") {
      e.Description = TextOf(v);
    } else if (key == "@type") {
      e.ContextType = TextOf(v);
    } else if (key == "type") {
      e.Type = TextOf(v);
    } else if (key == "unit") {
      e.Unit = TextOf(v);
    } else if (key == "minimum") {
      e.Minimum.Set(utils::ToValue(v));
    } else if (key == "maximum") {
      e.Maximum.Set(utils::ToValue(v));
    } else if (key == "multipleOf") {
      e.MultipleOf.Set(utils::ToValue(v));
    } else {
      // Kept until the loop ends, so the known members are still read. A later one overwrites it:
      // with "color" and "zone" the error names "zone", as members come sorted by key.
      unknown = Error::WithText(kErrUnknownEventMember, "unknown property: " + key);
    }
  }
  if (unknown) return Fail(*unknown);
  return Ok();
}

}  // namespace veyra::module::commander::internal
