#include "module/authority/module.h"

#include <gtest/gtest.h>

#include "common/database/models/identity.h"
#include "common/database/models/models.h"
#include "platform/http/router.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/model.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::authority {
namespace {

class ModuleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<sql::testing::ScratchDatabase>(GetParam());
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    auto db = sql::Database::Open(scratch_->options());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::shared_ptr<sql::Database>(std::move(*db));
    auto st = db_->Transaction(Context::Background(), [](sql::Tx& tx) {
      return sql::AutoMigrate(tx, database::models::AllTables(), {});
    });
    ASSERT_TRUE(st) << st.error().Text();
  }

  void StoreSecret(const std::string& secret) {
    auto st = db_->Simple([&](sql::Tx& tx) {
      database::models::App app;
      app.ID = 1;
      app.Secret = secret;
      return sql::Create(tx, app);
    });
    ASSERT_TRUE(st) << st.error().Text();
  }

  Module::Deps Deps() {
    return {boot::NewLogger().Named("authority"),
            db_,
            std::chrono::seconds(30),
            grpc_,
            router_,
            std::nullopt};
  }

  int Login() {
    http::Request req("POST", "/api/v4/auth/login",
                      R"({"email":"nobody@example.com","password":"secret123"})");
    http::Response res;
    router_->Serve(req, res);
    return res.StatusToSend();
  }

  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<grpc::GrpcServer> grpc_ = std::make_shared<grpc::GrpcServer>();
  std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
};

TEST_P(ModuleTest, RefusesToStartWithoutSecret) {
  Module missing(Deps());
  auto st = missing.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "record not found");

  StoreSecret("");
  Module empty(Deps());
  st = empty.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no token secret found");
  EXPECT_EQ(grpc_->ServiceCount(), 0u);
  EXPECT_EQ(Login(), 404);
}

TEST_P(ModuleTest, ServesRoutesAndServiceOnceStarted) {
  StoreSecret(std::string(32, '\x07'));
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

INSTANTIATE_TEST_SUITE_P(Backends, ModuleTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::authority
