/*
 * Runs the authority module on a migrated scratch SQLite database, first for its start and stop,
 * then for the answers the authorization middleware gives. The base fixture owns the database,
 * router and gRPC server and hands them to each module it builds, so a test sees the module's
 * effect through these shared objects. The derived fixture adds a tenant, a user, a role and a
 * grant, and sends requests through an authorization client. No gRPC server listens until a test
 * starts one, which is what tells the in-process path from the remote one.
 */
#include "module/authority/module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/authorization/credentials/token.h"
#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/database/models/models.h"
#include "common/database/models/records.h"
#include "platform/base/free_port.h"
#include "platform/http/router.h"
#include "platform/sql/model.h"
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
    // No test inserts an app row, yet Start succeeds, so the row with its secret has to be there
    // once this setup is done.
    auto st = db_->Migrate(Context::Background());
    ASSERT_TRUE(st) << st.error().Text();
  }

  void Exec(const std::string& stmt) {
    auto st = db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.Exec(stmt);
      if (!r) return Fail(r.error());
      return Ok();
    });
    // A failed ASSERT leaves only this helper; the calling test runs on, already marked as failed.
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Positional, in the field order of Module::Deps: no mailer, then a default client, base address
  // and login section. The last field, cache_max_age, is left out and stays zero, so these modules
  // remember no permission answers.
  Module::Deps Deps() {
    return {boot::NewLogger().Named("authority"), db_, grpc_, router_, std::nullopt, {}, {}, {}};
  }

  // Hands the request straight to the router, without a socket. The user does not exist, so 401
  // shows that the route is mounted and 404 that it is not.
  int Login() {
    http::Request req("POST", "/api/v4/auth/login",
                      R"({"email":"nobody@example.com","password":"secret123"})");
    http::Response res;
    router_->Serve(req, res);
    return res.StatusToSend();
  }

  // Declared before the connector and so destroyed after it, since members go in reverse order and
  // the connector works on this database's file.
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
  // The first Stop moved the cleaner, the thread and the client out of the module, so a second one
  // finds nothing to end. The destructor calls it once more.
  m.Stop();
}

TEST_F(ModuleTest, RefusesToStartWithoutSecret) {
  // Keeps the row but empties the secret, so that Start gets past reading the row and fails on its
  // own check.
  Exec("UPDATE apps SET secret = ''");
  Module empty(Deps());
  auto st = empty.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no token secret found");
  // Start checks the secret before it registers or mounts anything, so a refused start leaves the
  // server and the router untouched.
  EXPECT_EQ(grpc_->ServiceCount(), 0u);
  EXPECT_EQ(Login(), 404);

  Exec("DELETE FROM apps");
  Module missing(Deps());
  st = missing.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "record not found");
}

// The answers of the authorization middleware, once from the authority of this process and once
// over gRPC after the module stopped: every outcome is the same on both paths.
class MiddlewareTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; without this check the
    // code below could use a null connector.
    if (HasFatalFailure()) return;
    auto st = db_->Simple([&](sql::Tx& tx) -> Status {
      database::models::Tenant t;
      t.Name = "t1";
      VEYRA_TRY(sql::Create(tx, t));
      database::models::Users u;
      u.Name = "alice";
      u.Info.Email = "alice@example.com";
      u.TenantID = t.ID;
      VEYRA_TRY(sql::Create(tx, u));
      database::models::Roles r;
      r.Name = "reader";
      r.TenantID = t.ID;
      VEYRA_TRY(sql::Create(tx, r));
      database::models::RoleScopes rs;
      rs.RoleID = r.ID;
      rs.Scope = "things";
      VEYRA_TRY(sql::Create(tx, rs));
      // Both things belong to the caller's tenant but only "pump" gets a read grant, so "valve" is
      // refused for the missing grant and not because it is unknown.
      for (const char* name : {"pump", "valve"}) {
        database::models::Things thing;
        thing.Name = name;
        thing.ThingTypes = "virtual.virtual";
        thing.TenantID = t.ID;
        VEYRA_TRY(sql::Create(tx, thing));
        if (thing.Name != "pump") continue;
        database::models::ScopeThings grant;
        grant.RoleID = r.ID;
        grant.Reference = thing.ID;
        grant.EnableRead = true;
        VEYRA_TRY(sql::Create(tx, grant));
      }
      auto given =
          tx.Exec("INSERT INTO user_has_roles (users_id, roles_id) VALUES (?, ?)", {u.ID, r.ID});
      if (!given) return Fail(given.error());
      caller_ = {u.ID, "alice", "", t.ID, "t1", "alice@example.com"};
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    // Stop has to come before the join, because the thread stays inside Serve while the server
    // runs.
    grpc_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  // Call it only after a module has started, since Start sets the secret that tokens are signed
  // with. A failure gives an empty string.
  std::string Token(std::string_view kind) {
    auto token = authorization::credentials::Tokenize(caller_, kind);
    return token ? token->token : std::string();
  }

  // The internal gRPC server on a free port, named in the test's registry.
  void ServeGrpc() {
    int port = veyra::FreeLoopbackPort();
    std::promise<void> listening;
    serving_ = std::thread([this, port, &listening] {
      auto st = grpc_->Serve("127.0.0.1:" + std::to_string(port),
                             [&listening] { listening.set_value(); });
      if (!st) ADD_FAILURE() << st.error().Text();
    });
    // Registering waits until the server listens; otherwise a client could find the port before
    // anything answers on it.
    ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reg = registry_.NewRegistration("authority.grpc");
    reg.SetPort(static_cast<uint16_t>(port));
    ASSERT_TRUE(reg.Register(Context::Background()));
  }

  struct Answer {
    int status;
    std::string body;
    std::string granted;  // the answer handed to the route, as text; empty when refused
    bool operator==(const Answer&) const = default;
  };
  // Calls the guarded handler without a router, so the path parameter has to be set by hand. The
  // inner handler runs only for an allowed request and answers 204.
  Answer Serve(const authorization::Authorize& auth, ::authorization::Scope scope,
               const std::string& token, const std::string& thing) {
    Answer out{0, "", ""};
    http::Handler handler = auth.SetScope(scope).GivenScope(authorization::PathResource(
        ::authorization::READ, "thing"))([&](http::Request& r, http::Response& res) {
      if (const auto* g = authorization::Granted(r)) out.granted = g->DebugString();
      res.WriteHeader(204);
    });
    http::Request req("GET", "/things/" + thing);
    req.SetParams({{"thing", thing}});
    req.Headers().set("Authorization", token);
    http::Response res;
    handler(req, res);
    out.status = res.StatusToSend();
    out.body = res.Body();
    return out;
  }

  authorization::credentials::Information caller_;
  boot::Registry registry_;
  std::thread serving_;
};

TEST_F(MiddlewareTest, AnswersAlikeInProcessAndOverGrpc) {
  using authorization::credentials::kAccessToken;
  using authorization::credentials::kRefreshToken;
  const auto kLookup = std::chrono::milliseconds(200);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The process's client, but over the test's registry.
  authorization::Authorize auth(authorization::PreferInProcess(authorization::NewRecoveryClient(
      registry_.FindService("authority.grpc", kLookup), ctx, {}, kLookup)));

  auto m = std::make_unique<Module>(Deps());
  auto st = m->Start(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  struct Case {
    const char* name;
    ::authorization::Scope scope;
    std::string token;
    std::string thing;
    int status;
    std::string body;
  };
  // The tokens are signed while this list is built, hence after Start. A refresh token is genuine
  // but of the wrong type, so it gives 400 and not 401. The GENERAL cases name a thing the answer
  // does not depend on, yet a bad token is still refused.
  const std::vector<Case> cases = {
      {"allowed", ::authorization::THINGS, Token(kAccessToken), "pump", 204, ""},
      {"allowed without resources", ::authorization::GENERAL, "Bearer " + Token(kAccessToken),
       "pump", 204, ""},
      {"refused", ::authorization::THINGS, Token(kAccessToken), "valve", 403, ""},
      {"unauthenticated", ::authorization::THINGS, "garbage", "pump", 401, ""},
      {"unauthenticated without resources", ::authorization::GENERAL, "garbage", "pump", 401, ""},
      {"invalid argument", ::authorization::THINGS, Token(kRefreshToken), "pump", 400,
       "{\"error\":\"wrong type of token\"}\n"},
      {"authority failed", static_cast<::authorization::Scope>(11), Token(kAccessToken), "pump",
       500, "{\"error\":\"\"}\n"},
  };
  // No gRPC server runs yet: every answer comes from the module directly.
  std::vector<Answer> in_process;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_process.push_back(Serve(auth, c.scope, c.token, c.thing));
    EXPECT_EQ(in_process.back().status, c.status);
    EXPECT_EQ(in_process.back().body, c.body);
    EXPECT_EQ(in_process.back().granted.empty(), c.status != 204);
  }
  // The request named one thing, "pump", and it is granted, so the answer covers all that was
  // asked for.
  EXPECT_NE(in_process[0].granted.find("visibility: ALL"), std::string::npos);

  // Stopped, the module leaves the questions to its gRPC service.
  m->Stop();
  // The in-process slot is empty and no gRPC service is registered yet, so the question fails.
  // This also shows that the answers above did not come over gRPC.
  EXPECT_EQ(Serve(auth, ::authorization::THINGS, Token(kAccessToken), "pump").status, 500);
  // Start registered the service on the fixture's server, and Stop leaves it there, so it can
  // still be served.
  ServeGrpc();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Compares status, body and granted text together, so a difference in any of them fails the
    // case.
    EXPECT_EQ(Serve(auth, cases[i].scope, cases[i].token, cases[i].thing), in_process[i]);
  }
  cancel();
}

}  // namespace
}  // namespace veyra::module::authority
