/*
 * Tests the authority service, which checks a token, decides what its owner may do and hashes
 * passwords. Most tests call the service object directly, and one goes through a real gRPC server
 * on a local port. A request can be answered in two ways: AnswerAtOnce replies only if it needs no
 * database and otherwise returns nothing, while SendAuthorizationRequest does the full work. Where
 * both give an answer, the two must agree. The tests sign real tokens, so the secret has to be set
 * before the first token is made.
 */
#include "module/authority/internal/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/database/models/identity_writes.h"
#include "common/utils/clock.h"
#include "module/authority/internal/tests/fixture.h"

namespace veyra::module::authority::internal {
namespace {

// Seeds one user who reaches one thing through a role. The tests build requests about this user
// and vary the token, the scope or the stored rows.
class ServiceTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    credentials::SetSecret("service-test-secret-of-32-bytes!");
    tenant_ = AddTenant("t1");
    user_ = AddUser(tenant_, "alice");
    // The path to the thing runs from user to role to thing, and the rows are added in that order
    // of need: the role and the thing must exist before they can be linked.
    uint64_t role = AddRole(tenant_, "reader", {{"things", false}});
    thing_ = AddThing(tenant_, "pump");
    GrantThing(role, thing_, true);
    GiveRole(user_, role);
    service_ = std::make_unique<Authority>(std::make_shared<Authorizer>(store()),
                                           std::make_shared<AppTokenChecker>(store()),
                                           boot::NewLogger().Named("authority"));
  }
  void TearDown() override {
    // Refusals moves the global clock ahead; left there, it would make fresh tokens of later tests
    // look wrong.
    utils::SetNow(nullptr);
    DatabaseTest::TearDown();
  }

  // Signs a token of the given kind for alice. The claim matters for app tokens, where it is the
  // id of the row in app_tokens; the other kinds leave it empty.
  std::string Token(std::string_view kind, std::string claim = "") {
    credentials::Information info{user_, "alice", claim, tenant_, "", "alice@example.com"};
    return credentials::Tokenize(info, kind)->token;
  }
  // The scope is a plain int so that the tables can also send numbers without a name in the enum,
  // such as 11.
  static pb::AuthRequest Request(const std::string& token, int scope, bool with_definition) {
    pb::AuthRequest req;
    req.set_token(token);
    req.set_scope(static_cast<pb::Scope>(scope));
    // Leaving the definition out is a case of its own: GENERAL does not need one, THINGS is
    // refused without it.
    if (with_definition) {
      req.mutable_definition()->set_privilege(pb::READ);
      req.mutable_definition()->add_parameters("pump");
    }
    return req;
  }
  ::grpc::Status Ask(const std::string& token, int scope, pb::AuthResponse* out,
                     bool with_definition = true) {
    pb::AuthRequest req = Request(token, scope, with_definition);
    // A direct call without transport, so the status is exactly what the service returned.
    return service_->SendAuthorizationRequest(&req, out);
  }

  uint64_t tenant_ = 0, user_ = 0, thing_ = 0;
  std::unique_ptr<Authority> service_;
};

TEST_P(ServiceTest, VerifiesTokenThenAsksThePermissionCheck) {
  pb::AuthResponse res;
  // The token is accepted with the "Bearer " prefix here and without it in the GENERAL request
  // below.
  ASSERT_TRUE(Ask("Bearer " + Token(credentials::kAccessToken), pb::THINGS, &res).ok());
  EXPECT_EQ(res.information().id(), user_);
  EXPECT_EQ(res.information().username(), "alice");
  EXPECT_EQ(res.information().tenant(), tenant_);
  EXPECT_EQ(res.authorization().visibility(), pb::ALL);
  ASSERT_EQ(res.authorization().allowed_resources_size(), 1);
  EXPECT_EQ(res.authorization().allowed_resources(0), thing_);

  pb::AuthResponse general;
  ASSERT_TRUE(Ask(Token(credentials::kAccessToken), pb::GENERAL, &general, false).ok());
  EXPECT_EQ(general.authorization().visibility(), pb::ALL);
  // Two bytes are one tag and one small value, which is the visibility alone. A resource list or
  // another field would make the message longer.
  EXPECT_EQ(general.authorization().ByteSizeLong(), 2u);
}

TEST_P(ServiceTest, Refusals) {
  const std::string access = Token(credentials::kAccessToken);
  struct Case {
    const char* name;
    std::string token;
    int scope;
    bool definition;
    ::grpc::StatusCode code;
    std::string message;
  };
  // The cases also fix the order of checks. "no scope" lacks a definition too but reports the
  // scope, so the scope comes first. A refresh token is correctly signed yet of the wrong kind,
  // which is an invalid argument and not a failed authentication.
  const Case cases[] = {
      {"garbage", "garbage", pb::THINGS, true, ::grpc::StatusCode::UNAUTHENTICATED,
       "token contains an invalid number of segments"},
      {"refresh token", Token(credentials::kRefreshToken), pb::GENERAL, true,
       ::grpc::StatusCode::INVALID_ARGUMENT, "wrong type of token"},
      {"scope 11", access, 11, true, ::grpc::StatusCode::INTERNAL, "undefined scope"},
      {"no scope", access, 0, false, ::grpc::StatusCode::INTERNAL, "undefined scope"},
      {"no definition", access, pb::THINGS, false, ::grpc::StatusCode::INVALID_ARGUMENT,
       "missing definition on authorization request"},
      {"app token not stored", Token(credentials::kAppToken, "my-app"), pb::THINGS, true,
       ::grpc::StatusCode::UNAUTHENTICATED, "record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::AuthResponse res;
    auto st = Ask(c.token, c.scope, &res, c.definition);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }

  // An expired access token.
  auto later = utils::Now() + std::chrono::seconds(1000);
  utils::SetNow([later] { return later; });
  pb::AuthResponse res;
  auto st = Ask(access, pb::THINGS, &res);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  // Compares the beginning only, because the rest of the message depends on how much time has
  // passed.
  EXPECT_EQ(st.error_message().rfind("token is expired by ", 0), 0u) << st.error_message();
}

// Questions that need no database are answered on gRPC's thread, exactly as a worker would.
TEST_P(ServiceTest, AnswersAtOnceOnlyWithoutTheDatabase) {
  const std::string access = Token(credentials::kAccessToken);
  const std::string app = Token(credentials::kAppToken, "my-app");
  struct Case {
    const char* name;
    std::string token;
    int scope;
    bool definition;
    // Whether AnswerAtOnce is expected to answer; false means that the request has to take the
    // full path.
    bool at_once;
  };
  // Refusals that follow from the token or the scope alone count as answers at once. THINGS goes
  // the long way even without a definition, although the full path then refuses it.
  const Case cases[] = {
      {"general", access, pb::GENERAL, false, true},
      {"garbage", "garbage", pb::GENERAL, false, true},
      {"refresh token", Token(credentials::kRefreshToken), pb::GENERAL, false, true},
      {"scope 11", access, 11, true, true},
      {"things", access, pb::THINGS, true, false},
      {"things without definition", access, pb::THINGS, false, false},
      // Counts only while its row exists, stored or not.
      {"app token, general", app, pb::GENERAL, false, false},
  };
  // A user's existence is read once and then remembered: only then is an answer at once.
  Authority service(std::make_shared<Authorizer>(store()),
                    std::make_shared<AppTokenChecker>(store(), std::chrono::minutes(1)),
                    boot::NewLogger().Named("authority"));
  pb::AuthRequest first = Request(access, pb::GENERAL, false);
  pb::AuthResponse ignored;
  // Nothing is known about alice's existence yet, so even a GENERAL question is declined.
  EXPECT_FALSE(service.AnswerAtOnce(&first, &ignored));
  // The full path reads the user and remembers the result. Without this call the "general" case
  // below would be declined as well.
  ASSERT_TRUE(service.SendAuthorizationRequest(&first, &ignored).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::AuthRequest req = Request(c.token, c.scope, c.definition);
    pb::AuthResponse quick;
    auto answer = service.AnswerAtOnce(&req, &quick);
    ASSERT_EQ(answer.has_value(), c.at_once);
    if (!answer) {
      // Declining must leave the response untouched, with no half-filled fields.
      EXPECT_EQ(quick.ByteSizeLong(), 0u);
      continue;
    }
    pb::AuthResponse full;
    auto st = service.SendAuthorizationRequest(&req, &full);
    EXPECT_EQ(answer->error_code(), st.error_code());
    EXPECT_EQ(answer->error_message(), st.error_message());
    // Comparing the serialized bytes covers the whole response, including fields that this test
    // does not name.
    EXPECT_EQ(quick.SerializeAsString(), full.SerializeAsString());
  }
}

// A deleted user's tokens are refused at once, also where the user's existence was remembered.
TEST_P(ServiceTest, ADeletedUsersTokensAreRefusedAtOnce) {
  Authority service(std::make_shared<Authorizer>(store()),
                    std::make_shared<AppTokenChecker>(store(), std::chrono::minutes(1)),
                    boot::NewLogger().Named("authority"));
  const std::string access = Token(credentials::kAccessToken);
  const std::string app = Token(credentials::kAppToken, "my-app");
  // Gives the app token its row, so that both tokens are accepted before the user is deleted.
  Exec("INSERT INTO app_tokens (id, user_id, token, created_at) VALUES (?, ?, ?, 1)",
       {"my-app", user_, app});
  // The first round shows that the tokens work and lets the service remember the user.
  for (const auto& token : {access, app}) {
    pb::AuthRequest req = Request(token, pb::GENERAL, false);
    pb::AuthResponse res;
    ASSERT_TRUE(service.SendAuthorizationRequest(&req, &res).ok());
  }
  // Deletes through the models' Remove inside a store transaction, not with a raw statement. The
  // same service object is asked again right away, well within the minute given to its checker.
  ASSERT_TRUE(store().Transaction([&](sql::Tx& tx) {
    return database::models::writes::Remove<database::models::Users>(tx, "id = ?", {user_});
  }));
  for (const auto& token : {access, app}) {
    pb::AuthRequest req = Request(token, pb::GENERAL, false);
    pb::AuthResponse res;
    // The remembered existence must no longer count: an immediate answer here would still let the
    // deleted user in.
    EXPECT_FALSE(service.AnswerAtOnce(&req, &res));
    auto st = service.SendAuthorizationRequest(&req, &res);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    // The app token's row went with the user.
    if (token == access) {
      EXPECT_EQ(st.error_message(), kErrUserGone.Text());
    }
  }
}

TEST_P(ServiceTest, AppTokensCountWhileStored) {
  const std::string app = Token(credentials::kAppToken, "my-app");
  Exec("INSERT INTO app_tokens (id, user_id, token, created_at) VALUES (?, ?, ?, 1)",
       {"my-app", user_, app});
  pb::AuthResponse res;
  ASSERT_TRUE(Ask(app, pb::THINGS, &res).ok());
  EXPECT_EQ(res.information().claim(), "my-app");
  EXPECT_EQ(res.authorization().visibility(), pb::ALL);
  // The token itself stays correctly signed and unexpired. Removing the row is enough to revoke
  // it, and the very next request notices.
  Exec("DELETE FROM app_tokens WHERE id = ?", {"my-app"});
  auto st = Ask(app, pb::THINGS, &res);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "record not found");
}

TEST_P(ServiceTest, CreatePassword) {
  struct Case {
    std::string password;
    api::ResponseStatus status;
    std::string msg;
  };
  // Five characters are refused and six accepted, a line break is refused at any length shown, and
  // 73 bytes are one more than bcrypt takes. The length error comes from hashing, hence its
  // different wording.
  const Case cases[] = {
      {"", api::REJECTED, "password not strong enough"},
      {"abcde", api::REJECTED, "password not strong enough"},
      {"abc\ndefgh", api::REJECTED, "password not strong enough"},
      {std::string(73, 'x'), api::REJECTED,
       "encryption of password failed: password length exceeds 72 bytes"},
      {"abcdef", api::SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    pb::PasswordRequest req;
    req.set_password(c.password);
    pb::PasswordAck ack;
    // A refused password is no failed call: the gRPC status is OK and the verdict is in the ack.
    ASSERT_TRUE(service_->SendCreatePassword(&req, &ack).ok());
    EXPECT_EQ(ack.ack().status(), c.status);
    EXPECT_EQ(ack.ack().msg(), c.msg);
    if (c.status == api::SUCCESS) {
      // A bcrypt hash in this format has 60 characters, and its prefix gives the variant 2a and
      // the cost 10.
      EXPECT_EQ(ack.hash().size(), 60u);
      EXPECT_EQ(ack.hash().rfind("$2a$10$", 0), 0u);
    } else {
      EXPECT_TRUE(ack.hash().empty());
    }
  }
}

TEST_P(ServiceTest, AnswersOverGrpc) {
  auto service = std::make_shared<AuthorityService>(std::make_shared<Authorizer>(store()),
                                                    std::make_shared<AppTokenChecker>(store()),
                                                    boot::NewLogger().Named("authority"));
  int port = 0;
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The number is
  // written to port when the server starts, so read it only after BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  // The builder takes a raw pointer and no ownership. The service is declared before the server
  // and is therefore destroyed after it.
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = pb::Authority::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                           ::grpc::InsecureChannelCredentials()));

  // Concurrent calls all get their own answer.
  std::vector<std::thread> clients;
  // Counted from eight threads at once, hence atomic. The threads borrow the stub and this counter
  // by reference, so they must be joined before the function ends.
  std::atomic<int> granted{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      ::grpc::ClientContext ctx;
      // Without a deadline a call that gets no answer would hang the test instead of failing it.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      pb::AuthRequest req;
      req.set_token(Token(credentials::kAccessToken));
      req.set_scope(pb::THINGS);
      req.mutable_definition()->set_privilege(pb::READ);
      pb::AuthResponse res;
      if (stub->SendAuthorizationRequest(&ctx, req, &res).ok() &&
          res.authorization().visibility() == pb::ALL) {
        ++granted;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(granted.load(), 8);

  // Answered on gRPC's thread and on a worker.
  for (const auto& [token, code] :
       {std::pair{Token(credentials::kAccessToken), ::grpc::StatusCode::OK},
        std::pair{Token(credentials::kAppToken, "my-app"), ::grpc::StatusCode::UNAUTHENTICATED}}) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // This test inserts no row for "my-app", so that token is refused although its signature is
    // valid.
    pb::AuthRequest req = Request(token, pb::GENERAL, false);
    pb::AuthResponse res;
    EXPECT_EQ(stub->SendAuthorizationRequest(&ctx, req, &res).error_code(), code);
  }

  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::PasswordRequest req;
  req.set_password("abcde");
  pb::PasswordAck ack;
  // A rejection also crosses the wire as a successful call with the verdict in the ack.
  ASSERT_TRUE(stub->SendCreatePassword(&ctx, req, &ack).ok());
  EXPECT_EQ(ack.ack().status(), api::REJECTED);
  // Calls still running get five seconds to finish and are cancelled after that, so the test
  // cannot hang here.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// Creates the runs for each backend; without this, GoogleTest would have no parameters for the
// TEST_P cases above.
INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::authority::internal
