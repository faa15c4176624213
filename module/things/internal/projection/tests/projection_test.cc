/*
 * Checks a Projection from its public calls, with the things and, where commands are sent, the
 * commander supplied by the test. Reads are answered from the stored things, while writes become
 * commands that the fixture keeps in `sent_` for later inspection. For a property creation the
 * fixture also passes the resulting event to `Handle` before it replies, so that a waiting call
 * can finish on a single thread. The tests then compare the answer, the recorded commands and what
 * a later read returns, and hold the list sent in parts to the same bytes and errors as the plain
 * one.
 */
#include "module/things/internal/projection/projection.h"

#include <google/rpc/code.pb.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "common/model/wot/tests/events.h"
#include "module/things/internal/projection/errors.h"

namespace veyra::module::things::projection {
namespace {

namespace wot = model::wot;
using wot::testing::J;
using wot::testing::S;

// Each thing has one action, `connect`, with nothing queued, and no property. Tests that read a
// property add it themselves or create it through the projection first.
wot::Thing Thing(uint64_t id, std::string name) {
  wot::Thing t = wot::NewThing(id);
  t.Name = std::move(name);
  t.Type = {"virtual.virtual"};
  t.Actions.emplace("connect", wot::NewAction("connect", "", ""));
  return t;
}

// A key may be given with an empty list of values, which differs from leaving the key out:
// `{"async", {}}` still counts as present.
Params Query(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> q) {
  return Params(Params::Map(q));
}

// A projection over three things whose commander stores each command's event in the projection
// itself, the way the bus would bring it back, before it replies.
class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Projection::New(
        [this](const Context&, const ::cmd::Command& cmd) -> Result<::cmd::Response> {
          {
            // The lock covers only the recording. It is released before `Handle` runs below, so
            // the projection is never entered with `mu_` held.
            std::lock_guard lock(mu_);
            sent_.push_back(cmd);
          }
          ::cmd::Response reply;
          // The reply repeats the command's id, which for a new property lacks the name until the
          // branch below fills it in from the definition.
          reply.set_status(google::rpc::OK);
          *reply.mutable_id() = cmd.id();
          // Only property creation gets an event here. Another command that waits for its outcome
          // would find none and run into the 5 second limit, so tests send those with `async`.
          if (cmd.type() == ::cmd::CreatePropertyType) {
            google::protobuf::Struct definition;
            // The command's bytes are a serialized Struct, the definition as the caller gave it.
            // It must have a `name`, because `at` does not tolerate a missing key.
            definition.ParseFromString(cmd.command());
            auto name = definition.fields().at("name").string_value();
            reply.mutable_id()->set_name(name);
            auto core = std::make_shared<::event::Event>();
            core->set_type(::event::PropertyCreatedType);
            core->mutable_id()->set_thingid(cmd.id().thingid());
            core->mutable_id()->set_name(name);
            core->set_event(cmd.command());
            // The command id ties the event to the request that waits for it, and the last-event
            // mark says that the outcome is final. Without either the waiting call would not be
            // released.
            core->set_command_id(cmd.command_id());
            core->set_last_event(true);
            // `projection_` is filled only after `New` has returned, which is early enough because
            // the commander first runs when a test sends a command.
            projection_->Handle(core);
          }
          return reply;
        },
        {model::WithThings({Thing(3, "c"), Thing(1, "a"), Thing(2, "b")})}, nullptr,
        boot::NewLogger().Named("things"), [] { return Duration(std::chrono::seconds(5)); });
    ASSERT_TRUE(p) << p.error().Text();
    projection_ = std::move(*p);
  }

  // Returns a copy made under the lock, in the order the commands were sent, so a test can index
  // it without holding `mu_`.
  std::vector<::cmd::Command> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::unique_ptr<Projection> projection_;
  std::mutex mu_;
  std::vector<::cmd::Command> sent_;
};

TEST_F(ProjectionTest, ThingsSelection) {
  // Takes the id as a string or as a number, so the check is about which things come back and in
  // what order. The result must be a success, since it is dereferenced unchecked.
  auto ids = [](const Result<Payload>& r) {
    std::vector<std::string> out;
    for (const auto& t : *r)
      out.push_back(t["id"].is_string() ? t["id"].get<std::string>()
                                        : std::to_string(t["id"].get<int>()));
    return out;
  };
  // Without ids the answer is an empty list, not every thing. The router depends on this when a
  // grant names no resources.
  EXPECT_EQ(*projection_->Things(Query({})), Payload::array());
  EXPECT_EQ(*projection_->Things(Query({{"ids", {}}})), Payload::array());
  // The answer is sorted by id and free of repeats: 3, 1, 3 gives 1, 3, although the fixture
  // stored thing 3 first.
  EXPECT_EQ(ids(projection_->Things(Query({{"ids", {"3", "1", "3"}}}))),
            (std::vector<std::string>{"1", "3"}));
  // "small" counts by its presence, whatever its value.
  auto small = projection_->Things(Query({{"ids", {"2"}}, {"small", {"false"}}}));
  EXPECT_EQ((*small)[0]["id"], "2");
  // One bad id refuses the whole request, even beside a good one. A well-formed id of an unknown
  // thing, such as 9, is a different error.
  EXPECT_TRUE(projection_->Things(Query({{"ids", {"1", "x"}}})).error().Is(kErrInvalidId));
  EXPECT_TRUE(projection_->Things(Query({{"ids", {"-1"}}})).error().Is(kErrInvalidId));
  EXPECT_TRUE(projection_->Things(Query({{"ids", {"1", "9"}}})).error().Is(wot::kErrNotFound));
}

// The list as it is sent, part by part, is the encoded `Things` document byte for byte, and
// fails before any part where `Things` fails.
TEST(ThingListTest, PartsMakeTheEncodedList) {
  std::vector<wot::Thing> things;
  std::vector<std::string> all;
  // Things are stored from 40 down to 1, so ascending output cannot be mere storage order. The
  // unsigned counter ends the loop at 0; a test for `>= 0` would never end.
  for (uint64_t id = 40; id >= 1; --id) {
    wot::Thing t = Thing(id, "t" + std::to_string(id));
    // The title holds characters that an encoder might escape, so a difference between the two
    // ways of encoding would show up in the bytes.
    t.Title = "<" + std::to_string(id) + "> & co";
    wot::Property p(id, {.Name = "level", .Type = wot::DataType::kFloat64});
    p.Value.Set(J("1.5"));
    t.Properties.emplace("level", p);
    things.push_back(std::move(t));
    all.push_back(std::to_string(id));
  }
  // No commander is needed, since this test only reads and applies an event directly to the
  // repository.
  auto p = Projection::New(nullptr, {model::WithThings(things)}, nullptr, boot::NewLogger(),
                           [] { return Duration(std::chrono::seconds(5)); });
  ASSERT_TRUE(p);
  Projection& projection = **p;
  // Takes the list by value, so the caller's list is not advanced. `Next` appends to `out` and
  // tells whether more follows; the call that returns false is counted too, which is why an empty
  // list makes 1 part. A failed `Next` ends the loop.
  auto joined = [](ThingList list, size_t* parts) {
    std::string out;
    *parts = 0;
    for (bool more = true; more; ++*parts) {
      auto next = list.Next(out);
      EXPECT_TRUE(next);
      more = next && *next;
    }
    return out;
  };
  std::vector<std::string> mixed = {"7", "3", "7", "1"};
  struct Case {
    const char* name;
    Params query;
    size_t parts;
  } cases[] = {
      {"no ids", Query({}), 1},
      {"unsorted with a repeat", Query({{"ids", mixed}}), 1},
      {"every thing, full", Query({{"ids", all}}), 3},
      {"every thing, small", Query({{"ids", all}, {"small", {""}}}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = projection.ListThings(c.query);
    ASSERT_TRUE(list);
    size_t parts = 0;
    EXPECT_EQ(joined(*list, &parts), data::Encode(*projection.Things(c.query)));
    EXPECT_EQ(parts, c.parts);
  }
  // An unparsable id, a negative one and an unknown one (99 of 40) must fail when the list is
  // made, while a caller can still choose an error status.
  for (const auto& ids : std::vector<std::vector<std::string>>{{"1", "x"}, {"-1"}, {"1", "99"}}) {
    auto list = projection.ListThings(Query({{"ids", ids}}));
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().SameAs(projection.Things(Query({{"ids", ids}})).error()));
  }

  // A thing removed once the list is made is left out.
  auto list = projection.ListThings(Query({{"ids", {"2", "1", "3"}}}));
  ASSERT_TRUE(list);
  // Thing 2 lies between 1 and 3 in the sorted list, so a separator wrongly left behind for it
  // would break the comparison.
  ASSERT_TRUE(
      projection.Repository().ApplyEvent(wot::testing::Ev({.type = ::event::ThingDeletedType,
                                                           .name = "",
                                                           .version = 0,
                                                           .thing_id = 2,
                                                           .received = {}})));
  size_t parts = 0;
  EXPECT_EQ(joined(*list, &parts), data::Encode(*projection.Things(Query({{"ids", {"1", "3"}}}))));
}

TEST_F(ProjectionTest, ReadsOfMissingMembers) {
  EXPECT_TRUE(projection_->Thing({}, 9).error().Is(wot::kErrNotFound));
  EXPECT_TRUE(projection_->PropertyValue({}, 1, "none").error().Is(wot::kErrNotFound));
  EXPECT_TRUE(projection_->ActionQueue({}, 1, "none", 1).error().Is(wot::kErrNotFound));
  // The action exists here but the item does not, which is still reported as not found.
  EXPECT_TRUE(projection_->ActionRequest({}, 1, "connect", "i").error().Is(wot::kErrNotFound));
  EXPECT_TRUE(projection_->EventQueue({}, 1, "none", 10).error().Is(wot::kErrNotFound));
  // An action without items has a null newest item and an empty history.
  EXPECT_EQ(*projection_->ActionsMap({}, 1), Payload({{"connect", nullptr}}));
  // A limit of 1 returns the newest item itself, or null, while a limit of 10 returns an object
  // with `items` and `amount`. The router's queue and history routes use these two forms.
  EXPECT_TRUE(projection_->ActionQueue({}, 1, "connect", 1)->is_null());
  EXPECT_EQ(*projection_->ActionQueue({}, 1, "connect", 10),
            Payload({{"items", Payload::array()}, {"amount", 0}}));
}

TEST_F(ProjectionTest, RefusedBodiesSendNothing) {
  struct Case {
    const char* body;
    const Error* want;
  } writes[] = {
      {"{}", &kErrMissingValue},
      {R"({"level":1,"other":2})", &kErrMissingValue},
      {R"({"Level":23})", &kErrWrongPropName},
  };
  // The body must have exactly one member, named as the property is: none or two count as a
  // missing value, and `Level` does not match `level` because case matters.
  for (const auto& c : writes) {
    EXPECT_TRUE(projection_->WriteIntent({}, 1, "level", S(c.body)).error().Is(*c.want)) << c.body;
  }
  // With an empty action name the body alone chooses the action, so it must name exactly one. Two
  // and none give the same error.
  ActionSchedule two{{"connect", std::nullopt}, {"disconnect", std::nullopt}};
  EXPECT_TRUE(projection_->ScheduleAction({}, 1, "", two).error().Is(kErrMultipleActions));
  EXPECT_TRUE(projection_->ScheduleAction({}, 1, "", {}).error().Is(kErrMultipleActions));
  ActionSchedule other{{"disconnect", std::nullopt}};
  EXPECT_TRUE(projection_->ScheduleAction({}, 1, "connect", other).error().Is(kErrWrongAction));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ProjectionTest, CommandsCarrySenderAndOnlyCreationTheTenant) {
  Params async = Query({{"async", {""}}});
  ASSERT_TRUE(projection_->CreateThing(async, S(R"({"name":"d"})"), 4));
  ASSERT_TRUE(projection_->WriteIntent({}, 1, "level", S(R"({"level":23})")));
  // An absent input and a JSON null must both become an empty command, checked on `sent[2]` and
  // `sent[3]` below.
  ASSERT_TRUE(projection_->ScheduleAction(async, 1, "", {{"connect", std::nullopt}}));
  ASSERT_TRUE(projection_->ScheduleAction(async, 1, "", {{"connect", J("null")}}));
  ASSERT_TRUE(projection_->ScheduleAction(async, 1, "connect", {{"connect", J("[1]")}}));
  ASSERT_TRUE(projection_->ActionCancel({}, 1, "connect", "item-1"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.metadata().senderid(), "things");
    EXPECT_EQ(c.metadata().userid(), "");
    EXPECT_GT(c.metadata().timestamp(), 0);
    EXPECT_EQ(c.command_id(), "");  // async, or a type that never waits
  }
  EXPECT_EQ(sent[0].type(), ::cmd::CreateThingType);
  EXPECT_EQ(sent[0].metadata().tenantid(), 4u);
  // The thing does not exist yet, so the command has no thing id to carry.
  EXPECT_EQ(sent[0].id().thingid(), 0u);
  EXPECT_EQ(sent[1].metadata().tenantid(), 0u);
  google::protobuf::Value v;
  // The command holds the bare value 23, not the object `{"level":23}` that the caller sent; the
  // property's name is not part of it.
  ASSERT_TRUE(v.ParseFromString(sent[1].command()));
  EXPECT_EQ(v.number_value(), 23);
  EXPECT_EQ(sent[2].command(), "");
  EXPECT_EQ(sent[3].command(), "");
  EXPECT_EQ(sent[4].id().name(), "connect");
  // A cancellation carries the item's id as a serialized string Value. Parsing clears `v` first,
  // so nothing of the earlier number remains.
  ASSERT_TRUE(v.ParseFromString(sent[5].command()));
  EXPECT_EQ(v.string_value(), "item-1");
}

// The whole way of a waiting write: command, event applied by the repository, hook, answer.
TEST_F(ProjectionTest, CreatedPropertyAnswersWithTheStoredDocument) {
  // The answer has an `href` that the request lacks, which shows that it comes from the stored
  // property and not from the body.
  auto got = projection_->CreateProperty({}, 2, S(R"({"name":"level","type":"float64"})"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["type"], "float64");
  EXPECT_EQ((*got)["href"], "/things/2/properties/level");
  EXPECT_EQ(Sent().at(0).command_id().size(), 36u);
  // The entry for the waiting request must be gone once it is answered, or entries would pile up
  // with each write.
  EXPECT_EQ(projection_->Sync().Waiting(), 0u);
  // A property just created has no value yet, shown as null with a measure time of 0.
  EXPECT_EQ(*projection_->PropertyValue({}, 2, "level"),
            Payload({{"level", nullptr}, {"measure_time", 0}}));
  EXPECT_EQ(*projection_->PropertyValues({}, 2), Payload({{"level", nullptr}}));

  // With `async` the caller gets only the ids from the reply, without the stored document, even
  // though the fixture has already applied the event.
  auto async = projection_->CreateProperty(Query({{"async", {}}}), 3,
                                           S(R"({"name":"level","type":"float64"})"));
  EXPECT_EQ(*async, Payload({{"id", "3"}, {"name", "level"}}));
}

TEST_F(ProjectionTest, RefusedEventIsLoggedAndDropped) {
  // The capture must exist before `Handle` is called. `Handle` gives its caller no error to check,
  // so the log line is what shows the refusal.
  boot::testing::LogCapture log;
  auto core = std::make_shared<::event::Event>();
  core->set_type(::event::PropertyDeletedType);
  // Thing 42 is not among the stored things, so the event cannot be applied, and it must not bring
  // such a thing into being either.
  core->mutable_id()->set_thingid(42);
  projection_->Handle(core);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot apply event"), std::string::npos);
  EXPECT_TRUE(projection_->Thing({}, 42).error().Is(wot::kErrNotFound));
}

}  // namespace
}  // namespace veyra::module::things::projection
