/*
 * Checks that a start which cannot read its database returns the error and leaves the gRPC server
 * without services.
 */
#include "module/appservice/module.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"

namespace veyra::module::appservice {
namespace {

TEST(AppServiceModule, StartFailsWhenThePropertiesCannotBeLoadedAndRegistersNothing) {
  boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = "/nonexistent/never-opened.db";
  auto db = database::Initialize(settings, false, boot::NewLogger());
  ASSERT_TRUE(db);  // not opened: every transaction fails
  auto server = std::make_shared<grpc::GrpcServer>();
  Module m({.logger = boot::NewLogger(),
            .grpc_server = server,
            .database = *db,
            .bus = std::make_shared<bus::Bus>(),
            .auth = authorization::Authorize(),
            .commando = nullptr});
  m.Stop();  // before a start: nothing to end
  auto s = m.Start(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no connection");
  // Both error returns of Start come before its first RegisterService call, so the count must
  // still be zero.
  EXPECT_EQ(server->ServiceCount(), 0u);
  // The failed start left no subscription, so this returns early, as does the call in the
  // destructor.
  m.Stop();
}

}  // namespace
}  // namespace veyra::module::appservice
