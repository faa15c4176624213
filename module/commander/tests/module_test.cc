/*
 * Runs the whole commander module on SQLite databases, once with a start that fails and once with
 * a thing deleted from outside. The second test sends its commands through a command client, so it
 * needs Start to have offered the in-process commander first. Each test builds its own bus,
 * database and server and shares nothing with the other.
 */
#include "module/commander/module.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/bus/event_bus.h"
#include "common/cmdclient/commando.h"
#include "common/database/connector.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::commander {
namespace {

TEST(CommanderModule, StartFailsWithoutStoredThingsAndRegistersNothing) {
  boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = "/nonexistent/never-opened.db";
  auto db = database::Initialize(settings, false, boot::NewLogger());
  ASSERT_TRUE(db);  // not opened: every transaction fails
  auto grpc = std::make_shared<grpc::GrpcServer>();
  Module m({boot::NewLogger(), std::make_shared<bus::Bus>(), *db, grpc});
  auto s = m.Start(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no connection");
  // Start loads the stored things before it registers the service, so a failed load leaves the
  // server untouched.
  EXPECT_EQ(grpc->ServiceCount(), 0u);
  // Stop has to cope with a module that never got a handler; the destructor then calls it once
  // more.
  m.Stop();
}

// A thing deleted without a command (its tenant was deleted, and the tenants module published
// the deletion) is gone for the commander too: a command on it finds no thing.
TEST(CommanderModule, ThingsDeletedByOthersAreDropped) {
  sql::testing::ScratchDatabase scratch("sqlite");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = scratch.options().path;
  auto db = database::Initialize(settings, false, boot::NewLogger());
  ASSERT_TRUE(db);
  // The tables must exist before Start reads the stored things.
  ASSERT_TRUE((*db)->Migrate(Context::Background()));
  auto bus = std::make_shared<bus::Bus>();
  Module m({boot::NewLogger(), bus, *db, std::make_shared<grpc::GrpcServer>()});
  ASSERT_TRUE(m.Start(Context::Background()));
  auto commando = cmdclient::NewCommando({}, Context::Background(), boot::NewLogger());
  // The body travels as a serialized Struct. The 30 seconds keep a lost answer from hanging the
  // test.
  auto send = [&](::cmd::CommandType type, uint64_t thing, const google::protobuf::Struct& body) {
    ::cmd::Command c;
    c.set_type(type);
    c.mutable_metadata()->set_senderid("things");
    c.mutable_metadata()->set_tenantid(1);
    c.mutable_id()->set_thingid(thing);
    c.set_command(body.SerializeAsString());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto r = commando->SendCommand(ctx, c);
    cancel();
    return r;
  };
  google::protobuf::Struct lamp;
  (*lamp.mutable_fields())["name"].set_string_value("lamp");
  (*lamp.mutable_fields())["@type"].mutable_list_value()->add_values()->set_string_value(
      "virtual.virtual");
  auto created = send(::cmd::CreateThingType, 0, lamp);
  ASSERT_TRUE(created && created->status() == google::rpc::OK);
  // The command went out with thing id 0; the answer brings the id of the new thing.
  const uint64_t id = created->id().thingid();

  auto deleted = std::make_shared<::event::Event>();
  deleted->set_type(::event::ThingDeletedType);
  deleted->mutable_id()->set_thingid(id);
  deleted->mutable_metadata()->set_senderid("tenants");
  // The module's subscription runs inside the publish, so the thing is already dropped when this
  // returns and no wait is needed.
  ASSERT_TRUE(bus->PublishEvent(deleted));
  google::protobuf::Struct level;
  (*level.mutable_fields())["name"].set_string_value("level");
  (*level.mutable_fields())["type"].set_string_value("int32");
  auto after = send(::cmd::CreatePropertyType, id, level);
  // The call itself succeeds: the refusal comes in the answer's status.
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status(), google::rpc::NOT_FOUND);
  m.Stop();
}

}  // namespace
}  // namespace veyra::module::commander
