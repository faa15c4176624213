/*
 * Drives login, refresh and logout by calling the session controller's handlers directly with
 * hand-built requests, then checks the status, content type and body they leave in the response.
 * The fixture gives each test one tenant with one user, a token manager and a controller that
 * share the database, and a clock that moves only when a test sets it. Expiry and cooling periods
 * are thus crossed by setting the clock, not by waiting. Effects on storage are checked by reading
 * the refresh token table. The whole suite runs once per database backend.
 */
#include "module/authority/internal/sessions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/authorization/credentials/password.h"
#include "common/utils/clock.h"
#include "module/authority/internal/tests/fixture.h"

namespace veyra::module::authority::internal {
namespace {

using nlohmann::json;

// Start of test time in Unix seconds; the expected expiry times are written as offsets from it.
constexpr int64_t kT = 1700000000;

class SessionsTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    SetClock(kT);
    credentials::SetSecret("sessions-test-secret-of-32-bytes");
    tenant_ = AddTenant("t1");
    user_ = AddUser(tenant_, "Alice");
    // Stored in mixed case so that logins spelled differently show that the match ignores case
    // while the answer keeps the stored spelling.
    Exec("UPDATE users SET email = ? WHERE id = ?", {"Alice@Example.com", user_});
    Exec(
        "INSERT INTO passwords (user_id, token, expiration_time, password_hash) "
        "VALUES (?, '', 0, ?)",
        {user_, *credentials::Encrypt("secret123")});
    // The false flag on agents is the counterexample: only things and users may appear in the
    // admin list of a login answer.
    uint64_t role =
        AddRole(tenant_, "admin", {{"things", true}, {"users", true}, {"agents", false}});
    GiveRole(user_, role);
    manager_ = std::make_shared<TokenManager>(store());
    controller_ =
        std::make_shared<SessionController>(manager_, boot::NewLogger().Named("authority"));
  }
  void TearDown() override {
    utils::SetNow(nullptr);
    DatabaseTest::TearDown();
  }
  // The time is captured by value because the function outlives this call. The clock stands still
  // until the next call.
  static void SetClock(int64_t unix) {
    utils::SetNow([unix] { return utils::TimePoint(std::chrono::seconds(unix)); });
  }

  struct Answer {
    int status;
    std::string content_type;
    std::string body;
  };
  // All three handlers have the same signature, so a member pointer picks one without any routing;
  // the path in the request plays no part in the choice.
  Answer Call(void (SessionController::*route)(http::Request&, http::Response&) const,
              const std::string& body, const std::string& remote = "192.0.2.1:40000") {
    http::Request req("POST", "/", body);
    req.SetRemote(remote);
    http::Response res;
    ((*controller_).*route)(req, res);
    auto ct = res.Headers()["Content-Type"];
    return {res.StatusToSend(), std::string(ct.data(), ct.size()), res.Body()};
  }
  Answer Login(const std::string& email, const std::string& password,
               const std::string& remote = "192.0.2.1:40000") {
    return Call(&SessionController::Login, json{{"email", email}, {"password", password}}.dump(),
                remote);
  }
  Answer Refresh(const std::string& token) {
    return Call(&SessionController::Refresh, json{{"refresh_token", token}}.dump());
  }
  Answer Logout(const std::string& token) {
    return Call(&SessionController::Logout, json{{"refresh_token", token}}.dump());
  }
  int64_t StoredTokens() {
    int64_t n = 0;
    Must(db_->Simple([&](sql::Tx& tx) -> Status {
      auto row = tx.QueryOne("SELECT COUNT(*) AS n FROM refresh_tokens");
      if (!row) return Fail(row.error());
      n = (*row)["n"].Int();
      return Ok();
    }));
    return n;
  }

  uint64_t tenant_ = 0, user_ = 0;
  // Kept beside the controller so that a test can build another controller, or a cleaner, over the
  // same tokens.
  std::shared_ptr<TokenManager> manager_;
  std::shared_ptr<SessionController> controller_;
};

TEST_P(SessionsTest, LoginAnswersTokensAndStoresOnlyTheDigest) {
  auto a = Login("alice@EXAMPLE.com", "secret123");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  // The ordered variant keeps the members as they were sent, so the comparison below also fixes
  // their order; plain json would sort the keys.
  auto body = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token",
                                      "username", "useremail", "tenant_id", "admin"}));
  EXPECT_EQ(body["token_type"], "bearer");
  EXPECT_EQ(body["expires_in"], 900);
  EXPECT_EQ(body["username"], "Alice");
  EXPECT_EQ(body["useremail"], "Alice@Example.com");
  EXPECT_EQ(body["tenant_id"], tenant_);
  std::vector<std::string> admin = body["admin"];
  // Sorted first because the order of the scopes is not part of what is checked.
  std::sort(admin.begin(), admin.end());
  EXPECT_EQ(admin, (std::vector<std::string>{"things", "users"}));

  auto access = credentials::Parse(body["access_token"].get<std::string>());
  ASSERT_TRUE(access);
  EXPECT_EQ(access->type, "access");
  auto refresh = credentials::Parse(body["refresh_token"].get<std::string>());
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->type, "user");
  EXPECT_EQ(refresh->information.id, user_);

  Must(db_->Simple([&](sql::Tx& tx) -> Status {
    auto row =
        tx.QueryOne("SELECT token, expires_at FROM refresh_tokens WHERE user_id = ?", {user_});
    if (!row) return Fail(row.error());
    EXPECT_EQ((*row)["token"].Text(), TokenDigest(refresh->token));
    // 2592000 s are 30 days, counted from the fixed login time; the access token above gets 900 s,
    // a quarter of an hour.
    EXPECT_EQ((*row)["expires_at"].Int(), kT + 2592000);
    return Ok();
  }));
}

TEST_P(SessionsTest, LoginRefusals) {
  // A user without a stored password, and one in the management tenant.
  uint64_t bob = AddUser(tenant_, "bob");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string wrong = "{\"error\":\"login credentials wrong\"}\n";
  // A body that does not parse or has the wrong shape gets 400 and no text. Everything after that
  // gets the same 401 text, so the answer does not tell an unknown address from a wrong or unset
  // password. All cases come from one client address, so the default login limits must leave room
  // for the six 401s and the login further down.
  const Case cases[] = {
      {"not json", 400, ""},
      {"[]", 400, ""},
      {R"({"email":5,"password":"secret123"})", 400, ""},
      {R"({"email":"alice@example.com"})", 401, wrong},
      {R"({"email":"alice@example.com","password":""})", 401, wrong},
      {R"({"email":"alice@example.com","password":"secret124"})", 401, wrong},
      {R"({"email":"nobody@example.com","password":"secret123"})", 401, wrong},
      {R"({"email":"bob@example.com","password":"secret123"})", 401, wrong},
      {"null", 401, wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = Call(&SessionController::Login, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    // An empty answer does not claim to be JSON.
    EXPECT_EQ(a.content_type, c.answer.empty() ? "" : "application/json; charset=utf-8");
  }
  EXPECT_EQ(StoredTokens(), 0);
  (void)bob;

  // Management tenants are named in the answer; member names match in any case.
  uint64_t super = AddTenant("super", /*management=*/true);
  uint64_t root = AddUser(super, "root");
  Exec(
      "INSERT INTO passwords (user_id, token, expiration_time, password_hash) "
      "VALUES (?, '', 0, ?)",
      {root, *credentials::Encrypt("rootpass")});
  auto a = Call(&SessionController::Login, R"({"Email":"root@example.com","PASSWORD":"rootpass"})");
  ASSERT_EQ(a.status, 200);
  auto body = json::parse(a.body);
  EXPECT_FALSE(body.contains("admin"));
  EXPECT_EQ(body["management"], true);
}

TEST_P(SessionsTest, RefreshAndLogout) {
  auto first = json::parse(Login("alice@example.com", "secret123").body);
  // The second session starts five seconds later, so r2 expires at kT + 5 + 2592000, which the end
  // of the test relies on.
  SetClock(kT + 5);
  auto second = json::parse(Login("alice@example.com", "secret123").body);
  std::string r1 = first["refresh_token"], r2 = second["refresh_token"];
  ASSERT_NE(r1, r2);

  // The claims stay those of the login, whatever changed since.
  Exec("UPDATE users SET name = ? WHERE id = ?", {"Alicia", user_});
  auto ok = Refresh(r1);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json; charset=utf-8");
  auto body = nlohmann::ordered_json::parse(ok.body);
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "access_token");
  auto access = credentials::Parse(body["access_token"].get<std::string>());
  ASSERT_TRUE(access);
  EXPECT_EQ(access->information.username, "Alice");
  EXPECT_EQ(access->type, "access");

  // The three refusals differ: 403 for a token that parses but is of the wrong type, 400 for one
  // that does not parse, and 401 further down for a session that was logged out.
  EXPECT_EQ(Refresh(first["access_token"]).status, 403);
  EXPECT_EQ(Refresh("garbage").status, 400);
  EXPECT_EQ(Call(&SessionController::Refresh, "{").status, 400);
  EXPECT_EQ(Call(&SessionController::Logout, "{").status, 400);

  // Logging out ends one session only, and may be repeated.
  EXPECT_EQ(Logout(r1).status, 200);
  EXPECT_EQ(Refresh(r1).status, 401);
  EXPECT_EQ(Refresh(r2).status, 200);
  EXPECT_EQ(Logout(r1).status, 200);
  EXPECT_EQ(Logout(first["access_token"]).status, 200);
  // Only r2's row is left: logging out twice, or with an access token, removed nothing more.
  EXPECT_EQ(StoredTokens(), 1);

  // An expired refresh token no longer parses.
  SetClock(kT + 5 + 2592001);
  // The clock is one second past r2's expiry. Its row is still stored, so the 400 comes from
  // parsing the token, not from a missing session, which would give 401.
  EXPECT_EQ(Refresh(r2).status, 400);
  EXPECT_EQ(Logout(r2).body, "");
}

TEST_P(SessionsTest, RepeatedFailuresAreAnswered429UntilTheCoolingPeriodEnds) {
  // Replaces the fixture's controller with one whose limits are small enough to reach in a few
  // calls.
  controller_ =
      std::make_shared<SessionController>(manager_, boot::NewLogger().Named("authority"),
                                          LoginLimits{.email_failures = 3,
                                                      .client_failures = 6,
                                                      .window = std::chrono::seconds(60),
                                                      .cooling = std::chrono::seconds(300)});
  const std::string wrong = "{\"error\":\"login credentials wrong\"}\n";
  const std::string refused = "{\"error\":\"too many login attempts\"}\n";
  // A known address with a wrong password and an unknown one are answered alike, and from the
  // third failure on refused to that client, the right password included.
  for (const char* email : {"alice@example.com", "nobody@example.com"}) {
    SCOPED_TRACE(email);
    // The port changes between calls while the host stays, so failures must be counted by host
    // alone.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(email, "wrong-one", "192.0.2.9:1").body, wrong);
    // This refused attempt must not count as a client failure itself: 3 for alice, 1 refused and 2
    // for nobody would reach the limit of 6 before nobody's third try, which still has to be
    // answered as wrong.
    auto a = Login(email, "secret123", "192.0.2.9:2");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body, refused);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  }
  // The client 192.0.2.9 has failed 6 times: refused whatever the address.
  EXPECT_EQ(Login("carol@example.com", "x", "192.0.2.9:3").status, 429);
  EXPECT_EQ(StoredTokens(), 0);
  // Another client without failures logs in meanwhile.
  EXPECT_EQ(Login("alice@example.com", "secret123", "198.51.100.1:2").status, 200);

  // All failures happened at kT, so this is the first second at which the cooling period of 300 s
  // is over, for the address and for the client.
  SetClock(kT + 300);
  EXPECT_EQ(Login("alice@example.com", "secret123", "192.0.2.9:4").status, 200);
  // The success forgot alice's failures.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Login("alice@example.com", "wrong-one").status, 401);
  EXPECT_EQ(Login("alice@example.com", "secret123").status, 200);
}

TEST_P(SessionsTest, CleanerRemovesExpiredTokensAtOnce) {
  // The rows straddle the current time: those expiring at kT - 1 and at kT must go, and only the
  // one at kT + 1 stays, so a token counts as expired in the very second of its expiry.
  Exec(
      "INSERT INTO refresh_tokens (user_id, token, expires_at) VALUES (?, 'a', ?), (?, 'b', ?), "
      "(?, 'c', ?)",
      {user_, kT - 1, user_, kT, user_, kT + 1});
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    RefreshTokenCleaner cleaner(manager_, ctx);
    // The deadline uses the real steady clock, since the test clock stands still and would never
    // reach it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (StoredTokens() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(StoredTokens(), 1);
    // Leaving the scope joins the cleaner without waiting for its next run.
  }
  // Comes after the cleaner is destroyed, so its destructor has to stop the work by itself and
  // cannot lean on the cancelled context.
  cancel();
}

// The backend's name becomes the suffix of the test name, so it has to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SessionsTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::authority::internal
