/*
 * Checks how things and properties are turned into JSON and read back, and which events
 * CreateEvents derives from a command request. The JSON tests compare single members, since odd
 * input is either replaced by a default or refused with an error. The event tests build a request
 * with the helper Request, add a name or payload, and compare the number, order and content of the
 * events. CreateEvents can change the request it gets, so what it leaves behind is checked too.
 */
#include <gtest/gtest.h>

#include "common/utils/value.h"
#include "module/commander/internal/event_factory.h"
#include "module/commander/internal/json_maps.h"

namespace veyra::module::commander::internal {
namespace {

using nlohmann::json;

TEST(JsonMaps, ThingAndPropertyDocuments) {
  wot::Thing t = wot::NewThing(42);
  t.Title = "T";
  // An attribute called title wins over the Title member, so "T" does not reach the document.
  t.Attributes.emplace("title", utils::ToValue("from attribute"));
  json doc = ThingCreateJSONMap(t);
  EXPECT_EQ(doc["id"], "42");
  EXPECT_FALSE(doc.contains("name"));
  EXPECT_EQ(doc["@type"], json::array());
  EXPECT_EQ(doc["title"], "from attribute");
  EXPECT_FALSE(doc.contains("properties") || doc.contains("actions") || doc.contains("events"));

  wot::Property p = wot::NewProperty(42, "p");
  // A bound that is text comes out as 0, whereas the maximum, which was not set, is left out
  // altogether.
  p.Redefine([](wot::PropertyDefinition& d) { d.Minimum.Set(utils::ToValue("low")); });
  json prop = PropertyCreateJsonMap(p);
  EXPECT_EQ(prop["minimum"], 0);
  EXPECT_FALSE(prop.contains("maximum"));
  EXPECT_EQ(prop["type"], "nil");
  EXPECT_EQ(prop["readOnly"], false);
}

TEST(JsonMaps, FactoryReader) {
  wot::Thing t = wot::NewThing(0);
  t.Type = {"keep"};
  // An "@type" of the wrong kind leaves the list as it was and does not fail the call. The
  // description's 2.50 comes back as 2.5, so the text is the parsed value written out again, not a
  // slice of the input.
  ASSERT_TRUE(ThingUnmarshalJSON(t, R"({
    "@type": 5, "name": "n", "title": "T", "description": {"n": ["<&", 2.50]},
    "properties": {"a": {"type": "number", "readOnly": "yes", "unit": "C"},
                   "b": {"type": "decimal", "readOnly": "True", "value": 3}},
    "actions": {"go": {"name": "go", "input": "text", "output": {"type": "object"}}}
  })"));
  EXPECT_EQ(t.Type, std::vector<std::string>{"keep"});
  EXPECT_EQ(t.Title, "T");
  EXPECT_EQ(t.Description, R"({"n":["<&",2.5]})") << "a text member that is no string";
  EXPECT_EQ(t.Attributes.at("name").string_value(), "n");
  EXPECT_EQ(t.Properties.at("a").Type(), wot::DataType::kFloat64);
  // Of the two texts given as flags, "yes" reads as false and "True" as true; neither is an error.
  EXPECT_FALSE(t.Properties.at("a").ReadOnly());
  EXPECT_EQ(t.Properties.at("a").Attribute("unit")->string_value(), "C");
  EXPECT_EQ(t.Properties.at("b").Type(), wot::DataType::kNil);
  EXPECT_TRUE(t.Properties.at("b").ReadOnly());
  EXPECT_EQ(t.Properties.at("b").Value->number_value(), 3);
  EXPECT_FALSE(t.Actions.at("go").Input);
  EXPECT_FALSE(t.Actions.at("go").Output);

  struct Case {
    const char* text;
    const char* error;
  };
  // Unlike the odd values above, a container of the wrong kind or an unknown member of an event
  // refuses the document.
  const Case refusals[] = {
      {R"({"properties": []})", "wrong type for properties"},
      {R"({"actions": 1})", "wrong type for actions"},
      {R"({"events": {"e": {"name": "e", "odd": 1, "title": "x"}}})", "unknown property: odd"},
  };
  for (const auto& c : refusals) {
    wot::Thing r = wot::NewThing(0);
    auto s = ThingUnmarshalJSON(r, c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  wot::Thing r = wot::NewThing(0);
  EXPECT_FALSE(ThingUnmarshalJSON(r, "[1]"));
  EXPECT_TRUE(ThingUnmarshalJSON(r, "null"));
}

CommandRequest Request(::cmd::CommandType type, wot::Thing thing) {
  CommandRequest r;
  r.Command.set_type(type);
  // The id has to be read before the thing is moved into the request.
  r.Command.mutable_id()->set_thingid(thing.Id);
  r.Thing = std::move(thing);
  return r;
}

TEST(CreateEvents, WritesActionsAndPropertyNames) {
  wot::Thing virt = wot::NewThing(3);
  virt.Type = {"virtual.virtual"};
  auto write = Request(::cmd::WritePropertyType, virt);
  write.Command.mutable_id()->set_name("p");
  write.Payload = Payload(utils::ToValue(7));
  auto events = CreateEvents(write);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  // For the virtual thing the second and third events share one timestamp, and the third carries
  // the written 7. The same write on the mqtt.generic thing below yields a single event.
  EXPECT_EQ((*events)[1].Type(), ::event::PropertyWroteType);
  EXPECT_EQ((*events)[1].AsValueUpdated().timestamp(), (*events)[2].AsValueUpdated().timestamp());
  EXPECT_EQ((*events)[2].AsValueUpdated().value().number_value(), 7);

  wot::Thing plain = wot::NewThing(4);
  plain.Type = {"mqtt.generic"};
  auto other = Request(::cmd::WritePropertyType, plain);
  other.Payload = Payload(utils::ToValue(7));
  EXPECT_EQ(CreateEvents(other)->size(), 1u);

  auto schedule = Request(::cmd::ScheduleActionType, plain);
  auto first = CreateEvents(schedule);
  auto second = CreateEvents(schedule);
  EXPECT_EQ(first->front().AsActionRequested().action_id().size(), 36u);
  EXPECT_NE(first->front().AsActionRequested().action_id(),
            second->front().AsActionRequested().action_id());

  auto cancel = Request(::cmd::CancelActionType, plain);
  cancel.Payload = Payload(utils::ToValue(12));
  auto canceled = CreateEvents(cancel);
  // The payload is the number 12 and not a text, so the action id stays empty, yet the event is
  // still created.
  EXPECT_EQ(canceled->front().AsActionExecuted().action_id(), "");
  EXPECT_EQ(canceled->front().AsActionExecuted().status(), api::CANCELED);

  auto create = Request(::cmd::CreatePropertyType, plain);
  create.Payload = Payload(utils::ToValue(json{{"name", "fromPayload"}}).struct_value());
  ASSERT_TRUE(CreateEvents(create));
  // A name missing from the command id is taken from the payload and written back into the
  // request. A name already there wins over the payload, as the next call shows.
  EXPECT_EQ(create.Command.id().name(), "fromPayload");
  create.Command.mutable_id()->set_name("given");
  EXPECT_EQ(CreateEvents(create)->front().Name(), "given");

  auto unknown = Request(static_cast<::cmd::CommandType>(10), plain);
  EXPECT_EQ(CreateEvents(unknown).error().Text(),
            "not supported. please update the command module");
}

TEST(CreateEvents, CloneDescribesTheWholeThing) {
  wot::Thing src = wot::NewThing(8);
  src.Type = {"virtual.virtual"};
  src.Name = "src";
  src.Version = 7;
  wot::Property full = wot::NewProperty(8, "full");
  full.Value.Set(utils::ToValue(1));
  full.ValueIntent.Set(utils::ToValue(2));
  full.LastMeasurementTime = 99;
  src.Properties.emplace("full", full);
  src.Properties.emplace("bare", wot::NewProperty(8, "bare"));

  auto clone = Request(::cmd::CloneThingType, src);
  clone.Thing.Name = "copy";
  // Cleared after Request has copied it, so the command still names thing 8 while the thing itself
  // has id 0.
  clone.Thing.Id = 0;
  clone.Payload = Payload(utils::ToValue(json{{"name", "copy"}}).struct_value());
  auto events = CreateEvents(clone);
  ASSERT_TRUE(events);
  std::vector<::event::EventType> types;
  for (const auto& e : *events) types.push_back(e.Type());
  // The creation events come first and the values follow: full has a value and an intent and adds
  // two events, bare has neither and adds none.
  EXPECT_EQ(types, (std::vector<::event::EventType>{
                       ::event::ThingCreatedType, ::event::PropertyCreatedType,
                       ::event::PropertyCreatedType, ::event::PropertyUpdatedType,
                       ::event::PropertyWriteAttemptType}));
  EXPECT_EQ(events->front().AsStruct().fields().at("name").string_value(), "copy");
  // The update carries the source's measurement time, 99, and not the time of cloning.
  EXPECT_EQ((*events)[3].AsValueUpdated().timestamp(), 99);
  // The call empties the property map of the request's thing, so a caller that needs the
  // properties must read them earlier.
  EXPECT_TRUE(clone.Thing.Properties.empty());
}

}  // namespace
}  // namespace veyra::module::commander::internal
