/*
 * Starts the whole module over a migrated SQLite scratch database and sends requests through the
 * external router. The fixture owns the database and the router, and each test builds its own
 * Module from them. The answers tell whether the module's routes or the bare router replied: the
 * module's 404 is a JSON error, the router's own is plain text.
 */
#include "module/user/module.h"

#include <gtest/gtest.h>

#include "common/database/connector.h"
#include "common/database/testing/scratch.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::module::user {
namespace {

class UserModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = database::testing::Migrated(scratch_);
    ASSERT_NE(db_, nullptr);
  }

  Module::Deps Deps() { return {boot::NewLogger().Named("user"), router_, std::nullopt, db_, {}}; }

  http::Response Serve(std::string_view method, std::string_view target) {
    http::Request req(method, target);
    http::Response res;
    router_->Serve(req, res);
    return res;
  }

  // Declared before db_, so the connector member is destroyed first and the scratch database after
  // it.
  sql::testing::ScratchDatabase scratch_{"sqlite"};
  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
};

TEST_F(UserModuleTest, MountsTheThreeAdministrationsBelowTheirPrefix) {
  Module m(Deps());
  ASSERT_TRUE(m.Start(Context::Background()));
  // A path below an administration that no route has: its own answer, before any token.
  for (const char* path :
       {"/api/v4/iam/users/bob/nothing", "/api/v4/iam/roles/a/b/c/d", "/api/v4/iam/groups/g/x"}) {
    auto res = Serve("GET", path);
    EXPECT_EQ(res.StatusToSend(), 404) << path;
    EXPECT_EQ(res.Body(), "{\"error\":\"record not found\"}\n") << path;
  }
  // A known route asks for the token first.
  EXPECT_EQ(Serve("GET", "/api/v4/iam/users").StatusToSend(), 401);
  // The path exists but not for POST, and the 405 comes even though the request carries no token.
  EXPECT_EQ(Serve("POST", "/api/v4/iam/roles/admin").StatusToSend(), 405);
  m.Stop();
}

TEST_F(UserModuleTest, StartFailsWithoutTokenSecretAndMountsNothing) {
  // Removes the row itself rather than emptying its secret, so Start fails while reading it and
  // reports "record not found", not "no token secret found".
  ASSERT_TRUE(db_->Simple([](sql::Tx& tx) -> Status {
    auto r = tx.Exec("DELETE FROM apps");
    if (!r) return Fail(r.error());
    return Ok();
  }));
  Module m(Deps());
  auto st = m.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "record not found");
  EXPECT_EQ(Serve("GET", "/api/v4/iam/users/x/y").StatusToSend(), 404);
  // The plain text is the router's own answer; the module's JSON body here would mean that its
  // routes had been mounted.
  EXPECT_EQ(Serve("GET", "/api/v4/iam/users/x/y").Body(), "404 page not found\n");
}

}  // namespace
}  // namespace veyra::module::user
