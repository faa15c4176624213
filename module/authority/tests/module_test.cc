#include "module/authority/module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/database/connector.h"
#include "platform/http/router.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::authority {
namespace {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<sql::testing::ScratchDatabase>("sqlite");
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    boot::SQL settings;
    settings.Dialect = "sqlite3";
    settings.Path = scratch_->options().path;
    settings.Timeout.Transaction = std::chrono::seconds(30);
    auto c = database::Initialize(settings, false, boot::NewLogger());
    ASSERT_TRUE(c) << c.error().Text();
    db_ = *c;
    auto st = db_->Migrate(Context::Background());
    ASSERT_TRUE(st) << st.error().Text();
  }

  void Exec(const std::string& stmt) {
    auto st = db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.Exec(stmt);
      if (!r) return Fail(r.error());
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
  }

  Module::Deps Deps() {
    return {boot::NewLogger().Named("authority"), db_, grpc_, router_, std::nullopt, {}, {}};
  }

  int Login() {
    http::Request req("POST", "/api/v4/auth/login",
                      R"({"email":"nobody@example.com","password":"secret123"})");
    http::Response res;
    router_->Serve(req, res);
    return res.StatusToSend();
  }

  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<grpc::GrpcServer> grpc_ = std::make_shared<grpc::GrpcServer>();
  std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
};

TEST_F(ModuleTest, ServesRoutesAndServiceOnceStarted) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Module m(Deps());
  auto st = m.Start(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(grpc_->ServiceCount(), 1u);
  EXPECT_EQ(Login(), 401);
  cancel();
  m.Stop();
  m.Stop();
}

TEST_F(ModuleTest, RefusesToStartWithoutSecret) {
  Exec("UPDATE apps SET secret = ''");
  Module empty(Deps());
  auto st = empty.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no token secret found");
  EXPECT_EQ(grpc_->ServiceCount(), 0u);
  EXPECT_EQ(Login(), 404);

  Exec("DELETE FROM apps");
  Module missing(Deps());
  st = missing.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "record not found");
}

}  // namespace
}  // namespace veyra::module::authority
