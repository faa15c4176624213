/*
 * Checks the value cache and the distribution of events to listeners by feeding both with events
 * built by hand. The cache is loaded from a fake database, changed through ProcessEvent and read
 * back with GetValue; the handler passes its events to listeners that record them. Within a test
 * the steps share one cache or handler, so their order matters.
 */
#include "module/appservice/internal/values.h"

#include <gtest/gtest.h>

#include "common.pb.h"
#include "module/appservice/internal/errors.h"

namespace veyra::module::appservice {
namespace {

class FakeDatabase : public PropertyDatabase {
 public:
  Status FindThing(uint64_t) override { return Ok(); }
  Result<std::vector<PropertyRow>> LoadProperties() override { return rows; }
  Result<std::vector<PropertyRow>> Properties(uint64_t, const std::vector<std::string>&) override {
    return std::vector<PropertyRow>{};
  }
  // A test that needs other rows sets them before Cache::New, which loads them.
  std::vector<PropertyRow> rows = {{1, "temp", ""}, {1, "label", ""}, {2, "x", ""}};
};

::event::Event Event(::event::EventType type, uint64_t thing, const std::string& name = "") {
  ::event::Event e;
  e.set_type(type);
  e.mutable_id()->set_thingid(thing);
  e.mutable_id()->set_name(name);
  return e;
}

std::shared_ptr<const ::event::Event> Shared(::event::Event e) {
  return std::make_shared<const ::event::Event>(std::move(e));
}

::event::Event Updated(uint64_t thing, const std::string& name, double v) {
  // The value is packed twice, as a real update has it: a ValueUpdated message is serialized into
  // the bytes of the event.
  auto e = Event(::event::PropertyUpdatedType, thing, name);
  ::api::ValueUpdated u;
  u.mutable_value()->set_number_value(v);
  e.set_event(u.SerializeAsString());
  return e;
}

TEST(Cache, FollowsTheThingEvents) {
  FakeDatabase db;
  auto cache = *Cache::New(db);
  auto none = cache->GetValue(1, "temp");
  // A known property without a value is a success with an empty optional; an unknown one is
  // kErrNotFound. Callers have to tell the two apart.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(cache->GetValue(1, "nosuch").error().Is(kErrNotFound));

  ASSERT_TRUE(cache->ProcessEvent(Shared(Updated(1, "temp", 21.5))));
  EXPECT_EQ((*cache->GetValue(1, "temp"))->number_value(), 21.5);
  EXPECT_TRUE(cache->ProcessEvent(Shared(Updated(1, "nosuch", 1))).error().Is(kErrNotFound));
  auto bad = Event(::event::PropertyUpdatedType, 1, "temp");
  // Not a valid message: both bytes announce another byte, and none follows.
  bad.set_event("\xff\xff");
  EXPECT_FALSE(cache->ProcessEvent(Shared(bad)));
  // The unreadable event must leave the earlier value in place.
  EXPECT_EQ((*cache->GetValue(1, "temp"))->number_value(), 21.5);

  EXPECT_TRUE(cache->ProcessEvent(Shared(Event(::event::PropertyCreatedType, 1, "temp")))
                  .error()
                  .Is(kErrAlreadyExists));
  // The last property gone takes the thing along; a new property brings it back without value.
  ASSERT_TRUE(cache->ProcessEvent(Shared(Event(::event::PropertyDeletedType, 2, "x"))));
  EXPECT_FALSE(cache->GetValue(2, "x"));
  ASSERT_TRUE(cache->ProcessEvent(Shared(Event(::event::PropertyCreatedType, 2, "x"))));
  EXPECT_FALSE(cache->GetValue(2, "x")->has_value());
  ASSERT_TRUE(cache->ProcessEvent(Shared(Event(::event::ThingDeletedType, 1))));
  // Deleting the thing also removes the properties that had no deletion event of their own.
  EXPECT_FALSE(cache->GetValue(1, "label"));
}

// A database may give one thing's properties apart and in any order: every one is found, by
// its exact name, and values stay with their own property.
TEST(Cache, FindsPropertiesWhateverTheOrderOfTheRows) {
  FakeDatabase db;
  // The rows of things 1 and 3 are split up and their names unsorted. "temp" and "Temp" differ
  // only in case and must stay two properties.
  db.rows = {{1, "temp", ""}, {2, "x", ""},     {1, "alpha", ""}, {1, "Temp", ""},
             {3, "b", ""},    {1, "label", ""}, {3, "a", ""}};
  auto cache = *Cache::New(db);
  const std::vector<std::pair<uint64_t, std::string>> stored = {
      {1, "temp"}, {1, "alpha"}, {1, "Temp"}, {1, "label"}, {2, "x"}, {3, "a"}, {3, "b"}};
  double v = 0;
  for (const auto& [thing, name] : stored) {
    // Each property gets a number of its own, from 1 for temp of thing 1 to 7 for b of thing 3, so
    // a mixed-up value shows.
    ASSERT_TRUE(cache->ProcessEvent(Shared(Updated(thing, name, ++v)))) << thing << " " << name;
  }
  v = 0;
  // Reading starts only after all writes, so a write that hit the wrong property is noticed.
  for (const auto& [thing, name] : stored) {
    auto got = cache->GetValue(thing, name);
    ASSERT_TRUE(got && got->has_value()) << thing << " " << name;
    EXPECT_EQ((*got)->number_value(), ++v) << thing << " " << name;
  }
  // Both names exist, but under the other thing.
  EXPECT_FALSE(cache->GetValue(2, "temp"));
  EXPECT_FALSE(cache->GetValue(1, "x"));
}

// Overrides only the plain UpdateValue, so the test relies on updates reaching a listener that
// does not handle the encoded form.
struct Recorder : EventListener {
  std::vector<::property::ThingState> states;
  std::vector<::property::Update> updates;
  void UpdateDataModel(const ::property::ThingState& s) override { states.push_back(s); }
  void UpdateValue(const ::property::Update& u) override { updates.push_back(u); }
};

EventHandler::Things Request(uint64_t thing, const std::vector<std::string>& names) {
  EventHandler::Things things;
  auto* t = things.Add();
  t->set_thing_id(thing);
  for (const auto& n : names) t->add_properties()->set_name(n);
  return things;
}

TEST(EventHandler, DistributesToTheListenersOfEachProperty) {
  EventHandler handler;
  auto both = std::make_shared<Recorder>();
  auto temp = std::make_shared<Recorder>();
  handler.Add(Request(1, {"temp", "label"}), both);
  handler.Add(Request(1, {"temp"}), temp);

  ASSERT_TRUE(handler.ProcessEvent(Shared(Updated(1, "temp", 3))));
  ASSERT_TRUE(handler.ProcessEvent(Shared(Updated(1, "label", 4))));
  ASSERT_TRUE(handler.ProcessEvent(Shared(Event(::event::PropertyWroteType, 1, "temp"))));
  // One update each for temp and label; the PropertyWrote event brings none.
  EXPECT_EQ(both->updates.size(), 2u);
  ASSERT_EQ(temp->updates.size(), 1u);
  EXPECT_EQ(temp->updates[0].id().name(), "temp");
  EXPECT_EQ(temp->updates[0].value().number_value(), 3);

  ASSERT_TRUE(handler.ProcessEvent(Shared(Event(::event::PropertyDeletedType, 1, "label"))));
  ASSERT_EQ(both->states.size(), 1u);
  EXPECT_TRUE(temp->states.empty());
  // The thing itself is still there, so only the deleted property is marked NOT_FOUND.
  EXPECT_EQ(both->states[0].status(), ::property::OK);
  ASSERT_EQ(both->states[0].properties_size(), 1);
  EXPECT_EQ(both->states[0].properties(0).name(), "label");
  EXPECT_EQ(both->states[0].properties(0).status(), ::property::NOT_FOUND);

  // A deleted thing reaches each listener once, however many of its properties it follows.
  ASSERT_TRUE(handler.ProcessEvent(Shared(Event(::event::ThingDeletedType, 1))));
  // One more state than before, although this listener was entered for two properties of the
  // thing.
  ASSERT_EQ(both->states.size(), 2u);
  EXPECT_EQ(both->states[1].status(), ::property::NOT_FOUND);
  EXPECT_EQ(temp->states.size(), 1u);

  auto bad = Event(::event::PropertyUpdatedType, 1, "temp");
  bad.set_event("\xff\xff");
  EXPECT_FALSE(handler.ProcessEvent(Shared(bad)));

  // Removing tolerates a property the listener was not entered for and, in the next call, a thing
  // the handler does not know.
  handler.Remove(Request(1, {"temp", "label", "never"}), both);
  handler.Remove(Request(9, {"x"}), temp);
  // The second call named thing 9, so temp is still entered for thing 1.
  EXPECT_FALSE(handler.Empty());
  handler.Remove(Request(1, {"temp"}), temp);
  EXPECT_TRUE(handler.Empty());
}

}  // namespace
}  // namespace veyra::module::appservice
