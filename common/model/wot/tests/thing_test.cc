/*
 * Drives a Thing through Apply with hand-built events and checks the fields, maps and queues that
 * result. Each test begins with a thing from Created and sends further events to that same thing,
 * so later expectations build on earlier steps and the order of the statements matters. Refusals
 * are checked for what they leave behind as well as for their error.
 */
#include "common/model/wot/thing.h"

#include <gtest/gtest.h>

#include <string>

#include "common/model/wot/tests/events.h"

namespace veyra::model::wot {
namespace {

using testing::Ev;
using testing::J;
using testing::Requested;
using testing::S;
using testing::Updated;

// The id comes from NewThing(1), never from the definition, which is why the tests expect 1
// wherever a thing id shows up.
Thing Created(const std::string& definition) {
  Thing t = NewThing(1);
  EXPECT_TRUE(t.Apply(Ev({.type = ::event::ThingCreatedType}, S(definition))));
  return t;
}

// The default version 0 skips the version rule, so a test can send any number of configurations
// without counting them. The payload reaches the thing itself because the event carries no name.
Status Configure(Thing& t, const std::string& definition, uint64_t version = 0) {
  return t.Apply(
      Ev({.type = ::event::ConfigPropertiesUpdatedType, .version = version}, S(definition)));
}

// `name` is the name in the event; a "name" member in `definition` can still rename the property
// before it is stored.
Status AddProperty(Thing& t, const std::string& name, const std::string& definition,
                   uint64_t version = 0) {
  return t.Apply(
      Ev({.type = ::event::PropertyCreatedType, .name = name, .version = version}, S(definition)));
}

TEST(ThingApply, VersionRule) {
  struct Case {
    uint64_t version;
    bool refused;
    uint64_t after;
  };
  // Applied in order to one thing at version 3.
  const Case cases[] = {{3, true, 3}, {2, true, 3}, {5, false, 5}, {0, false, 5}, {9, false, 9}};
  Thing t = Created("{}");
  // Set directly so that the first case meets an equal version: 3 >= 3 is refused, just as 3 >= 2
  // is. Then 5 is taken, 0 passes without touching the 5, and 9 shows that versions may skip
  // numbers.
  t.Version = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto s = Configure(t, R"({"title": "v"})", c.version);
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(kErrWrongVersion));
      EXPECT_EQ(s.error().Text(), "wrong version");
    } else {
      EXPECT_TRUE(s);
    }
    EXPECT_EQ(t.Version, c.after);
  }
}

// Every event here fails for a reason other than its version. The version must move on all the
// same, while the title and the one property stay as they were.
TEST(ThingApply, RefusalsKeepTheNewVersionOnly) {
  Thing t = Created("{}");
  ASSERT_TRUE(AddProperty(t, "temp", R"({"type": "int32", "title": "old"})"));

  struct Case {
    ::event::EventType type;
    // Empty addresses the thing itself; otherwise the property, action or event to look up.
    std::string name;
    event::Payload payload;
    // Points at the shared error constant, which the loop matches with Is rather than by text.
    const Error* error;
  };
  const Case cases[] = {
      {::event::PropertyCreatedType, "temp", S(R"({"title": "new"})"), &kErrAlreadyExists},
      {::event::ConfigPropertiesUpdatedType, "", S(R"({"name": "1pump", "title": "x"})"),
       &kErrMalformedName},
      {::event::ConfigPropertiesUpdatedType, "nope", S("{}"), &kErrNotFound},
      {::event::ConfigPropertiesUpdatedType, "temp", S(R"({"type": "string"})"),
       &kErrTypeChangeNotPermitted},
      {::event::PropertyUpdatedType, "nope", Updated("1"), &kErrNotFound},
      {::event::PropertyWriteAttemptType, "nope", J("1"), &kErrNotFound},
      {::event::ActionScheduledType, "nope", Requested("a", 1), &kErrNotFound},
      {::event::ThingEventType, "nope", Updated("1"), &kErrNotFound},
  };
  uint64_t version = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(event::EventTypeName(c.type) + " " + c.name);
    // Rises before each event, from 8 for the first case to 15 for the last. A repeated number
    // would fail with kErrWrongVersion and hide the error under test.
    ++version;
    auto s = t.Apply(Ev({.type = c.type, .name = c.name, .version = version}, c.payload));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*c.error)) << s.error().Text();
    EXPECT_EQ(t.Version, version);
    // The malformed name "1pump" came with the title "x"; an empty title shows that the name is
    // tested before any member is applied.
    EXPECT_EQ(t.Title, "");
    // Checked before the look-up below, since operator[] would add a missing "temp" itself.
    EXPECT_EQ(t.Properties.size(), 1u);
    EXPECT_EQ(t.Properties["temp"].Title(), "old");
  }
}

TEST(ThingApply, CreationTakesTypesOnlyOnce) {
  Thing t = Created(R"({"@type": ["virtual.virtual"], "name": " n ", "title": "  Pump ",
      "description": " d ", "id": 5, "extra": 1})");
  // A single string becomes a list of one, and so does a list with one entry.
  EXPECT_EQ(t.Type, std::vector<std::string>{"virtual.virtual"});
  EXPECT_EQ(t.Name, " n ");  // untrimmed
  // Only the title is trimmed; the name and the description keep their blanks.
  EXPECT_EQ(t.Title, "Pump");
  EXPECT_EQ(t.Description, " d ");
  // The "id" 5 of the definition is passed over.
  EXPECT_EQ(t.Id, 1u);
  // Just "extra" is left over as an attribute; "id" and "@type" are dropped and the rest have
  // fields of their own.
  EXPECT_EQ(t.Attributes.size(), 1u);
  ASSERT_TRUE(t.Apply(Ev({.type = ::event::ThingCreatedType}, S(R"({"@type": "modbus.tcp"})"))));
  // The second creation event succeeds but finds a type already set, so "modbus.tcp" is not taken.
  EXPECT_EQ(t.Type, std::vector<std::string>{"virtual.virtual"});

  Thing blank = NewThing(2);
  // A list whose first entry is empty counts as having no type yet, so the creation event may
  // still fill it.
  blank.Type = {""};
  ASSERT_TRUE(
      blank.Apply(Ev({.type = ::event::ThingCreatedType}, S(R"({"@type": "modbus.tcp"})"))));
  EXPECT_EQ(blank.Type, std::vector<std::string>{"modbus.tcp"});
}

TEST(ThingApply, ConfigurationOfTheThing) {
  Thing t = Created(R"({"name": "pump1"})");
  ASSERT_TRUE(Configure(t, R"({"title": " x "})"));
  EXPECT_EQ(t.Name, "pump1");
  ASSERT_TRUE(Configure(t, R"({"name": ""})"));  // an empty name is not tested
  EXPECT_EQ(t.Name, "");
  // A number is not tested as a name either; it is applied as an empty text.
  ASSERT_TRUE(Configure(t, R"({"name": 4})"));
  EXPECT_EQ(t.Name, "");
  ASSERT_TRUE(Configure(t, R"({"NAME": "9lives"})"));  // only "name" itself is tested
  EXPECT_EQ(t.Name, "9lives");
  // The types are taken at creation only.
  ASSERT_TRUE(Configure(t, R"({"@type": "other"})"));
  EXPECT_TRUE(t.Type.empty());
}

TEST(ThingApply, Attributes) {
  Thing t = Created(R"({"Color": "red", "obj": {"a": 1}})");
  ASSERT_TRUE(Configure(t, R"({"color": "blue"})"));
  // Attribute keys keep their letter case, so "color" was added beside "Color" instead of
  // replacing it.
  EXPECT_EQ(t.Attribute("Color")->string_value(), "red");
  // Null removes an attribute, and is accepted for one that does not exist.
  ASSERT_TRUE(Configure(t, R"({"Color": null, "gone": null})"));
  EXPECT_EQ(t.Attribute("Color"), nullptr);

  ASSERT_TRUE(Configure(t, R"({"obj": {"b": 2}})"));
  // Objects are merged member by member: {"a": 1} and {"b": 2} give two fields. The null for "a"
  // below then removes that one field only.
  EXPECT_EQ(t.Attribute("obj")->struct_value().fields_size(), 2);
  ASSERT_TRUE(Configure(t, R"({"obj": {"a": null}})"));
  EXPECT_EQ(t.Attribute("obj")->struct_value().fields_size(), 1);
  EXPECT_TRUE(t.Attribute("obj")->struct_value().fields().contains("b"));
  ASSERT_TRUE(Configure(t, R"({"obj": 5})"));
  // A plain number does not displace an object, though below it does replace the text "blue".
  EXPECT_TRUE(t.Attribute("obj")->has_struct_value());
  ASSERT_TRUE(Configure(t, R"({"color": 5})"));
  EXPECT_EQ(t.Attribute("color")->number_value(), 5);

  // A member without any value leaves an attribute as it is and adds none.
  Struct kindless = S("{}");
  (*kindless.mutable_fields())["color"];
  (*kindless.mutable_fields())["fresh"];
  ASSERT_TRUE(t.Apply(Ev({.type = ::event::ConfigPropertiesUpdatedType}, kindless)));
  EXPECT_EQ(t.Attribute("color")->number_value(), 5);
  EXPECT_EQ(t.Attribute("fresh"), nullptr);
}

TEST(ThingApply, ActionAndEventDefinitions) {
  Thing t = Created(R"({
    "actions": {"run": {"title": "Run", "input": {"type": "number"}, "output": 3},
                "stop": {}, "bad": "x"},
    "events": {"alarm": {"@type": "Alarm", "type": "number", "unit": 7, "minimum": null,
                         "maximum": 3, "multipleOf": "q"}}})");
  // "bad" is a text and not an object, so two of the three members become actions.
  ASSERT_EQ(t.Actions.size(), 2u);
  EXPECT_EQ(t.Actions["run"].Title, "Run");
  ASSERT_TRUE(t.Actions["run"].Input);
  // The output 3 is no object and so leaves no schema, yet the action itself is still defined.
  EXPECT_FALSE(t.Actions["run"].Output);
  const wot::Event& alarm = t.Events["alarm"];
  EXPECT_EQ(alarm.ThingId, 1u);
  EXPECT_EQ(alarm.ContextType, "Alarm");
  EXPECT_EQ(alarm.Type, "number");
  EXPECT_EQ(alarm.Unit, "");
  // A null limit is kept as a present null value, whereas a null attribute would be removed.
  EXPECT_TRUE(alarm.Minimum->has_null_value());
  EXPECT_EQ(alarm.MultipleOf->string_value(), "q");

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.Apply(Ev({.type = ::event::ActionScheduledType, .name = "run"},
                           Requested(std::to_string(i), i))));
  }
  ASSERT_TRUE(
      t.Apply(Ev({.type = ::event::ActionScheduledType, .name = "stop"}, Requested("s", 1))));
  ASSERT_TRUE(t.Apply(Ev({.type = ::event::ThingEventType, .name = "alarm"}, Updated("1"))));

  // Redefinition empties the queue of what it names only.
  ASSERT_TRUE(Configure(t, R"({"actions": {"run": {"title": "Again"}}})"));
  EXPECT_TRUE(t.Actions["run"].Queue.empty());
  // The new definition has no "input", and the old schema is not carried over because the whole
  // record is replaced.
  EXPECT_FALSE(t.Actions["run"].Input);
  EXPECT_EQ(t.Actions["stop"].Queue.size(), 1u);
  EXPECT_EQ(t.Events["alarm"].Queue.size(), 1u);

  // Members that are no objects define nothing and do not stop anything.
  for (const char* def :
       {R"({"actions": "x", "events": 3, "title": "ok"})", R"({"actions": null, "events": [1]})"}) {
    ASSERT_TRUE(Configure(t, def)) << def;
  }
  // The title stood beside two unusable members in the first definition and was applied
  // regardless.
  EXPECT_EQ(t.Title, "ok");
  EXPECT_EQ(t.Actions.size(), 2u);
  EXPECT_EQ(t.Events.size(), 1u);
}

TEST(ThingApply, Properties) {
  Thing t = Created("{}");
  ASSERT_TRUE(AddProperty(t, "x", R"({"name": "y", "type": "number"})"));
  // The property is stored under the name its definition gives, "y", not under the event's name
  // "x".
  EXPECT_TRUE(t.Property("y"));
  EXPECT_FALSE(t.Property("x"));
  EXPECT_EQ(t.Properties["y"].ThingId, 1u);

  // A configuration renames the record but the thing keeps its key.
  ASSERT_TRUE(t.Apply(
      Ev({.type = ::event::ConfigPropertiesUpdatedType, .name = "y"}, S(R"({"name": "z"})"))));
  EXPECT_EQ(t.Properties["y"].Name(), "z");

  ASSERT_TRUE(t.Apply(
      Ev({.type = ::event::PropertyUpdatedType, .name = "y", .received = 5}, Updated("3", 4))));
  // The update had to be addressed to the key "y", although the record now calls itself "z".
  EXPECT_EQ(t.Properties["y"].Value->number_value(), 3);

  // Deleting a property that does not exist succeeds, so a repeated deletion does no harm.
  ASSERT_TRUE(t.Apply(Ev({.type = ::event::PropertyDeletedType, .name = "nope"})));
  ASSERT_TRUE(t.Apply(Ev({.type = ::event::PropertyDeletedType, .name = "y"})));
  EXPECT_TRUE(t.Properties.empty());

  // ThingDeleted changes nothing but the version; unknown types are ignored.
  ASSERT_TRUE(t.Apply(Ev({.type = ::event::ThingDeletedType, .version = 4})));
  EXPECT_EQ(t.Version, 4u);
  ASSERT_TRUE(t.Apply(Ev({.type = ::event::AgentCreatedType}, S(R"({"title": "x"})"))));
  EXPECT_EQ(t.Title, "");
}

}  // namespace
}  // namespace veyra::model::wot
