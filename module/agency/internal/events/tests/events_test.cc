/*
 * Tests the publisher and the subscriber over a real in-process bus. The publisher tests listen on
 * the agency's topics and compare topic, header fields and payload of what arrives. The subscriber
 * tests put thing and gateway events on the bus and watch the agent cache, backed by an SQLite
 * store, until the expected change shows. Since handling runs on other threads, they wait for the
 * effect of the last event of a queue and then judge the earlier ones, which relies on each queue
 * keeping its order.
 */
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "common/boot/logger/testing/log_capture.h"
#include "common/bus/event_bus.h"
#include "common/utils/value.h"
#include "event/event.pb.h"
#include "module/agency/internal/events/publisher.h"
#include "module/agency/internal/events/subscriber.h"
#include "module/agency/internal/testing/store.h"
#include "platform/testing/wait.h"

namespace veyra::module::agency::events {
namespace {

using EventPtr = bus::Bus::EventPtr;

// Everything published on the agency's topics, with its topic.
struct Heard {
  std::shared_ptr<bus::Bus::EventQueue> queue = std::make_shared<bus::Bus::EventQueue>(100);
  bus::Subscription sub;
  explicit Heard(bus::Bus& b) { sub = *b.ChanSubscribeToTopic("agency.>", queue); }
  // Gives nullptr after five seconds without an event, so a missing event fails the caller's
  // assertion instead of hanging the test.
  EventPtr Next() {
    auto e = queue->PopFor(std::chrono::seconds(5));
    return e ? *e : nullptr;
  }
};

// Parses the event's bytes as a Struct and wraps it in a Value, the type the JSON conversion
// takes. Bytes that do not parse fail the test but still return a result.
nlohmann::json PayloadOf(const ::event::Event& e) {
  google::protobuf::Struct s;
  EXPECT_TRUE(s.ParseFromString(e.event()));
  google::protobuf::Value v;
  *v.mutable_struct_value() = s;
  return utils::FromValue(v);
}

TEST(Publisher, AgentAndAssignmentEvents) {
  auto b = std::make_shared<bus::Bus>();
  Heard heard(*b);
  BusPublisher pub(boot::Logger(), b);

  types::Agent a;
  a.record.ID = 7;
  a.record.Name = "plc01";
  a.record.Type = "modbus.tcp";
  a.record.Token = "tok";
  a.record.TenantID = 3;
  a.record.State = {2, "Agent has been assigned"};
  ASSERT_TRUE(pub.PublishAgencyEvent(a, ::event::AgentCreatedType));
  auto e = heard.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id().thingid(), 7u);
  EXPECT_EQ(e->id().name(), "plc01");
  EXPECT_EQ(e->metadata().senderid(), "agency");
  EXPECT_GT(e->metadata().timestamp(), 0);
  EXPECT_TRUE(e->last_event());
  // The whole object is compared, so an added or missing member fails as well. "enabled" is true
  // without being set above: it is the record's default.
  EXPECT_EQ(PayloadOf(*e), nlohmann::json({{"type", "modbus.tcp"},
                                           {"description", ""},
                                           {"token", "tok"},
                                           {"enabled", true},
                                           {"deny_thing", false},
                                           {"tenant_id", 3}}));

  // The same agent under another type gives another payload: just the controller and the state.
  // "controller_id" is empty because the record names no controller.
  ASSERT_TRUE(pub.PublishAgencyEvent(a, ::event::AgentControllerUnassignedType));
  e = heard.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(PayloadOf(*e),
            nlohmann::json({{"controller_id", ""},
                            {"state", {{"status", 2}, {"reason", "Agent has been assigned"}}}}));

  ASSERT_TRUE(pub.PublishAssignEvent(7, 42, 5, ::event::AgentThingAssignedType, false));
  e = heard.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type(), ::event::AgentThingAssignedType);
  EXPECT_EQ(e->id().thingid(), 42u);
  EXPECT_EQ(e->version(), 5u);
  // The event's id is the thing (42), so the agent (7) travels in the payload, as text. A number
  // in a Struct is a double, which holds integers exactly only up to 2^53.
  EXPECT_EQ(PayloadOf(*e), nlohmann::json({{"id", "7"}, {"syncRequest", false}}));

  boot::testing::LogCapture log;
  auto st = pub.PublishAgencyEvent(a, ::event::AgentThingAssignedType);
  EXPECT_EQ(st.error().Text(), "error unhandled Agent event");
  EXPECT_TRUE(log.Contains("error unhandled Agent event"));
  // The three events before were taken out by `Next`, so an empty queue shows that the refused
  // type put nothing on the bus.
  EXPECT_EQ(heard.queue->Size(), 0u);
}

// The topics of each event type, as a bus subscriber of that topic sees them.
TEST(Publisher, Topics) {
  auto b = std::make_shared<bus::Bus>();
  BusPublisher pub(boot::Logger(), b);
  types::Agent a;
  const std::vector<std::pair<::event::EventType, std::string>> cases = {
      {::event::AgentCreatedType, "agency.Created"},
      {::event::AgentDeletedType, "agency.Deleted"},
      {::event::AgentControllerAssignedType, "agency.Updated"},
      {::event::AgentStartType, "agency.Start"},
      {::event::AgentTokenEventType, "agency.Token"},
      {::event::AgentEnabledEventType, "agency.Enabled"},
      {::event::AgentDenyThingEventType, "agency.DenyThing"},
  };
  for (const auto& [type, topic] : cases) {
    // A new queue per case, subscribed to the one expected topic: size 1 proves that the event
    // went there. Room for one is enough, as each case publishes once. The size is read without
    // waiting, so delivery must be complete when the publish call returns.
    auto queue = std::make_shared<bus::Bus::EventQueue>(1);
    auto sub = b->ChanSubscribeToTopic(topic, queue);
    ASSERT_TRUE(pub.PublishAgencyEvent(a, type));
    EXPECT_EQ(queue->Size(), 1u) << topic;
  }
}

// Builds the chain under test: store, publisher, cache, then a started subscriber on the same bus,
// and one "modbus.tcp" agent whose id the tests use.
class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testing::Store>("sqlite");
    ASSERT_TRUE(store_->ok());
    auto pub = std::make_shared<BusPublisher>(boot::Logger(), bus_);
    cache_ = std::make_shared<agent::AgentCache>(
        boot::Logger(), std::make_shared<persistence::Database>(store_->db()), pub);
    auto s = Subscriber::New(bus_, boot::Logger(), cache_);
    ASSERT_TRUE(s);
    sub_ = std::move(*s);
    sub_->Start();
    database::models::Agents r;
    r.Name = "plc01";
    r.Type = "modbus.tcp";
    r.Token = "t";
    r.TenantID = store_->tenant(0);
    ASSERT_TRUE(cache_->Create(r));
    agent_ = r.ID;
  }

  // With `agent` 0 the metadata is still present but names no agent, like a thing that a user
  // created. Without `payload` the event's bytes stay empty.
  void PublishThing(::event::EventType type, uint64_t thing, uint64_t agent = 0,
                    const google::protobuf::Struct* payload = nullptr) {
    auto e = std::make_shared<::event::Event>();
    e->set_type(type);
    e->mutable_id()->set_thingid(thing);
    e->mutable_metadata()->set_agentid(agent);
    if (payload) payload->SerializeToString(e->mutable_event());
    ASSERT_TRUE(bus_->PublishEvent(e));
  }
  // Gateway events carry the agent's id in the thing id field, which is where `HandleGatewayEvent`
  // reads it.
  void PublishGateway(::event::EventType type, uint64_t agent) {
    auto e = std::make_shared<::event::Event>();
    e->set_type(type);
    e->mutable_id()->set_thingid(agent);
    ASSERT_TRUE(bus_->PublishToTopic(
        type == ::event::AgentConnectedType ? "gateway.Connected" : "gateway.Disconnected", e));
  }
  size_t ThingsOf(uint64_t agent) { return cache_->Find(agent)->things.size(); }

  std::shared_ptr<bus::Bus> bus_ = std::make_shared<bus::Bus>();
  std::unique_ptr<testing::Store> store_;
  std::shared_ptr<agent::AgentCache> cache_;
  // Declared after the cache and the store, so it is destroyed before them and its threads are
  // joined while both still exist.
  std::unique_ptr<Subscriber> sub_;
  uint64_t agent_ = 0;
};

TEST_F(SubscriberTest, CreatedDeletedAndChangedThings) {
  boot::testing::LogCapture log;
  Heard heard(*bus_);
  uint64_t mb = store_->AddThing("mb01", "modbus.tcp");
  uint64_t opc = store_->AddThing("opc01", "opc.ua");
  uint64_t user = store_->AddThing("mb02", "modbus.tcp");
  // The two things that must not be assigned go first: one without an agent, one whose assignment
  // the cache refuses. Once `mb` is assigned both have been handled, so a count of 1 with the id
  // of `mb` settles all three.
  PublishThing(::event::ThingCreatedType, user, 0);
  PublishThing(::event::ThingCreatedType, opc, agent_);
  PublishThing(::event::ThingCreatedType, mb, agent_);
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return ThingsOf(agent_) == 1; }));
  EXPECT_EQ(cache_->Find(agent_)->things[0].ID, mb);
  EXPECT_TRUE(log.WaitFor("cannot assignment thing on creation"));
  // Following a creation announces nothing.
  EXPECT_EQ(heard.queue->Size(), 0u);

  // A null title is present but no text, so it must become empty, while the description takes its
  // new text. Both are set by one call, so the title can be checked once the description shows.
  google::protobuf::Struct change;
  (*change.mutable_fields())["title"].set_null_value({});
  (*change.mutable_fields())["description"].set_string_value("new");
  PublishThing(::event::ConfigPropertiesUpdatedType, mb, 0, &change);
  ASSERT_TRUE(veyra::testing::WaitUntil(
      [&] { return cache_->Find(agent_)->things[0].Description == "new"; }));
  EXPECT_EQ(cache_->Find(agent_)->things[0].Title, "");

  // The property event is filtered out before the queue, and `user` has no owner. When `mb` is
  // freed, the deletion of `user` has been handled too, so the log count below covers both.
  PublishThing(::event::PropertyUpdatedType, mb);
  PublishThing(::event::ThingDeletedType, user);
  PublishThing(::event::ThingDeletedType, mb);
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return ThingsOf(agent_) == 0; }));
  EXPECT_EQ(log.Count("received unhandled event type"), 0u);
  // An agent type sent as a thing event passes the filter and is logged with its type name.
  PublishThing(::event::AgentStartType, mb);
  EXPECT_TRUE(log.WaitFor("AgentStartType"));
}

TEST_F(SubscriberTest, GatewayConnectionsSetTheState) {
  boot::testing::LogCapture log;
  // The unknown agent comes first in the same queue; when the known one is connected, this event
  // is done and must have logged no error.
  PublishGateway(::event::AgentConnectedType, 999999);
  PublishGateway(::event::AgentConnectedType, agent_);
  ASSERT_TRUE(veyra::testing::WaitUntil(
      [&] { return cache_->Find(agent_)->record.State.Status == ::agency::CONNECTED; }));
  EXPECT_TRUE(
      cache_->Find(agent_)->record.State.Reason.starts_with("Connected to the Gateway at "));
  PublishGateway(::event::AgentDisconnectedType, agent_);
  ASSERT_TRUE(veyra::testing::WaitUntil(
      [&] { return cache_->Find(agent_)->record.State.Status == ::agency::DISCONNECTED; }));
  EXPECT_TRUE(
      cache_->Find(agent_)->record.State.Reason.starts_with("Disconnected from the Gateway at "));
  EXPECT_EQ(log.Count("error"), 0u);

  // After closing nothing is followed any more.
  sub_->Close();
  // No wait is needed: `Close` has joined both threads, so no handler can still change the state.
  PublishGateway(::event::AgentConnectedType, agent_);
  EXPECT_EQ(cache_->Find(agent_)->record.State.Status, ::agency::DISCONNECTED);
}

}  // namespace
}  // namespace veyra::module::agency::events
