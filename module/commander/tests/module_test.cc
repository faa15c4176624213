#include "module/commander/module.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/bus/event_bus.h"
#include "common/database/connector.h"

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
  EXPECT_EQ(grpc->ServiceCount(), 0u);
  m.Stop();
}

}  // namespace
}  // namespace veyra::module::commander
