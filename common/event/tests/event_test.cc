/*
 * Checks how a core event and its payload bytes become an event that receivers can read, and how
 * agent events map to bus topics. Most cases build a core event, pass it to NewEvent and look at
 * which payload alternative comes out, or which error. Two paths are covered: decoding the bytes
 * by event type, and taking a payload that was published already decoded together with the core
 * event. The rest checks the names of enum numbers, the wire encoding of zero fields, access
 * through a mutable or a const core event, and the topic maps against their subscription patterns.
 */
#include "common/event/event.h"

#include <gtest/gtest.h>

#include <string>

#include "common/bus/bus.h"
#include "common/event/topics.h"

namespace veyra::event {
namespace {

// Returns the core event as const, the form in which receivers share it. The payload is set as raw
// bytes and not checked here, so a test can pass bytes that do not fit the type.
std::shared_ptr<const CoreEvent> Core(EventType type, std::string payload = {}) {
  auto core = std::make_shared<CoreEvent>();
  core->set_type(type);
  core->set_event(std::move(payload));
  return core;
}

TEST(EventTypeName, NamesAndNumbers) {
  EXPECT_EQ(EventTypeName(::event::PropertyWriteAttemptType), "PropertyWriteAttemptType");
  EXPECT_EQ(EventTypeName(0), "UnknownType");
  // A number without a name comes back as its decimal digits, while 0 has a name of its own.
  EXPECT_EQ(EventTypeName(25), "25");
  EXPECT_EQ(ResponseStatusName(4), "CANCELED");
  EXPECT_EQ(ResponseStatusName(9), "9");
}

TEST(CoreEvent, ZeroFieldsAreAbsentFromTheEncoding) {
  // Setting a scalar field to its default leaves nothing on the wire. A submessage does have
  // presence, so touching metadata is enough to write it: 0x0a is field 1 with a length, and 0x00
  // says that zero bytes follow.
  CoreEvent e;
  e.set_last_event(false);
  e.set_version(0);
  e.set_total_number(0);
  e.set_command_id("");
  EXPECT_EQ(e.SerializeAsString(), "");
  e.mutable_metadata();
  EXPECT_EQ(e.SerializeAsString(), std::string("\x0a\x00", 2));

  // An open enumeration: an unnamed type survives a round trip.
  CoreEvent unnamed;
  // The cast makes a value outside the named ones. Parsing must keep it as 99 and not drop it or
  // turn it into 0.
  unnamed.set_type(static_cast<EventType>(99));
  CoreEvent back;
  ASSERT_TRUE(back.ParseFromString(unnamed.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.type()), 99);
}

TEST(NewEvent, DecodesThePayloadByType) {
  api::ValueUpdated vu;
  vu.set_timestamp(7);
  vu.mutable_value()->set_number_value(2.5);
  api::ActionExecuted ae;
  ae.set_action_id("a1");
  ae.set_status(api::CANCELED);

  struct Case {
    EventType type;
    std::string payload;
    size_t index;  // the Payload alternative
  };
  // Index 0 means no payload, 2 the value update, 3 a bare value and 5 the executed action. A
  // write attempt carries only the value, without a timestamp, so its row encodes vu.value() and
  // not vu. Two types may share one message, as ActionExecutedType and ActionCanceledType do.
  const Case cases[] = {
      {::event::ThingCreatedType, "", 1},  // empty bytes give an empty struct
      {::event::ConfigPropertiesUpdatedType, "", 1},
      {::event::PropertyCreatedType, "", 1},
      {::event::ThingDeletedType, "garbage", 0},  // bytes of a type without payload are ignored
      {::event::PropertyDeletedType, vu.SerializeAsString(), 0},
      {::event::PropertyUpdatedType, vu.SerializeAsString(), 2},
      {::event::PropertyWroteType, vu.SerializeAsString(), 2},
      {::event::ThingEventType, vu.SerializeAsString(), 2},
      {::event::PropertyWriteAttemptType, vu.value().SerializeAsString(), 3},
      {::event::ActionScheduledType, "", 4},
      {::event::ActionExecutedType, ae.SerializeAsString(), 5},
      {::event::ActionCanceledType, ae.SerializeAsString(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EventTypeName(c.type));
    auto e = NewEvent(Core(c.type, c.payload));
    // Stops the test at the first failure, since the next line reads through the result; the trace
    // names the event type at fault.
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->GetPayload().index(), c.index);
  }

  auto updated = NewEvent(Core(::event::ThingEventType, vu.SerializeAsString()));
  EXPECT_EQ(updated->AsValueUpdated().timestamp(), 7);
  EXPECT_EQ(updated->AsValueUpdated().value().number_value(), 2.5);
  // Asking for another kind gives an empty message, not a crash.
  EXPECT_EQ(updated->AsStruct().fields_size(), 0);
  EXPECT_EQ(NewEvent(Core(::event::ActionCanceledType, ae.SerializeAsString()))
                ->AsActionExecuted()
                .status(),
            api::CANCELED);
}

TEST(NewEvent, RefusesEveryTypeButThingEvents) {
  // The list leaves out 1 to 11 and 21. The payload is empty in every round, so the refusal comes
  // from the type alone, and 99 shows that an unnamed type is refused as well.
  for (int type : {0, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 99}) {
    auto e = NewEvent(Core(static_cast<EventType>(type)));
    ASSERT_FALSE(e) << type;
    EXPECT_TRUE(e.error().Is(kErrUnsupportedEventType));
  }
  EXPECT_EQ(NewEvent(Core(::event::AgentConnectedType)).error().Text(),
            "unsupported event typ AgentConnectedType");
  EXPECT_EQ(NewEvent(Core(::event::UnknownType)).error().Text(),
            "unsupported event typ UnknownType");
  // The error text uses the same naming as EventTypeName, so an unnamed type shows up as its
  // number.
  EXPECT_EQ(NewEvent(Core(static_cast<EventType>(99))).error().Text(), "unsupported event typ 99");
}

TEST(NewEvent, FailsOnPayloadThatDoesNotDecode) {
  // A length-delimited field whose length runs past the end.
  auto e = NewEvent(Core(::event::PropertyUpdatedType, std::string("\x12\x05\x11", 3)));
  // 0x12 opens field 2 with a length, 0x05 promises five bytes, but only 0x11 follows. The length
  // 3 is passed explicitly, so the string holds exactly these bytes.
  EXPECT_FALSE(e);
}

TEST(NewEvent, TakesThePayloadPublishedWithTheCoreEvent) {
  auto update = [](double v) {
    api::ValueUpdated u;
    u.mutable_value()->set_number_value(v);
    return u;
  };
  // The bytes say 1 and the published payload 2: receivers read 2, decoding nothing.
  auto core = std::make_unique<CoreEvent>();
  core->set_type(::event::PropertyUpdatedType);
  // Bytes and published payload differ on purpose: the number read later tells which of the two
  // was used.
  core->set_event(update(1).SerializeAsString());
  auto published = WithDecodedPayload(std::move(core), Payload(update(2)));
  ASSERT_NE(PublishedPayload(published), nullptr);
  auto e = NewEvent(published);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->AsValueUpdated().value().number_value(), 2);
  // A receiver that changes its bus event changes its own copy.
  std::get<api::ValueUpdated>(e->MutablePayload()).mutable_value()->set_number_value(5);
  EXPECT_EQ(e->AsValueUpdated().value().number_value(), 5);
  EXPECT_EQ(std::get<api::ValueUpdated>(*PublishedPayload(published)).value().number_value(), 2);
  // ValueUpdateOf takes scratch as room for a decoded message. For a published payload it must
  // point elsewhere, which the last check of this block confirms.
  api::ValueUpdated scratch;
  auto value = ValueUpdateOf(published, scratch);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)->value().number_value(), 2);
  EXPECT_NE(*value, &scratch);

  // Any other core event is decoded from its bytes, and one that does not decode fails.
  auto plain = Core(::event::PropertyUpdatedType, update(3).SerializeAsString());
  EXPECT_EQ(PublishedPayload(plain), nullptr);
  value = ValueUpdateOf(plain, scratch);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)->value().number_value(), 3);
  EXPECT_FALSE(
      ValueUpdateOf(Core(::event::PropertyUpdatedType, std::string("\x12\x05\x11", 3)), scratch));
}

TEST(Event, ReadsThroughAndWritesThroughTheCoreEvent) {
  // The test keeps its own pointer to the mutable core event, so it can see what is written
  // through the event.
  auto core = std::make_shared<CoreEvent>();
  core->mutable_id()->set_thingid(4);
  core->mutable_id()->set_name("temp");
  core->set_version(9);
  Event mutable_event(core, Payload());
  mutable_event.MutableCore()->set_command_id("c1");
  EXPECT_EQ(core->command_id(), "c1");
  EXPECT_EQ(mutable_event.ThingId(), 4u);
  EXPECT_EQ(mutable_event.Name(), "temp");
  EXPECT_EQ(mutable_event.Version(), 9u);

  // Built from a pointer to const, the event offers no mutable core event. Core() still refers to
  // the same object, so nothing was copied.
  Event shared{std::shared_ptr<const CoreEvent>(core), Payload()};
  EXPECT_EQ(shared.MutableCore(), nullptr);
  EXPECT_EQ(&shared.Core(), core.get());

  // Encoding the decoded payload back gives the bytes receivers decode.
  google::protobuf::Value v;
  v.set_string_value("on");
  Event write(std::make_shared<CoreEvent>(), Payload(v));
  // The type must be set before NewEvent runs, because it decides how the encoded bytes are
  // decoded.
  write.MutableCore()->set_type(::event::PropertyWriteAttemptType);
  ASSERT_TRUE(EncodePayload(write.GetPayload(), *write.MutableCore()));
  auto back = NewEvent(write.CorePtr());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AsValue().string_value(), "on");
}

TEST(Topics, MapsAndPatterns) {
  // Ten types but nine topics, as both controller events go out as an update.
  EXPECT_EQ(AgentTopicEvent().size(), 10u);
  EXPECT_EQ(AgentTopicEvent().at(::event::AgentControllerAssignedType), "agency.Updated");
  EXPECT_EQ(AgentTopicEvent().at(::event::AgentControllerUnassignedType), "agency.Updated");
  for (auto type : {::event::AgentConnectedType, ::event::AgentDisconnectedType,
                    ::event::ThingCreatedType, ::event::ThingEventType}) {
    EXPECT_FALSE(AgentTopicEvent().contains(type)) << type;
  }
  EXPECT_EQ(GatewayTopicEvent().size(), 4u);
  EXPECT_FALSE(GatewayTopicEvent().contains(::event::AgentCreatedType));
  EXPECT_EQ(GatewayTopicEvent().at(::event::AgentDisconnectedType), "gateway.Disconnected");

  auto agency = bus::Pattern::Compile(kAgencyTopicsPattern);
  auto gateway = bus::Pattern::Compile(kGatewayTopicsPattern);
  ASSERT_TRUE(agency && gateway);
  // Each agency topic must match its own source's pattern and not the gateway's, so that a
  // subscriber to one source does not receive the other's events.
  for (const auto& [type, topic] : AgentTopicEvent()) {
    EXPECT_TRUE((*agency)->Matches(topic)) << topic;
    EXPECT_FALSE((*gateway)->Matches(topic)) << topic;
  }
  EXPECT_TRUE((*gateway)->Matches(kGatewayAgentConnectedTopic));
  EXPECT_TRUE((*gateway)->Matches(kGatewayAgentDisconnectedTopic));
}

}  // namespace
}  // namespace veyra::event
