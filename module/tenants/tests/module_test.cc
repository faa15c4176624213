/*
 * Starts the module on a bare router over a scratch SQLite database and serves requests directly
 * through that router, with no network in between.
 */
#include "module/tenants/module.h"

#include <gtest/gtest.h>

#include "common/database/connector.h"
#include "common/database/testing/scratch.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::module::tenants {
namespace {

TEST(TenantsModule, MountsItsRoutesWithTheAnswersOfTheRoutersBelowApiV4) {
  sql::testing::ScratchDatabase scratch("sqlite");
  auto db = database::testing::Migrated(scratch);
  ASSERT_NE(db, nullptr);
  auto router = std::make_shared<http::Router>();
  // The empty braces leave the authorization default-constructed; Start binds its own copy to the
  // scope.
  Module m({boot::NewLogger().Named("tenants"), router, db, {}, std::make_shared<bus::Bus>()});
  ASSERT_TRUE(m.Start(Context::Background()));
  http::Request get("GET", "/api/v4/tenants");
  http::Response res;
  // The request carries no credentials, so 401 instead of 404 shows that the route is mounted and
  // guarded.
  router->Serve(get, res);
  EXPECT_EQ(res.StatusToSend(), 401);
  // The router's own answers, in the form of every router below /api/v4.
  http::Request put("PUT", "/api/v4/tenants/acme");
  http::Response refused;
  // The path matches a route but the method does not, hence 405 and not 404.
  router->Serve(put, refused);
  EXPECT_EQ(refused.StatusToSend(), 405);
  EXPECT_EQ(refused.Body(), "");
  http::Request unknown("GET", "/api/v4/tenants/acme/users");
  http::Response missing;
  router->Serve(unknown, missing);
  EXPECT_EQ(missing.StatusToSend(), 404);
  EXPECT_EQ(missing.Body(), "{\"error\":\"not found\"}\n");
  m.Stop();
}

}  // namespace
}  // namespace veyra::module::tenants
