/*
 * Tests the plain records of the model without sending events: data type names, reading types from
 * a definition, and the look-ups, walks and copying of a thing. Things are filled by hand,
 * including their queues, so each test controls exactly what is stored. The last test changes a
 * clone at several depths and checks that the original keeps its contents.
 */
#include <gtest/gtest.h>

#include "common/model/wot/tests/events.h"
#include "common/model/wot/thing.h"

namespace veyra::model::wot {
namespace {

using testing::J;
using testing::S;

TEST(DataType, NamesAndValidity) {
  EXPECT_EQ(DataTypeFromString().size(), 17u);
  EXPECT_EQ(DataTypeFromNumber().size(), 15u);
  // "integer" and "number" are further spellings of int32 and float64; going back from the type
  // gives the latter names. The lookup itself is case-sensitive, so callers lower the name first.
  EXPECT_EQ(LookupDataType("integer"), DataType::kInt32);
  EXPECT_EQ(LookupDataType("number"), DataType::kFloat64);
  EXPECT_EQ(LookupDataType("Number"), std::nullopt);
  EXPECT_EQ(DataTypeName(DataType::kInt32), "int32");
  EXPECT_EQ(DataTypeName(DataType::kFloat64), "float64");
  EXPECT_EQ(DataTypeName(static_cast<DataType>(15)), "");
  EXPECT_EQ(DataTypeName(static_cast<DataType>(-1)), "");
  // Covers both edges of the valid range: 1 and 12 are valid, 0 and 13 are not.
  for (int n : {0, 13, 14, 15, -1}) EXPECT_FALSE(IsValid(static_cast<DataType>(n))) << n;
  for (int n : {1, 9, 12}) EXPECT_TRUE(IsValid(static_cast<DataType>(n))) << n;
}

TEST(ExtractTypes, Cases) {
  struct Case {
    const char* definition;
    std::vector<std::string> types;
  };
  // In a list, empty strings and members of other kinds are dropped, but a lone empty string is
  // kept as one type. The member's name matches in any letter case.
  const Case cases[] = {
      {R"({"@TYPE": "virtual.virtual"})", {"virtual.virtual"}},
      {R"({"@type": ["a", "", 5, "b"]})", {"a", "b"}},
      {R"({"@type": 5})", {}},
      {R"({"@type": ""})", {""}},
      {R"({"name": "x"})", {}},
      // A member of another kind is passed over for the next spelling.
      {R"({"@Type": 5, "@type": "m"})", {"m"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractTypes(S(c.definition)), c.types) << c.definition;
  }
  // A member without any value does not stop the walk.
  Struct s = S(R"({"@type": "x"})");
  (*s.mutable_fields())["@TYPE"];
  EXPECT_EQ(ExtractTypes(s), std::vector<std::string>{"x"});
}

// The list is split at commas and the pieces are not trimmed. Empty pieces match nothing, so
// "a,,b" matches through "b" alone.
TEST(Thing, OfTypes) {
  Thing t = NewThing(1);
  t.Type = {"b"};
  EXPECT_TRUE(t.OfTypes("a,,b"));
  EXPECT_FALSE(t.OfTypes("a, b"));  // the second piece begins with a space
  EXPECT_FALSE(t.OfTypes(""));
  EXPECT_FALSE(t.OfTypes(",,"));
  EXPECT_TRUE(t.OfType("b"));
  EXPECT_FALSE(t.OfType("B"));
}

TEST(Thing, State) {
  Thing t = NewThing(1);
  EXPECT_EQ(t.State(), (std::pair<std::string, std::string>{}));
  t.Events["state"] = NewEvent("state", "", "");
  EXPECT_EQ(t.State(), (std::pair<std::string, std::string>{}));
  auto& queue = t.Events["state"].Queue;
  // Carries the latest time of the three items, so a choice by time would give "late" in the final
  // check.
  queue.push_back(EventItem{.Id = "",
                            .Name = "state",
                            .Data = OptionalValue(J(R"({"status":
      "late", "reason": "r"})")),
                            .Timestamp = 900});
  queue.push_back(
      EventItem{.Id = "", .Name = "state", .Data = OptionalValue(J("3")), .Timestamp = 1});
  // The last item holds the number 3, which is no object; the earlier item with a status is not
  // used in its place.
  EXPECT_EQ(t.State(), (std::pair<std::string, std::string>{}));
  // The last item counts, not the one with the latest time.
  queue.push_back(EventItem{.Id = "",
                            .Name = "state",
                            .Data = OptionalValue(J(R"({"status": "ok", "reason": 4})")),
                            .Timestamp = 2});
  // Each member is read by itself: the reason 4 is no string and comes out empty, while the status
  // is kept.
  EXPECT_EQ(t.State(), (std::pair<std::string, std::string>{"ok", ""}));
}

TEST(Thing, AccessorsAndWalks) {
  Thing t = NewThing(1);
  t.Properties["a"] = NewProperty(1, "a");
  t.Properties["b"] = NewProperty(1, "b");
  EXPECT_TRUE(t.Property("a"));
  EXPECT_TRUE(t.Property("A").error().Is(kErrNotFound));
  EXPECT_TRUE(t.Action("x").error().Is(kErrNotFound));
  EXPECT_TRUE(t.Event("x").error().Is(kErrNotFound));
  EXPECT_EQ(t.Attribute("x"), nullptr);

  int calls = 0;
  const Error stop = Error::New("stop");
  auto s = t.ForEachProperty([&](const std::string&, Property&) -> Status {
    ++calls;
    return Fail(stop);
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(stop));
  // With two properties present, a single call shows that the walk ends at the first failure and
  // returns that error.
  EXPECT_EQ(calls, 1);
  // There are no actions, so the callback does not run and the walk succeeds.
  EXPECT_TRUE(t.ForEachAction([](const std::string&, Action&) { return Ok(); }));
}

// Each part gets nested content, because a shallow copy would show only when something below the
// top level is changed.
TEST(Thing, CloneIsDeepButSharesSchemasAndDefinitions) {
  Thing t = NewThing(7);
  t.Type = {"virtual.virtual"};
  t.Attributes["obj"] = J(R"({"a": [1, 2]})");
  Property p = NewProperty(7, "temp");
  p.Value.Set(J("21.5"));
  p.Redefine([](PropertyDefinition& d) {
    d.Minimum.Set(J("0"));
    d.Attributes["x"] = J(R"({"k": "v"})");
  });
  t.Properties["temp"] = p;
  Action a = NewAction("run", "Run", "");
  a.Input = std::make_shared<const Struct>(S(R"({"type": "object"})"));
  a.Queue.push_back(ActionItem{.Id = "i1", .Input = OptionalValue(J("[1]"))});
  t.Actions["run"] = a;
  wot::Event ev = NewEvent("alarm", "", "");
  ev.Queue.push_back(EventItem{.Name = "alarm", .Data = OptionalValue(J(R"({"x": 1})"))});
  t.Events["alarm"] = ev;

  Thing c = t.Clone();
  // Clone and original hold the same definition object until Redefine below gives the clone its
  // own.
  EXPECT_EQ(c.Properties["temp"].SharedDefinition(), t.Properties["temp"].SharedDefinition());
  c.Type.push_back("x");
  (*c.Attributes["obj"].mutable_struct_value()->mutable_fields())["a"]
      .mutable_list_value()
      ->add_values()
      ->set_number_value(3);
  auto& cp = c.Properties["temp"];
  // The non-const get() edits the stored value in place, so it would reach the original if the two
  // shared it.
  cp.Value.get()->set_number_value(1);
  cp.Redefine([](PropertyDefinition& d) {
    d.Minimum.reset();
    (*d.Attributes["x"].mutable_struct_value()->mutable_fields())["k"].set_string_value("w");
  });
  c.Actions["run"].Queue[0].Input.get()->mutable_list_value()->clear_values();
  c.Events["alarm"].Queue[0].Data.get()->mutable_struct_value()->clear_fields();

  EXPECT_EQ(t.Type.size(), 1u);
  // The clone's list grew to three items; the original still has two.
  EXPECT_EQ(t.Attributes["obj"].struct_value().fields().at("a").list_value().values_size(), 2);
  EXPECT_EQ(t.Properties["temp"].Value->number_value(), 21.5);
  EXPECT_TRUE(t.Properties["temp"].Minimum());
  EXPECT_EQ(t.Properties["temp"].Attribute("x")->struct_value().fields().at("k").string_value(),
            "v");
  EXPECT_FALSE(cp.Minimum());
  EXPECT_EQ(cp.Attribute("x")->struct_value().fields().at("k").string_value(), "w");
  EXPECT_EQ(t.Actions["run"].Queue[0].Input->list_value().values_size(), 1);
  EXPECT_EQ(t.Events["alarm"].Queue[0].Data->struct_value().fields_size(), 1);
  // The input schema is a shared pointer to a constant, so both actions may hold the same object.
  EXPECT_EQ(c.Actions["run"].Input.get(), t.Actions["run"].Input.get());

  // A copy of a property without a value has none; Read gives a copy.
  EXPECT_FALSE(NewProperty(1, "p").Read());
  auto read = t.Properties["temp"].Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->number_value(), 21.5);
}

}  // namespace
}  // namespace veyra::model::wot
