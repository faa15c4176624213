/*
 * Tests the queues kept by actions and events. For actions, scheduling adds a pending item and a
 * result event closes it with a final status; for events, each occurrence adds an item and at most
 * ten are kept. Items that would come from storage are pushed straight into the queue. The
 * look-ups differ in whether they go by position or by time, and Latest reorders the queue, so the
 * order of the checks matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/model/wot/tests/events.h"
#include "common/model/wot/thing.h"

namespace veyra::model::wot {
namespace {

using testing::Ev;
using testing::Executed;
using testing::J;
using testing::Requested;
using testing::Updated;

// Thing id 3 differs from the helper's default of 1, which shows that the item takes its id from
// the event.
Status Schedule(Action& a, const std::string& id, int64_t at = 0) {
  return a.Apply(
      Ev({.type = ::event::ActionScheduledType, .name = a.Name, .thing_id = 3}, Requested(id, at)));
}
// The timestamp is 77 for every result, which the tests expect as completion time.
Status Result(Action& a, ::event::EventType type, const std::string& id, int status) {
  return a.Apply(Ev({.type = type, .name = a.Name}, Executed(id, status, 77)));
}

std::vector<std::string> Statuses(const Action& a) {
  std::vector<std::string> out;
  for (const auto& item : a.Queue) out.push_back(item.Status);
  return out;
}

TEST(ActionQueue, ScheduleAndClose) {
  Action a = NewAction("run", "", "");
  ASSERT_TRUE(Schedule(a, "x", 10));
  ASSERT_TRUE(Schedule(a, "x", 20));  // no test for a repeated id
  ASSERT_EQ(a.Queue.size(), 2u);
  EXPECT_EQ(a.Queue[0].ThingId, 3u);
  EXPECT_EQ(a.Queue[0].Name, "run");
  EXPECT_EQ(a.Queue[1].RequestTime, 20);

  ASSERT_TRUE(Result(a, ::event::ActionExecutedType, "x", api::SUCCESS));
  // Of two items with the same id, the one added last is closed and the older one stays pending.
  EXPECT_EQ(Statuses(a), (std::vector<std::string>{"pending", "succeeded"}));
  EXPECT_EQ(a.Queue[1].CompletionTime, 77);

  // The newest "x" is found again and is closed, so the result is refused, although an older "x"
  // is still pending.
  auto again = Result(a, ::event::ActionExecutedType, "x", api::FAILURE);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrActionItemClosed));
  EXPECT_EQ(again.error().Text(), "action item already closed. current state: succeeded");
  EXPECT_EQ(Statuses(a), (std::vector<std::string>{"pending", "succeeded"}));

  auto missing = Result(a, ::event::ActionExecutedType, "y", api::SUCCESS);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
  EXPECT_EQ(missing.error().Text(), "not found");
}

// The event type does not decide the status: a cancel event that reports SUCCESS ends as
// "succeeded", and an executed event that reports CANCELED as "canceled".
TEST(ActionQueue, FinalStatusFollowsThePayloadAlone) {
  struct Case {
    ::event::EventType type;
    int status;
    const char* result;  // empty: refused
    const char* error;
  };
  const Case cases[] = {
      {::event::ActionCanceledType, api::SUCCESS, "succeeded", ""},
      {::event::ActionExecutedType, api::CANCELED, "canceled", ""},
      {::event::ActionExecutedType, api::FAILURE, "failed", ""},
      {::event::ActionExecutedType, api::REJECTED, "rejected", ""},
      {::event::ActionExecutedType, api::UNKNOWN, "", "unknown action status UNKNOWN"},
      {::event::ActionExecutedType, 9, "", "unknown action status 9"},
  };
  for (const auto& c : cases) {
    Action a = NewAction("run", "", "");
    ASSERT_TRUE(Schedule(a, "x"));
    auto s = Result(a, c.type, "x", c.status);
    // Tests the first character, so an empty result selects the branch for refused statuses.
    if (*c.result) {
      ASSERT_TRUE(s);
      EXPECT_EQ(a.Queue[0].Status, c.result);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      // A refused status must leave the item open, with no completion time, so that a later result
      // can still close it.
      EXPECT_EQ(a.Queue[0].Status, "pending");
      EXPECT_EQ(a.Queue[0].CompletionTime, 0);
      // A later valid result still closes it.
      ASSERT_TRUE(Result(a, ::event::ActionExecutedType, "x", api::FAILURE));
      EXPECT_EQ(a.Queue[0].Status, "failed");
    }
  }
}

TEST(ActionQueue, LatestSortsAndUntilSuccess) {
  Action a = NewAction("run", "", "");
  for (int64_t at : {30, 10, 20}) ASSERT_TRUE(Schedule(a, std::to_string(at), at));
  // Last goes by position and gives 20, the item scheduled last. It is checked ahead of Latest,
  // which sorts the queue from 30, 10, 20 to 10, 20, 30.
  EXPECT_EQ(a.Last()->Id, "20");
  EXPECT_EQ(a.Latest()->RequestTime, 30);
  EXPECT_EQ(a.Queue[0].RequestTime, 10);
  EXPECT_EQ(a.Queue[1].RequestTime, 20);

  auto until = [](std::vector<std::string> statuses) {
    Action b = NewAction("b", "", "");
    for (size_t i = 0; i < statuses.size(); ++i) {
      b.Queue.push_back(ActionItem{.Id = std::to_string(i), .Status = statuses[i]});
    }
    std::vector<std::string> ids;
    for (const auto* item : b.UntilSuccess()) ids.push_back(item->Id);
    return ids;
  };
  // Walks back from the newest item and stops at the first success, which is included: item 3 is
  // pending, item 2 succeeded, and items 1 and 0 are not reached.
  EXPECT_EQ(until({"succeeded", "failed", "succeeded", "pending"}),
            (std::vector<std::string>{"3", "2"}));
  // Without a success the whole queue is returned, newest first.
  EXPECT_EQ(until({"failed", "pending"}), (std::vector<std::string>{"1", "0"}));
  EXPECT_TRUE(until({}).empty());
  Action empty = NewAction("e", "", "");
  EXPECT_EQ(empty.Latest(), nullptr);
  EXPECT_EQ(empty.Last(), nullptr);
}

TEST(EventQueue, BoundOfTen) {
  auto occur = [](wot::Event& e, int64_t at) {
    return e.Apply(Ev({.type = ::event::ThingEventType, .name = e.Name}, Updated("1", at)));
  };
  struct Case {
    size_t stored;  // items read back from storage
    int occurrences;
    size_t size;
    int64_t first;  // timestamp of the oldest item kept
  };
  const Case cases[] = {
      {0, 10, 10, 0},
      {0, 11, 10, 1},
      {15, 1, 10, -9},  // the newest nine stored items and the new one
      {3, 1, 4, -3},
  };
  for (const auto& c : cases) {
    wot::Event e = NewEvent("alarm", "", "");
    // Counts down so that stored items lie oldest first: 15 of them run from -15 to -1. One
    // occurrence at 0 then leaves -9 to -1 and 0, ten in all.
    for (size_t i = c.stored; i > 0; --i) {
      e.Queue.push_back(EventItem{
          .Id = "s" + std::to_string(i), .Name = "alarm", .Timestamp = -static_cast<int64_t>(i)});
    }
    for (int i = 0; i < c.occurrences; ++i) ASSERT_TRUE(occur(e, i));
    // Eleven occurrences run from 0 to 10; the one at 0 is dropped, so the oldest kept is 1.
    EXPECT_EQ(e.Queue.size(), c.size);
    EXPECT_EQ(e.Queue.front().Timestamp, c.first);
    EXPECT_EQ(e.Queue.back().Timestamp, c.occurrences - 1);
    // An item made from an occurrence has an empty id, unlike the stored ones with "s1" and so on.
    EXPECT_EQ(e.Queue.back().Id, "");
    EXPECT_EQ(e.Queue.back().Name, "alarm");
    EXPECT_EQ(e.Queue.back().Data->number_value(), 1);
  }
}

TEST(EventQueue, LookUps) {
  wot::Event e = NewEvent("alarm", "", "");
  e.Queue.push_back(EventItem{.Id = "stored", .Timestamp = 50});
  ASSERT_TRUE(e.Apply(Ev({.type = ::event::ThingEventType, .name = "alarm"}, Updated("1", 10))));
  EXPECT_EQ(e.Last()->Timestamp, 10);  // added last, though older
  EXPECT_EQ(e.Get("stored")->Timestamp, 50);
  // The empty id is looked up like any other and finds the item the occurrence added.
  EXPECT_EQ(e.Get("")->Timestamp, 10);
  EXPECT_EQ(e.Get("nope"), nullptr);
  EXPECT_EQ(e.Latest()->Timestamp, 50);
  // Latest has sorted the queue by time, so the older occurrence moved to the front; this is why
  // Last is checked before it.
  EXPECT_EQ(e.Queue.front().Timestamp, 10);

  // An item refuses a payload of another kind; the event still counts the occurrence.
  EventItem item;
  // A bare Value instead of a ValueUpdated is the wrong kind of payload for an item.
  auto s = item.Apply(Ev({.type = ::event::ThingEventType}, J("1")));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "payload not valid");
  EXPECT_TRUE(e.Apply(Ev({.type = ::event::ThingEventType, .name = "alarm"}, J("1"))));
  // The stored item, the first occurrence and the one with the wrong payload, which is still
  // added.
  EXPECT_EQ(e.Queue.size(), 3u);
}

}  // namespace
}  // namespace veyra::model::wot
