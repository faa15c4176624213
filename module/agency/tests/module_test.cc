/*
 * Drives a module start whose database was never opened and checks that the failure leaves the
 * router empty.
 */
#include "module/agency/module.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/bus/event_bus.h"
#include "common/database/connector.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::module::agency {
namespace {

TEST(AgencyModule, StartFailsWhenTheStoredAgentsCannotBeReadAndMountsNothing) {
  boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = "/nonexistent/never-opened.db";
  auto db = database::Initialize(settings, false, boot::NewLogger());
  ASSERT_TRUE(db);  // not opened: every transaction fails
  auto router = std::make_shared<http::Router>();
  auto bus = std::make_shared<bus::Bus>();
  Module m({.logger = boot::NewLogger(),
            .bus = bus,
            .auth = authorization::Authorize(),
            .router = router,
            .database = *db,
            .gateway_host = "127.0.0.1"});
  auto s = m.Start(Context::Background());
  ASSERT_FALSE(s);
  // The database's own error must come through Start unchanged.
  EXPECT_EQ(s.error().Text(), "no connection");
  http::Request req("GET", "/api/v4/agents");
  http::Response res;
  router->Serve(req, res);
  // An unmounted path gives 404; a mounted agents router would show that Start went on after the
  // failed load.
  EXPECT_EQ(res.StatusToSend(), 404);
  // Stop must be harmless after a failed Start: no repository was stored, so it returns early, and
  // so does the destructor's call.
  m.Stop();
}

}  // namespace
}  // namespace veyra::module::agency
