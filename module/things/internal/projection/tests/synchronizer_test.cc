/*
 * Checks how a Synchronizer joins a command sent through a CmdProxy with the event that ends it.
 * `Send` registers the request before the commander runs, and `Receive` is handed events together
 * with the thing they left behind; the two meet by command id. The tests let the event arrive from
 * inside the commander and from another thread, let the commander refuse, fail or stay without an
 * outcome, and cover the command types that do not wait. The helpers all use thing id 7, so
 * commands, events and the sample thing belong together.
 */
#include "module/things/internal/projection/synchronizer.h"

#include <google/rpc/code.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/model/wot/tests/events.h"
#include "module/things/internal/projection/errors.h"
#include "platform/testing/wait.h"

namespace veyra::module::things::projection {
namespace {

namespace wot = model::wot;
using wot::testing::Requested;

// Wraps a fixed duration as the function that CmdProxy and Synchronizer ask for their limit.
TimeoutFunc Limit(Duration d) {
  return [d] { return d; };
}

::cmd::Response Reply(int status, uint64_t id = 7, std::string name = "", std::string msg = "") {
  ::cmd::Response r;
  // The status comes as a plain int so that callers can pass 0 for OK as well as the named codes.
  r.set_status(static_cast<google::rpc::Code>(status));
  r.mutable_id()->set_thingid(id);
  r.mutable_id()->set_name(std::move(name));
  r.set_msg(std::move(msg));
  return r;
}

::cmd::Command Command(::cmd::CommandType type, std::string name = "") {
  ::cmd::Command c;
  c.set_type(type);
  c.mutable_id()->set_thingid(7);
  c.mutable_id()->set_name(std::move(name));
  return c;
}

// Builds the event that ends a command; with `last` false it is one that must leave the request
// waiting. `command_id` has to be the id the commander was given, as `Receive` matches on it.
event::Event Last(const std::string& command_id, ::event::EventType type, std::string name = "",
                  event::Payload payload = {}, bool last = true) {
  auto core = std::make_shared<::event::Event>();
  core->set_type(type);
  core->mutable_id()->set_thingid(7);
  core->mutable_id()->set_name(std::move(name));
  core->set_command_id(command_id);
  core->set_last_event(last);
  return event::Event(std::shared_ptr<const ::event::Event>(core), std::move(payload));
}

// The `connect` queue holds `old` before `new`, so a lookup by item id can be told apart from
// simply taking the latest item.
wot::Thing Lamp() {
  wot::Thing t = wot::NewThing(7);
  t.Name = "lamp";
  t.Type = {"virtual.virtual"};
  wot::Property level(7, {.Name = "level", .Type = wot::DataType::kFloat64});
  t.Properties.emplace("level", level);
  wot::Action connect = wot::NewAction("connect", "", "");
  for (const char* id : {"old", "new"}) {
    wot::ActionItem item;
    item.Id = id;
    item.ThingId = 7;
    item.Name = "connect";
    item.Status = "pending";
    connect.Queue.push_back(item);
  }
  t.Actions.emplace("connect", connect);
  return t;
}

// A commander so quick that the command's last event is applied before its reply comes back:
// the synchroniser must already be waiting for it.
TEST(Synchronizer, OutcomeBeforeReply) {
  // The commander needs the synchroniser that is being built around it, so it goes through this
  // pointer, which is set before `Send` is called.
  Synchronizer* self = nullptr;
  wot::Thing lamp = Lamp();
  // The event's type and name pick the document. A configuration change without a name gives the
  // thing (`links`), and with `level` the property (`readOnly`). A property, action or item that
  // the thing does not have, such as `gone`, `unknown` or `nope`, still ends the wait, with null.
  struct Case {
    ::cmd::CommandType type;
    ::event::EventType event_type;
    std::string name;
    event::Payload payload;
    std::string want;  // a member that only the expected document has, or "null"
  } cases[] = {
      {::cmd::CreateThingType, ::event::ThingCreatedType, "", {}, "links"},
      {::cmd::CloneThingType, ::event::ThingCreatedType, "", {}, "links"},
      {::cmd::ChangeConfigPropertiesType, ::event::ConfigPropertiesUpdatedType, "", {}, "links"},
      {::cmd::ChangeConfigPropertiesType,
       ::event::ConfigPropertiesUpdatedType,
       "level",
       {},
       "readOnly"},
      {::cmd::CreatePropertyType, ::event::PropertyCreatedType, "level", {}, "readOnly"},
      {::cmd::CreatePropertyType, ::event::PropertyCreatedType, "gone", {}, "null"},
      {::cmd::ScheduleActionType, ::event::ActionScheduledType, "connect", Requested("old", 1),
       "timeRequested"},
      {::cmd::ScheduleActionType, ::event::ActionScheduledType, "connect", Requested("nope", 1),
       "null"},
      {::cmd::ScheduleActionType, ::event::ActionScheduledType, "unknown", Requested("old", 1),
       "null"},
  };
  for (const auto& c : cases) {
    std::string sent_id;
    Synchronizer sync(
        CmdProxy(
            [&](const Context&, const ::cmd::Command& cmd) -> Result<::cmd::Response> {
              sent_id = cmd.command_id();
              // The request is already registered while the commander runs. If it were entered
              // only after the reply, the event received below would be lost and `Send` would wait
              // for its full limit.
              EXPECT_EQ(self->Waiting(), 1u);
              // Another command's and a non-last event pass without effect.
              self->Receive(Last("other", c.event_type, c.name, c.payload), lamp);
              // The id is right but the event is not the command's last, so the request has to
              // stay.
              self->Receive(Last(sent_id, c.event_type, c.name, c.payload, false), lamp);
              // This one settles the request. Its outcome must be kept until the reply has come
              // back, since `Send` is still inside the commander.
              self->Receive(Last(sent_id, c.event_type, c.name, c.payload), lamp);
              return Reply(0, 7, c.name);
            },
            Limit(std::chrono::minutes(1))),
        Limit(std::chrono::minutes(1)));
    // Each case has its own synchroniser, so the pointer is set anew every time and never refers
    // to the one destroyed at the end of the previous case.
    self = &sync;
    auto got = sync.Send(Command(c.type, c.name));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(sent_id.size(), 36u);
    if (c.want == "null") {
      EXPECT_TRUE(got->is_null()) << c.type << " " << c.name;
    } else {
      EXPECT_TRUE(got->contains(c.want)) << c.type << " " << c.name << " " << got->dump();
    }
    // The event names item `old`, so the answer must be that item although `new` stands behind it
    // in the queue.
    if (c.type == ::cmd::ScheduleActionType && c.want != "null") {
      EXPECT_EQ((*got)["id"], "old");
    }
    EXPECT_EQ(sync.Waiting(), 0u);
  }
}

TEST(Synchronizer, OutcomeAfterReplyFromAnotherThread) {
  // The thread is owned outside the commander because it may go on running after the commander has
  // returned its reply.
  std::unique_ptr<std::thread> applier;
  Synchronizer* self = nullptr;
  wot::Thing lamp = Lamp();
  Synchronizer sync(CmdProxy(
                        [&](const Context&, const ::cmd::Command& cmd) -> Result<::cmd::Response> {
                          // The id is copied, and captured by value below, because `cmd` is only
                          // borrowed for the duration of this call.
                          std::string id = cmd.command_id();
                          applier = std::make_unique<std::thread>([&, id] {
                            // The event comes once the request waits.
                            veyra::testing::WaitUntil([&] { return self->Waiting() > 0; });
                            self->Receive(Last(id, ::event::PropertyCreatedType, "level"), lamp);
                          });
                          return Reply(0, 7, "level");
                        },
                        Limit(std::chrono::minutes(1))),
                    Limit(std::chrono::minutes(1)));
  self = &sync;
  // The command has no name, so `level` in the answer's `href` cannot have come from it.
  auto got = sync.Send(Command(::cmd::CreatePropertyType));
  // Joined before any assertion: a failing ASSERT leaves the test at once, and destroying a thread
  // that was not joined ends the whole program. The thread also refers to locals of this test.
  applier->join();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["href"], "/things/7/properties/level");
  EXPECT_EQ(sync.Waiting(), 0u);
}

TEST(Synchronizer, RefusalsAndTimeOutRemoveTheEntry) {
  // `text` is both the message put in the reply and the error text expected from `Send`, so a
  // refusal has to keep the commander's own words. In the last row the reply is OK, and the same
  // text must come from the synchroniser when its limit runs out.
  struct Case {
    int status;
    const Error* want;
    std::string text;
  } cases[] = {
      {google::rpc::INVALID_ARGUMENT, &kErrCommandInvalid, "bad definition"},
      {google::rpc::NOT_FOUND, &kErrCommandNotFound, "not found"},
      {google::rpc::ALREADY_EXISTS, &kErrCommandConflict, "exists"},
      {google::rpc::RESOURCE_EXHAUSTED, &kErrCommandBusy, "queue is full. try again later"},
      {google::rpc::DEADLINE_EXCEEDED, &kErrCommandFailed, "took to long"},
      {google::rpc::INTERNAL, &kErrCommandFailed, "boom"},
      {google::rpc::OK, &kErrCommandFailed, "took to long"},  // no event ever comes
  };
  for (const auto& c : cases) {
    // One type that waits for an event and one that does not, since a refusal must map to the same
    // error for both.
    for (auto type : {::cmd::CreateThingType, ::cmd::WritePropertyType}) {
      // A write that is answered OK succeeds at once, so it has no place among the failures.
      if (c.status == google::rpc::OK && type == ::cmd::WritePropertyType) continue;
      Synchronizer sync(CmdProxy(
                            [&](const Context&, const ::cmd::Command&) -> Result<::cmd::Response> {
                              return Reply(c.status, 7, "", c.text);
                            },
                            Limit(std::chrono::milliseconds(20))),
                        Limit(std::chrono::milliseconds(20)));
      // The refusals return as soon as the reply is in; only the OK row uses up the 20
      // milliseconds.
      auto got = sync.Send(Command(type));
      ASSERT_FALSE(got) << c.status;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.status << " " << got.error().Text();
      EXPECT_EQ(got.error().Text(), c.text);
      EXPECT_EQ(sync.Waiting(), 0u);
    }
  }

  // Here no reply exists at all. The commander's own error must reach the caller unchanged, and
  // the entry made before sending must be removed just as after a refusal.
  Synchronizer broken(CmdProxy(
                          [](const Context&, const ::cmd::Command&) -> Result<::cmd::Response> {
                            return tl::unexpected(cmdclient::kErrUnavailable);
                          },
                          Limit(std::chrono::seconds(1))),
                      Limit(std::chrono::seconds(1)));
  auto got = broken.Send(Command(::cmd::CreateThingType));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(cmdclient::kErrUnavailable));
  EXPECT_EQ(broken.Waiting(), 0u);
}

// Deletions, writes and cancellations answer with the reply at once, without a command id.
TEST(Synchronizer, ImmediateTypes) {
  for (auto type : {::cmd::DeleteThingType, ::cmd::DeletePropertyType, ::cmd::WritePropertyType,
                    ::cmd::CancelActionType}) {
    // Starting from a value that is not empty shows that the commander really ran and was given an
    // empty id.
    std::string sent_id = "unset";
    Synchronizer sync(
        CmdProxy(
            [&](const Context& ctx, const ::cmd::Command& cmd) -> Result<::cmd::Response> {
              sent_id = cmd.command_id();
              // The context handed to the commander must not be finished before the call has
              // begun.
              EXPECT_FALSE(ctx.Done());
              // The reply speaks of thing 9 while the command was for thing 7, so the answers
              // below prove that the ids are taken from the reply.
              return Reply(0, 9, type == ::cmd::DeleteThingType ? "" : "level");
            },
            Limit(std::chrono::minutes(1))),
        Limit(std::chrono::minutes(1)));
    auto got = sync.Send(Command(type));
    ASSERT_TRUE(got);
    EXPECT_EQ(sent_id, "");
    // `name` appears in the answer only when the reply has one, so deleting a thing gives the id
    // alone.
    if (type == ::cmd::DeleteThingType) {
      EXPECT_EQ(*got, Payload({{"id", "9"}}));
    } else {
      EXPECT_EQ(*got, Payload({{"id", "9"}, {"name", "level"}}));
    }
  }
}

}  // namespace
}  // namespace veyra::module::things::projection
