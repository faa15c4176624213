/*
 * Starts the module once on a database that was never opened and once on a working one, and reads
 * from status codes what was mounted. Requests carry no token, so 401 means that a route exists
 * and its guard answered, while 404 means that no route took the path.
 */
#include "module/alarming/module.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "module/alarming/internal/persistence/testing/fixture.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::module::alarming {
namespace {

// Hands the request straight to the router, so no listener or socket is involved.
int Status(http::Router& router, const char* path) {
  http::Request req("GET", path);
  http::Response res;
  router.Serve(req, res);
  return res.StatusToSend();
}

TEST(AlarmingModule, StartFailsWhenTheAlarmsCannotBeReadAndMountsNothing) {
  boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = "/nonexistent/never-opened.db";
  auto db = database::Initialize(settings, false, boot::NewLogger());
  ASSERT_TRUE(db);  // not opened: every transaction fails
  auto router = std::make_shared<http::Router>();
  Module m({.logger = boot::NewLogger(), .router = router, .database = *db, .auth = {}});
  auto s = m.Start(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no connection");
  EXPECT_EQ(Status(*router, "/api/v4/alarms/live"), 404);
  // Stopping after a failed start must cope with a module that has neither engine nor manager.
  m.Stop();
}

TEST(AlarmingModule, MountsTheFourGroupsBehindTheirGuards) {
  testing::AlarmDb db("sqlite");
  ASSERT_TRUE(db.ok());
  auto router = std::make_shared<http::Router>();
  Module m({.logger = boot::NewLogger(), .router = router, .database = db.db(), .auth = {}});
  ASSERT_TRUE(m.Start(Context::Background()));
  for (const char* path : {"/api/v4/alarms/config", "/api/v4/alarms/history/things/oven",
                           "/api/v4/alarms/live", "/api/v4/alarms/templates/3"}) {
    EXPECT_EQ(Status(*router, path), 401) << path;  // no token
  }
  // The id "3" above reaches the guard and "x" does not, so the path is turned down before
  // authorization is checked.
  EXPECT_EQ(Status(*router, "/api/v4/alarms/templates/x"), 404);
  m.Stop();
  // The second call checks that Stop can be repeated; the destructor adds a third.
  m.Stop();
}

}  // namespace
}  // namespace veyra::module::alarming
