/*
 * Compares the JSON documents of things, properties, actions and events with exact texts. Encode
 * writes object keys in ascending order, escapes characters such as "<" and "&", and ends with a
 * newline, which is why the expected strings can be fixed. The fixture sets the time zone before
 * each test and puts the old one back afterwards, since the variable belongs to the whole process.
 */
#include "module/things/internal/data/documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "common/model/wot/tests/events.h"

namespace veyra::module::things::data {
namespace {

namespace wot = model::wot;
using wot::testing::J;
using wot::testing::S;

// Folds a failure into the text, so that a failed document shows its message in the comparison
// instead of being dereferenced.
std::string Text(const Result<Payload>& p) { return p ? Encode(*p) : "error: " + p.error().Text(); }

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time texts are in the local zone; pin it so the expected texts hold on any machine.
    const char* tz = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    saved_tz_ = tz ? tz : "";
    // Kept apart from the text because an unset TZ and an empty one mean different zones and must
    // be restored differently.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable; without it, later conversions may keep
    // using the former zone.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

wot::Thing Lamp() {
  wot::Thing t = wot::NewThing(5);
  t.Name = "lamp";
  t.Title = "Lamp <1>";
  t.Type = {"virtual.virtual"};
  return t;
}

TEST_F(Documents, FullAndSmallThing) {
  wot::Thing t = Lamp();
  // The full form gives the id as a number and the types as a list. The small form gives the id as
  // text and a single type as a bare string, and has no links.
  EXPECT_EQ(Text(Thing(t)),
            R"({"@type":["virtual.virtual"],"description":"","href":"/things/5","id":5,)"
            R"("links":[{"href":"/things/5/properties","rel":"properties"},)"
            R"({"href":"/things/5/actions","rel":"actions"},)"
            R"({"href":"/things/5/events","rel":"events"}],"name":"lamp",)"
            R"("state":{"reason":"","status":""},"title":"Lamp \u003c1\u003e"})"
            "\n");
  EXPECT_EQ(Encode(ThingSmall(t)),
            R"({"@type":"virtual.virtual","description":"","id":"5","name":"lamp",)"
            R"("state":{"reason":"","status":""},"title":"Lamp \u003c1\u003e"})"
            "\n");

  t.Type.push_back("lamp");
  // With more than one type the small form switches from a bare string to a list.
  EXPECT_EQ(ThingSmall(t)["@type"], Payload::array({"virtual.virtual", "lamp"}));
  t.Type.clear();
  EXPECT_EQ((*Thing(t))["@type"], Payload::array());

  // Attributes replace the fixed members before them, but not the ones that follow them.
  t.Attributes["name"] = J(R"("renamed")");
  t.Attributes["href"] = J(R"("elsewhere")");
  t.Attributes["events"] = J("[1.5, 2]");
  auto doc = *Thing(t);
  EXPECT_EQ(doc["name"], "renamed");
  EXPECT_EQ(doc["href"], "/things/5");
  // A whole number prints without a fraction, so the stored double 2 appears as "2" next to 1.5.
  EXPECT_EQ(Encode(doc["events"]), "[1.5,2]\n");
}

TEST_F(Documents, ThingWithMembers) {
  wot::Thing t = Lamp();
  wot::Property level(5, {.Name = "level", .Type = wot::DataType::kFloat64});
  t.Properties.emplace("level", level);
  wot::Action connect = wot::NewAction("connect", "Connect", "");
  connect.Input = std::make_shared<const google::protobuf::Struct>(S(R"({"type":"object"})"));
  t.Actions.emplace("connect", connect);
  wot::Event state = wot::NewEvent("state", "State", "");
  state.ThingId = 5;
  state.ContextType = "ev";
  state.Maximum.Set(J("10"));
  // This queued item supplies the "state" member of the thing's document; a thing without such an
  // event shows both of its texts empty.
  wot::EventItem item;
  item.Name = "state";
  item.Timestamp = 1000;
  item.Data.Set(J(R"({"status":"connected","reason":3})"));
  state.Queue.push_back(item);
  t.Events.emplace("state", state);

  auto doc = *Thing(t);
  EXPECT_EQ(Encode(doc["properties"]),
            R"({"level":{"href":"/things/5/properties/level","readOnly":false,"title":"",)"
            R"("type":"float64"}})"
            "\n");
  EXPECT_EQ(Encode(doc["actions"]),
            R"({"connect":{"description":"","input":{"type":"object"},"title":"Connect"}})"
            "\n");
  EXPECT_EQ(Encode(doc["events"]),
            R"({"state":{"@type":"ev","description":"","href":"/things/5/events/state",)"
            R"("maximum":10,"title":"State"}})"
            "\n");
  // "reason" is no text, so it reads as empty.
  EXPECT_EQ(Encode(doc["state"]), R"({"reason":"","status":"connected"})"
                                  "\n");
}

TEST_F(Documents, Property) {
  // The property is named "a/b", and its slash goes into the href unescaped. The minimum "low" is
  // no number and is written as 0, while bounds that are not set are left out.
  struct Case {
    const char* name;
    std::function<void(wot::PropertyDefinition&)> change;
    const char* want;
  } cases[] = {
      {"plain", [](wot::PropertyDefinition& p) { p.Type = wot::DataType::kInt32; },
       R"({"href":"/things/9/properties/a/b","readOnly":false,"title":"","type":"int32"})"},
      {"optional texts and bounds",
       [](wot::PropertyDefinition& p) {
         p.Type = wot::DataType::kFloat64;
         p.Unit = "°C";
         p.Description = "d";
         p.ReadOnly = true;
         p.Minimum.Set(J(R"("low")"));
         p.Maximum.Set(J("99.5"));
       },
       R"({"description":"d","href":"/things/9/properties/a/b","maximum":99.5,"minimum":0,)"
       R"("readOnly":true,"title":"","type":"float64","unit":"°C"})"},
      {"attribute replaces type",
       [](wot::PropertyDefinition& p) { p.Attributes["type"] = J(R"("custom")"); },
       R"({"href":"/things/9/properties/a/b","readOnly":false,"title":"","type":"custom"})"},
  };
  for (const auto& c : cases) {
    wot::Property p = wot::NewProperty(9, "a/b");
    p.Redefine(c.change);
    EXPECT_EQ(Text(Property(p)), std::string(c.want) + "\n") << c.name;
  }
}

TEST_F(Documents, ActionItemShowsCompletionOnlyWhenClosed) {
  wot::ActionItem item;
  item.Id = "i1";
  item.ThingId = 3;
  item.Name = "connect";
  item.Status = "pending";
  item.RequestTime = 1634114208261;  // 2021-10-13T08:36:48.261Z
  // Set while the action is still pending, to show that the output stays hidden until the action
  // closes.
  item.Output.Set(J("1"));
  EXPECT_EQ(Encode(ActionItem(item)),
            R"({"href":"/things/3/actions/connect/i1","id":"i1","status":"pending",)"
            R"("timeRequested":"2021-10-13T08:36:48.261Z"})"
            "\n");
  item.Status = "succeeded";
  item.Input.Set(J("true"));
  // Falls on a full second, so the expected time has no fraction, unlike the request time with its
  // .261.
  item.CompletionTime = 1634114209000;
  EXPECT_EQ(Encode(ActionItem(item)),
            R"({"href":"/things/3/actions/connect/i1","id":"i1","input":true,"output":1,)"
            R"("status":"succeeded","timeCompleted":"2021-10-13T08:36:49Z",)"
            R"("timeRequested":"2021-10-13T08:36:48.261Z"})"
            "\n");
}

TEST_F(Documents, HistoriesHoldTheNewestOldestFirst) {
  std::vector<wot::ActionItem> items;
  for (int i = 25; i > 0; --i) {  // newest first, so the sort has work to do
    wot::ActionItem item;
    item.Id = std::to_string(i);
    item.RequestTime = i * 1000;
    items.push_back(item);
  }
  // Of the ids 1 to 25 the ten newest are 16 to 25, and they are listed oldest first.
  auto ten = ActionQueue(items, 10);
  ASSERT_EQ(ten["amount"], 10);
  ASSERT_EQ(ten["items"].size(), 10u);
  EXPECT_EQ(ten["items"][0]["id"], "16");
  EXPECT_EQ(ten["items"][9]["id"], "25");
  // Leaves ids 25, 24 and 23; the amount counts the items returned, not the limit.
  items.resize(3);
  EXPECT_EQ(ActionQueue(items, 10)["amount"], 3);
  EXPECT_EQ(Encode(ActionQueue({}, 10)), "{\"amount\":0,\"items\":[]}\n");

  std::vector<wot::EventItem> events(2);
  events[0].Timestamp = 2000;
  events[0].Data.Set(J("2"));
  events[1].Timestamp = 1000;
  // The limit of 1 keeps the event at 2000 ms and drops the older one, which has no data.
  EXPECT_EQ(Text(EventQueue(events, 1)),
            R"({"amount":1,"items":[{"data":2,"timestamp":"1970-01-01T00:00:02Z"}]})"
            "\n");
}

TEST_F(Documents, Values) {
  google::protobuf::Value kindless;
  EXPECT_FALSE(ValueJson(kindless));
  google::protobuf::Value list = J("[1, 2]");
  // A value without a kind must fail inside a list too, not only at the top level.
  list.mutable_list_value()->add_values();  // an element without a kind
  EXPECT_TRUE(ValueJson(list).error().Is(kErrValueWithoutKind));

  // JSON has no number for NaN or the infinities, so they become texts.
  google::protobuf::Value nan;
  nan.set_number_value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(*ValueJson(nan), "NaN");
  nan.set_number_value(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(*ValueJson(nan), "-Infinity");
  EXPECT_EQ(Encode(*ValueJson(J(R"({"b":23.0,"a":[0.5,null,"x&y"]})"))),
            R"({"a":[0.5,null,"x\u0026y"],"b":23})"
            "\n");
  // A null pointer encodes as null, whereas a value that exists but has no kind is a failure.
  EXPECT_EQ(Encode(*ValueJson(nullptr)), "null\n");
}

}  // namespace
}  // namespace veyra::module::things::data
