/*
 * Runs the module against a real bus, gRPC server and SQLite connector, checking what Start leaves
 * behind when it succeeds and when the database cannot be read. The commander is null in both
 * tests, which works because Start only stores it for later commands and no agent sends one.
 */
#include "module/gateway/module.h"

#include <gtest/gtest.h>

#include "common/bus/event_bus.h"
#include "common/database/testing/scratch.h"
#include "common/event/topics.h"
#include "platform/grpc/server.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::gateway {
namespace {

TEST(GatewayModule, StartRegistersTheServiceAndStopEndsTheSubscriptions) {
  sql::testing::ScratchDatabase scratch("sqlite");
  auto db = database::testing::Migrated(scratch);
  ASSERT_TRUE(db);
  auto bus = std::make_shared<bus::Bus>();
  auto grpc = std::make_shared<grpc::GrpcServer>();
  Module m({.logger = boot::NewLogger(),
            .bus = bus,
            .database = db,
            .grpc_server = grpc,
            .commando = nullptr});
  ASSERT_TRUE(m.Start(Context::Background()));
  EXPECT_EQ(grpc->ServiceCount(), 1u);
  m.Stop();
  // A second Stop must be harmless, since the destructor calls it once more.
  m.Stop();
  // Nothing listens any more: publishing does not wait for the gateway.
  auto e = std::make_shared<::event::Event>();
  e->set_type(::event::AgentDeletedType);
  EXPECT_TRUE(bus->PublishToTopic(event::kAgentDeletedTopic, e));
}

TEST(GatewayModule, StartFailsWithoutDatabaseAndRegistersNothing) {
  boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = "/nonexistent/never-opened.db";
  auto db = database::Initialize(settings, false, boot::NewLogger());
  // Initialize succeeds although the file cannot be opened; the failure shows only when Start
  // reads from the database.
  ASSERT_TRUE(db);
  auto grpc = std::make_shared<grpc::GrpcServer>();
  Module m({.logger = boot::NewLogger(),
            .bus = std::make_shared<bus::Bus>(),
            .database = *db,
            .grpc_server = grpc,
            .commando = nullptr});
  EXPECT_FALSE(m.Start(Context::Background()));
  EXPECT_EQ(grpc->ServiceCount(), 0u);
}

}  // namespace
}  // namespace veyra::module::gateway
