/*
 * Tests how a property reacts to its events, by sending them through Apply and reading the members
 * back. The first group covers the definition: parsing, the type guard, and the sharing of one
 * definition among copies. The second covers the value: which updates replace it and when an
 * outstanding write is cleared. Most tests start from a property made by a creation event, so that
 * path is exercised throughout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/boot/logger/testing/log_capture.h"
#include "common/model/wot/tests/events.h"
#include "common/model/wot/thing.h"
#include "common/utils/clock.h"

namespace veyra::model::wot {
namespace {

using testing::Ev;
using testing::J;
using testing::S;
using testing::Updated;

// The name "p" holds only until the definition brings a "name" of its own, as in the Members test.
Property CreatedProperty(const std::string& definition) {
  Property p = NewProperty(1, "p");
  EXPECT_TRUE(p.Apply(Ev({.type = ::event::PropertyCreatedType, .name = "p"}, S(definition))));
  return p;
}

Status Configure(Property& p, const std::string& definition) {
  return p.Apply(Ev({.type = ::event::ConfigPropertiesUpdatedType, .name = "p"}, S(definition)));
}

// Name and title lose their outer spaces while description and unit keep them. "READONLY" and
// "Number" show that member names and type names ignore letter case.
TEST(PropertyDefinition, Members) {
  Property p = CreatedProperty(R"({"name": "  speed ", "title": " T ", "description": " d ",
      "unit": " m/s ", "READONLY": true, "minimum": "low", "maximum": 10, "type": "Number",
      "value": 5, "intent": 6, "Color": "red"})");
  EXPECT_EQ(p.Name(), "speed");
  EXPECT_EQ(p.Title(), "T");
  EXPECT_EQ(p.Description(), " d ");
  EXPECT_EQ(p.Unit(), " m/s ");
  EXPECT_TRUE(p.ReadOnly());
  // Bounds are stored without a check against the type, so a string stands beside the numeric
  // type.
  EXPECT_EQ(p.Minimum()->string_value(), "low");
  EXPECT_EQ(p.Maximum()->number_value(), 10);
  EXPECT_EQ(p.Type(), DataType::kFloat64);
  EXPECT_FALSE(p.Value);
  EXPECT_FALSE(p.ValueIntent);
  // "value" and "intent" are skipped altogether: they set nothing and do not turn into attributes
  // either, which leaves "Color" alone.
  EXPECT_EQ(p.Attributes().size(), 1u);
  EXPECT_EQ(p.Attribute("Color")->string_value(), "red");

  // A string "true" is no boolean; null removes a bound.
  ASSERT_TRUE(Configure(p, R"({"readOnly": "true", "minimum": null, "name": 3})"));
  EXPECT_FALSE(p.ReadOnly());
  EXPECT_FALSE(p.Minimum());
  // The number 3 is no string, so the name becomes empty instead of staying "speed".
  EXPECT_EQ(p.Name(), "");
}

TEST(PropertyDefinition, UnknownTypeIsNilWithOneDebugEntry) {
  boot::testing::LogCapture log;
  const auto level = boot::GetLevel();
  // The entry is written at debug level, so the level is lowered for the one call and put back
  // before the first check, which keeps it from leaking into other tests.
  boot::SetLevel(boot::Level::kDebug);
  Property p = CreatedProperty(R"({"type": "Decimal"})");
  boot::SetLevel(level);
  EXPECT_EQ(p.Type(), DataType::kNil);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot get datatype"), std::string::npos);
  // The entry shows the lowered name, not "Decimal" as it was given.
  EXPECT_NE(lines[0].find(R"("provided": "decimal")"), std::string::npos) << lines[0];
}

// Each case configures a fresh int32 property. Other spellings of the same type pass, and so does
// a definition without a type; another type, an unknown one or a number is refused.
TEST(PropertyDefinition, TypeGuard) {
  struct Case {
    const char* definition;
    bool refused;
  };
  const Case cases[] = {
      {R"({"type": "integer", "title": "x"})", false},
      {R"({"type": "int32", "title": "x"})", false},
      {R"({"type": "INT32", "title": "x"})", false},
      {R"({"title": "x"})", false},
      {R"({"type": "int64", "title": "x", "unit": "u", "a": 1})", true},
      {R"({"type": "decimal", "title": "x"})", true},
      {R"({"type": 3, "title": "x"})", true},
      // Only the member written exactly "type" is guarded.
      {R"({"TYPE": "string", "title": "x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    Property p = CreatedProperty(R"({"type": "int32"})");
    auto s = Configure(p, c.definition);
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(kErrTypeChangeNotPermitted));
      EXPECT_EQ(s.error().Text(), "property type change not permitted");
      // The refused definitions also carry a title, and one a unit and an attribute; none may
      // arrive, since the guard runs before any member is applied.
      EXPECT_EQ(p.Title(), "");
      EXPECT_EQ(p.Unit(), "");
      EXPECT_TRUE(p.Attributes().empty());
    } else {
      EXPECT_TRUE(s);
      EXPECT_EQ(p.Title(), "x");
    }
  }
}

// Copies of a property share its definition; a change of definition through any copy gives that
// copy a new object and leaves the shared one as it was. Value events keep the definition.
TEST(PropertyDefinition, ChangesNeverReachOtherHolders) {
  Property original = CreatedProperty(R"({"type": "int32", "title": "a", "k": {"x": 1}})");
  // Holding the pointer keeps the first definition alive, so its address cannot be reused and a
  // different pointer really means a new object.
  const auto shared = original.SharedDefinition();
  struct Case {
    const char* name;
    std::function<Status(Property&)> change;
    bool redefines;
  };
  const Case cases[] = {
      {"configuration",
       [](Property& p) { return Configure(p, R"({"title": "b", "k": {"y": 2}})"); }, true},
      {"creation",
       [](Property& p) {
         return p.Apply(
             Ev({.type = ::event::PropertyCreatedType, .name = "p"}, S(R"({"unit": "u"})")));
       },
       true},
      {"redefine",
       [](Property& p) {
         p.Redefine([](PropertyDefinition& d) { d.Attributes.clear(); });
         return Ok();
       },
       true},
      {"refused type change", [](Property& p) { return Configure(p, R"({"type": "int64"})"); },
       false},
      {"value",
       [](Property& p) {
         return p.Apply(Ev({.type = ::event::PropertyUpdatedType, .received = 1}, Updated("2")));
       },
       false},
      {"write",
       [](Property& p) { return p.Apply(Ev({.type = ::event::PropertyWriteAttemptType}, J("3"))); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Property copy = original.Clone();
    ASSERT_EQ(copy.SharedDefinition(), shared);
    (void)c.change(copy);  // the definition is checked
    // Compares pointers, not contents: a redefining change must yield a new object, and a refused
    // change or a value event must keep the old one.
    EXPECT_EQ(copy.SharedDefinition() != shared, c.redefines);
    EXPECT_EQ(original.SharedDefinition(), shared);
    EXPECT_EQ(shared->Title, "a");
    EXPECT_EQ(shared->Unit, "");
    EXPECT_EQ(shared->Type, DataType::kInt32);
    ASSERT_EQ(shared->Attributes.size(), 1u);
    // The first case merges "y" into "k". One member here shows that the merge reached the nested
    // object of the copy only.
    EXPECT_EQ(shared->Attributes.at("k").struct_value().fields_size(), 1);
  }
  // A configuration merges into the copy's own definition.
  Property copy = original.Clone();
  ASSERT_TRUE(Configure(copy, R"({"title": "b", "k": {"y": 2}})"));
  EXPECT_EQ(copy.Title(), "b");
  // "k" now holds "x" from the original and "y" from the configuration, whereas the title was
  // replaced. The type stays because the configuration does not name it.
  EXPECT_EQ(copy.Attribute("k")->struct_value().fields_size(), 2);
  EXPECT_EQ(copy.Type(), DataType::kInt32);
}

// The property holds value 1, received at 2000, and each update brings 2. Only the received time
// decides: 1000 loses despite its later measurement, 3000 wins despite an earlier one.
TEST(PropertyValue, ReceivedTimeOrdersValues) {
  struct Case {
    std::optional<int64_t> received;
    int64_t measured;
    bool replaced;
  };
  const Case cases[] = {
      {1000, 5000, false},        {2000, 5000, true},  // the same received time replaces
      {0, 5000, false},           {3000, 1, true},  // an older measurement delivered later replaces
      {std::nullopt, 5000, true},                   // no metadata: now
  };
  // Fixes the clock at 9000 ms, so the update without metadata has a known received time. SetNow
  // hands back the former clock, which is set again after the loop.
  auto restore = utils::SetNow([] { return utils::TimePoint(std::chrono::milliseconds(9000)); });
  for (const auto& c : cases) {
    Property p = CreatedProperty("{}");
    p.Value.Set(J("1"));
    p.LastReceivedTime = 2000;
    p.LastMeasurementTime = 1500;
    p.ValueIntent.Set(J("4"));
    ASSERT_TRUE(
        p.Apply(Ev({.type = ::event::PropertyUpdatedType, .name = "p", .received = c.received},
                   Updated("2", c.measured))));
    EXPECT_EQ(p.Value->number_value(), c.replaced ? 2 : 1);
    if (c.replaced) {
      EXPECT_EQ(p.LastMeasurementTime, c.measured);
      // A received time of 0 is metadata that is present and old; only a missing one falls back to
      // the clock.
      EXPECT_EQ(p.LastReceivedTime, c.received.value_or(9000));
    }
    // Value updates leave an outstanding write alone, even when they replace the value.
    EXPECT_EQ(p.ValueIntent->number_value(), 4);
  }
  utils::SetNow(restore);

  // An update without a value clears the current one.
  Property p = CreatedProperty("{}");
  p.Value.Set(J("1"));
  // The received time 1 is later than the default 0, so the update is not dropped as old.
  ASSERT_TRUE(p.Apply(Ev({.type = ::event::PropertyUpdatedType, .received = 1}, Updated(""))));
  EXPECT_FALSE(p.Value);
}

TEST(PropertyValue, WriteIntentClearedByEqualWrittenValue) {
  Property p = CreatedProperty("{}");
  p.Value.Set(J("1"));
  auto attempt = [&](const char* v) {
    return p.Apply(Ev({.type = ::event::PropertyWriteAttemptType}, J(v)));
  };
  auto wrote = [&](const char* v) {
    return p.Apply(Ev({.type = ::event::PropertyWroteType}, Updated(v)));
  };
  ASSERT_TRUE(wrote("5"));  // nothing outstanding
  EXPECT_FALSE(p.ValueIntent);
  ASSERT_TRUE(attempt("3"));
  ASSERT_TRUE(attempt("5"));
  // A second attempt replaces the first; intents do not queue up.
  EXPECT_EQ(p.ValueIntent->number_value(), 5);
  ASSERT_TRUE(wrote("3"));
  EXPECT_EQ(p.ValueIntent->number_value(), 5);
  // A protobuf number is a double, so 5.0 and 5 are the same value.
  ASSERT_TRUE(wrote("5.0"));
  EXPECT_FALSE(p.ValueIntent);
  // A written report confirms the intent but does not set the current value, which is still 1.
  EXPECT_EQ(p.Value->number_value(), 1);

  // Structured intents compare member by member, lists in order.
  ASSERT_TRUE(attempt(R"({"a": [1, "x"], "b": true})"));
  // The same list items in another order are not equal, so the intent remains; member order in the
  // next report makes no difference.
  ASSERT_TRUE(wrote(R"({"a": ["x", 1], "b": true})"));
  EXPECT_TRUE(p.ValueIntent);
  ASSERT_TRUE(wrote(R"({"b": true, "a": [1.0, "x"]})"));
  EXPECT_FALSE(p.ValueIntent);

  // A payload without a value does not count as written.
  ASSERT_TRUE(attempt("7"));
  ASSERT_TRUE(wrote(""));
  EXPECT_TRUE(p.ValueIntent);
}

}  // namespace
}  // namespace veyra::model::wot
