/*
 * Tests for changing a password and for resetting it by mail, mostly on the manager itself and at
 * the end through the HTTP routes. A reset has two steps: ForgotPassword stores a token digest
 * with an expiration time and mails the plain token, then GeneratePassword takes that token back,
 * stores a drawn password and mails it. The fake mailer keeps the mails, so a test takes the token
 * from there and reads the database row to see what was stored. Time comes from a replaced
 * process-wide clock that stands still until a test moves it.
 */
#include "module/authority/internal/passwords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/authorization/credentials/password.h"
#include "common/boot/logger/testing/log_capture.h"
#include "common/utils/clock.h"
#include "module/authority/internal/sessions.h"
#include "module/authority/internal/tests/fixture.h"
#include "platform/testing/wait.h"

namespace veyra::module::authority::internal {
namespace {

// Unix seconds. A fixed start makes expiry exact: a link asked for at this time is stored with
// expiration 1700003600.
constexpr int64_t kPasswordsNow = 1700000000;

// Keeps the mails instead of sending them.
class FakeMailer : public ResetMailer {
 public:
  // Serves both kinds of mail, and the fields a kind does not use stay empty: a forgotten mail has
  // a token but no email or password, a generated one the reverse.
  struct Mail {
    std::string action, receiver, token, email, password;
  };
  // Separate from fail_sending because the two strike at different moments: an unavailable service
  // is noticed before anything is stored, a failing send only afterwards.
  bool available = true;
  bool fail_sending = false;
  // Mutable because the overridden send methods are const. There is no lock, so record mails from
  // one thread at a time.
  mutable std::vector<Mail> mails;

  bool Available() const override { return available; }
  Status SendPasswordForgotten(const std::string& receiver,
                               const std::string& token) const override {
    // Fails before recording, so the size of mails counts successful sends.
    if (fail_sending) return Fail("smtp down");
    mails.push_back({"password-forgotten", receiver, token, "", ""});
    return Ok();
  }
  Status SendGeneratedPassword(const std::string& receiver, const std::string& email,
                               const std::string& password) const override {
    if (fail_sending) return Fail("smtp down");
    mails.push_back({"password-generated", receiver, "", email, password});
    return Ok();
  }
};

// Seeds one tenant with two users: alice, who has an address and a stored password, and bob, whose
// missing passwords row drives the not-found cases.
class PasswordsTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    SetClock(kPasswordsNow);
    uint64_t tenant = AddTenant("t1");
    user_ = AddUser(tenant, "alice");
    // Mixed case on purpose: a look-up in another spelling has to find the row, and the mail has
    // to go to the spelling stored here.
    Exec("UPDATE users SET email = ? WHERE id = ?", {"Alice@Example.com", user_});
    // An empty token with expiration 0 is the state without a pending reset, and a completed reset
    // returns the row to it.
    Exec(
        "INSERT INTO passwords (user_id, token, expiration_time, password_hash) "
        "VALUES (?, '', 0, ?)",
        {user_, *credentials::Encrypt("secret123")});
    no_record_ = AddUser(tenant, "bob");
    // Shared with the manager, so a test can switch the flags and read the mails after the manager
    // was built.
    mailer_ = std::make_shared<FakeMailer>();
    manager_ = std::make_unique<PasswordManager>(store(), mailer_);
  }
  void TearDown() override {
    // The clock is global, so a fixed time left in place would leak into later tests. GoogleTest
    // runs TearDown even when SetUp failed.
    utils::SetNow(nullptr);
    DatabaseTest::TearDown();
  }
  static void SetClock(int64_t unix) {
    utils::SetNow([unix] { return utils::TimePoint(std::chrono::seconds(unix)); });
  }

  struct Record {
    std::string hash, token;
    int64_t expiration;
  };
  // Reads alice's row directly, not through the manager, so the checks see what was really
  // persisted. Each call queries again, so a Record taken earlier keeps the older state for
  // comparison.
  Record Stored() {
    Record r;
    Must(db_->Simple([&](sql::Tx& tx) -> Status {
      auto row = tx.QueryOne(
          "SELECT password_hash, token, expiration_time FROM passwords WHERE user_id = ?", {user_});
      if (!row) return Fail(row.error());
      r = {(*row)["password_hash"].Text(), (*row)["token"].Text(), (*row)["expiration_time"].Int()};
      return Ok();
    }));
    return r;
  }
  // Encrypting the same password twice gives different salted hashes, so the check has to go
  // through ComparePassword instead of comparing strings.
  bool Works(const std::string& password) {
    return credentials::ComparePassword(Stored().hash, password);
  }

  uint64_t user_ = 0, no_record_ = 0;
  std::shared_ptr<FakeMailer> mailer_;
  std::unique_ptr<PasswordManager> manager_;
};

// The order shows in cases that break two rules at once. "abcde" with "abcdx" is both weak and
// different, and strength wins; 73 characters for bob, who has no record, give the length error
// and not the missing record.
TEST_P(PasswordsTest, ChangeChecksStrengthThenConfirmationThenLengthThenRecord) {
  struct Case {
    uint64_t user;
    PasswordChange change;
    const Error* want;
  };
  // "abcde" is too short with five characters while "abcdef" passes with six. "abc\nde1" has seven
  // and is still refused, because of the line break.
  const std::vector<Case> cases = {
      {user_, {"abcde", "abcdx"}, &kErrPasswordStrength},
      {user_, {"abc\nde1", "abc\nde1"}, &kErrPasswordStrength},
      {user_, {"abcdef", "abcdeg"}, &kErrPasswordDiff},
      // Over bcrypt's 72 bytes: refused, never cut short.
      {no_record_,
       {std::string(73, 'x'), std::string(73, 'x')},
       &authorization::credentials::kErrUnhashable},
      {no_record_, {"abcdef", "abcdef"}, &sql::kErrNotFound},
      {9999, {"abcdef", "abcdef"}, &sql::kErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.password);
    auto st = manager_->UpdatePassword(c.user, c.change);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(*c.want)) << st.error().Text();
  }
  // The refused changes, two of which named alice with a weak password, left her stored hash
  // alone.
  EXPECT_TRUE(Works("secret123"));

  ASSERT_TRUE(manager_->UpdatePassword(user_, {"newpass1", "newpass1"}));
  EXPECT_TRUE(Works("newpass1"));
  EXPECT_FALSE(Works("secret123"));
}

TEST_P(PasswordsTest, ResetMailsALinkThenADrawnPasswordOnce) {
  ASSERT_TRUE(manager_->ForgotPassword("ALICE@example.COM"));
  ASSERT_EQ(mailer_->mails.size(), 1u);
  // A copy, not a reference: the next mail is appended to the same vector and may move its
  // elements.
  const auto forgotten = mailer_->mails[0];
  EXPECT_EQ(forgotten.action, "password-forgotten");
  EXPECT_EQ(forgotten.receiver, "Alice@Example.com");
  ASSERT_EQ(forgotten.token.size(), 16u);
  Record pending = Stored();
  // The row holds the digest, and the plain token exists in the mail alone, so reading the table
  // does not yield a usable link.
  EXPECT_EQ(pending.token, TokenDigest(forgotten.token));
  EXPECT_EQ(pending.expiration, kPasswordsNow + 3600);
  // The old password keeps working until the link is followed.
  EXPECT_TRUE(Works("secret123"));

  // One second before the expiration, so the link still counts.
  SetClock(kPasswordsNow + 3599);
  ASSERT_TRUE(manager_->GeneratePassword(forgotten.token));
  ASSERT_EQ(mailer_->mails.size(), 2u);
  const auto generated = mailer_->mails[1];
  EXPECT_EQ(generated.action, "password-generated");
  EXPECT_EQ(generated.receiver, "Alice@Example.com");
  EXPECT_EQ(generated.email, "Alice@Example.com");
  EXPECT_EQ(generated.password.size(), 12u);
  EXPECT_TRUE(Works(generated.password));
  EXPECT_FALSE(Works("secret123"));
  Record done = Stored();
  // Clearing both fields is what makes the link single-use: a second try finds no matching digest.
  EXPECT_EQ(done.token, "");
  EXPECT_EQ(done.expiration, 0);

  // Used up; the stored digest itself is no link either.
  auto again = manager_->GeneratePassword(forgotten.token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(sql::kErrNotFound));
  EXPECT_FALSE(manager_->GeneratePassword(pending.token));
  // At this point alice's row holds an empty token, so an empty link must not be taken for a match
  // with it.
  EXPECT_FALSE(manager_->GeneratePassword(""));
  EXPECT_EQ(mailer_->mails.size(), 2u);
}

TEST_P(PasswordsTest, OnlyTheLatestUnexpiredLinkWorks) {
  ASSERT_TRUE(manager_->ForgotPassword("alice@example.com"));
  ASSERT_TRUE(manager_->ForgotPassword("alice@example.com"));
  ASSERT_EQ(mailer_->mails.size(), 2u);
  const std::string first = mailer_->mails[0].token, second = mailer_->mails[1].token;
  ASSERT_NE(first, second);
  // Both requests write to the same row, so the second digest replaced the first and the older
  // link matches nothing.
  EXPECT_FALSE(manager_->GeneratePassword(first));

  // One second past the expiration of 1700003600. The caller gets the same not-found error as for
  // an unknown link, and the password stays.
  SetClock(kPasswordsNow + 3601);
  auto late = manager_->GeneratePassword(second);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(sql::kErrNotFound));
  EXPECT_TRUE(Works("secret123"));
  EXPECT_EQ(mailer_->mails.size(), 2u);
}

TEST_P(PasswordsTest, ResetFailures) {
  auto unknown = manager_->ForgotPassword("nobody@example.com");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameAs(sql::kErrNotFound));
  // With an address bob is found as a user, so the failure now comes from his missing passwords
  // row and carries a different error than an unknown address.
  Exec("UPDATE users SET email = ? WHERE id = ?", {"bob@example.com", no_record_});
  auto bare = manager_->ForgotPassword("bob@example.com");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().SameAs(kErrDatabaseRuntimeError));
  EXPECT_TRUE(mailer_->mails.empty());

  // No mail service: nothing is stored, and a pending link survives for later.
  mailer_->available = false;
  auto offline = manager_->ForgotPassword("alice@example.com");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().SameAs(kErrEmailService));
  EXPECT_EQ(Stored().token, "");

  mailer_->available = true;
  ASSERT_TRUE(manager_->ForgotPassword("alice@example.com"));
  const std::string token = mailer_->mails.back().token;
  mailer_->available = false;
  // Availability is checked before the link is used up, so the password is unchanged and the token
  // stays pending.
  EXPECT_TRUE(manager_->GeneratePassword(token).error().SameAs(kErrEmailService));
  EXPECT_TRUE(Works("secret123"));
  mailer_->available = true;

  // A hand-over that fails after the new password was stored.
  mailer_->fail_sending = true;
  // The same token as in the refused attempt above. That it now replaces the password proves that
  // the attempt did not consume it.
  EXPECT_TRUE(manager_->GeneratePassword(token).error().SameAs(kErrEmailService));
  EXPECT_FALSE(Works("secret123"));
  EXPECT_TRUE(manager_->ForgotPassword("alice@example.com").error().SameAs(kErrEmailService));

  // A manager without a mailer behaves like one whose mail service is unavailable, instead of
  // dereferencing null.
  PasswordManager without_mail(store(), nullptr);
  EXPECT_TRUE(without_mail.ForgotPassword("alice@example.com").error().SameAs(kErrEmailService));
}

TEST_P(PasswordsTest, ChangeAndResetRevokeTheUsersOtherRefreshTokens) {
  uint64_t other = AddUser(AddTenant("t2"), "carol");
  // Returns the stored digests of one user's refresh tokens. They are sorted by the query, since
  // row order is otherwise undefined and the results are compared as whole vectors.
  auto sessions = [&](uint64_t user) {
    std::vector<std::string> out;
    Must(db_->Simple([&](sql::Tx& tx) -> Status {
      auto rows =
          tx.Query("SELECT token FROM refresh_tokens WHERE user_id = ? ORDER BY token", {user});
      if (!rows) return Fail(rows.error());
      for (const auto& row : *rows) out.push_back(row["token"].Text());
      return Ok();
    }));
    return out;
  };
  // Inserts a session as a row, with the token digested, because the manager compares digests when
  // it decides which session to keep.
  auto login = [&](uint64_t user, const std::string& token) {
    Exec("INSERT INTO refresh_tokens (user_id, token, expires_at) VALUES (?, ?, ?)",
         {user, TokenDigest(token), kPasswordsNow + 100});
  };
  for (const char* token : {"session-a", "session-b", "session-c"}) login(user_, token);
  login(other, "session-d");

  // The session that changes the password keeps its token.
  ASSERT_TRUE(manager_->UpdatePassword(user_, {"newpass1", "newpass1", "session-b"}));
  EXPECT_EQ(sessions(user_), std::vector<std::string>{TokenDigest("session-b")});
  // A change without a session, or named by another user's session, keeps none.
  ASSERT_TRUE(manager_->UpdatePassword(user_, {"newpass2", "newpass2", "session-d"}));
  EXPECT_TRUE(sessions(user_).empty());
  login(user_, "session-e");
  ASSERT_TRUE(manager_->UpdatePassword(user_, {"newpass3", "newpass3"}));
  EXPECT_TRUE(sessions(user_).empty());

  // Whoever follows a reset link holds no session: all go.
  login(user_, "session-f");
  ASSERT_TRUE(manager_->ForgotPassword("alice@example.com"));
  // Asking for a link revokes nothing; the sessions end when the link is followed. Otherwise
  // knowing an address would be enough to log its owner out.
  EXPECT_EQ(sessions(user_).size(), 1u);
  ASSERT_TRUE(manager_->GeneratePassword(mailer_->mails.back().token));
  EXPECT_TRUE(sessions(user_).empty());
  // Carol's session outlasts all of alice's changes, so the deletion is bound to the user.
  EXPECT_EQ(sessions(other), std::vector<std::string>{TokenDigest("session-d")});
}

// Holds every reset link's hand-over until released.
class SlowMailer : public FakeMailer {
 public:
  // Atomic because the test thread polls it while the mailing thread is blocked. Its increment
  // also publishes held_token, which is a plain string.
  mutable std::atomic<int> waiting{0};
  mutable std::string held_token;  // written before `waiting` grows
  mutable veyra::testing::Latch release;
  Status SendPasswordForgotten(const std::string&, const std::string& token) const override {
    held_token = token;
    ++waiting;
    // Blocks inside ForgotPassword, so the calling thread keeps its place at the mail service
    // until the test releases it.
    release.Wait();
    return Ok();
  }
};

TEST_P(PasswordsTest, OnlyAFewResetsTalkToTheMailServiceAtOnce) {
  auto slow = std::make_shared<SlowMailer>();
  // With a limit of one, a single held mail is enough to fill the manager.
  PasswordManager manager(store(), slow, /*mails_at_once=*/1);
  std::thread first([&] { EXPECT_TRUE(manager.ForgotPassword("alice@example.com")); });
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return slow->waiting == 1; }));
  const std::string link = slow->held_token;
  // The digest is stored before the mail is handed over, so it can be read here while the first
  // call is still blocked.
  const std::string pending = Stored().token;
  ASSERT_EQ(pending, TokenDigest(link));

  // Beyond the limit both routes' work fails at once like a mail that cannot be sent, and
  // nothing is stored or changed.
  auto busy = manager.ForgotPassword("alice@example.com");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().SameAs(kErrEmailService));
  // Even a valid link is turned away while the place is taken. It is not used up, as the last step
  // of this test shows.
  busy = manager.GeneratePassword(link);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().SameAs(kErrEmailService));
  EXPECT_EQ(Stored().token, pending);
  EXPECT_TRUE(Works("secret123"));
  // An unknown link needs no place and is answered as such.
  EXPECT_TRUE(manager.GeneratePassword("0123456789abcdef").error().SameAs(sql::kErrNotFound));

  // Release has to come before join, or join would wait forever. Joining also makes sure that the
  // first call has given its place back before the next one asks for it.
  slow->release.Release();
  first.join();
  // The place is free again.
  ASSERT_TRUE(manager.GeneratePassword(link));
  EXPECT_FALSE(Works("secret123"));
}

// An unknown link or address is the caller's mistake: answered as usual, and no error is logged.
TEST_P(PasswordsTest, FailedLookUpsLogNoError) {
  // Gives bob an address, so the loop below covers an unknown user as well as a known one without
  // a password record.
  Exec("UPDATE users SET email = ? WHERE id = ?", {"bob@example.com", no_record_});
  PasswordController controller(std::make_shared<const PasswordManager>(store(), mailer_),
                                boot::NewLogger().Named("authority"), "http://x");
  boot::testing::LogCapture log;
  http::Request link("GET", "/", "");
  link.SetParams({{"token", "0123456789abcdef"}});
  http::Response res;
  controller.FollowLink(link, res);
  EXPECT_EQ(res.StatusToSend(), 500);
  EXPECT_EQ(res.Body(), "");
  for (const char* email : {"nobody@example.com", "bob@example.com"}) {
    http::Request req("POST", "/", std::string(R"({"email":")") + email + "\"}");
    http::Response answer;
    controller.Forgotten(req, answer);
    // Both look-ups fail inside the manager, yet the status is 200, so it does not tell the caller
    // that the reset went nowhere.
    EXPECT_EQ(answer.StatusToSend(), 200) << email;
  }
  // The tabs around the level keep a message that merely contains the word from being counted.
  EXPECT_EQ(log.Count("\terror\t"), 0u) << log.Text();
  EXPECT_TRUE(mailer_->mails.empty());
}

// The answers of the routes when the database is gone: failures are never reported as success.
TEST(PasswordController, DatabaseFailuresAnswer500AndAreLogged) {
  auto mailer = std::make_shared<FakeMailer>();
  // The store wraps a null database, so work that reaches it fails. This needs no backend, which
  // is why the test is a plain TEST and runs once.
  auto manager = std::make_shared<const PasswordManager>(
      Store::Over(std::shared_ptr<sql::Database>(), std::chrono::seconds(1)), mailer);
  PasswordController controller(manager, boot::Logger().Named("authority"), "http://x");
  std::vector<std::string> lines;
  // The sink holds a reference to lines and must be removed before that vector dies. The view is
  // copied into a string because it need not outlive the call.
  boot::SetSinkForTesting([&lines](std::string_view line) { lines.emplace_back(line); });

  struct Case {
    const char* name;
    std::function<void(http::Request&, http::Response&)> route;
    std::string body;
    int status;
    std::string answer;
  };
  // The first three cases reach the database and answer 500. The last two stop at the body with
  // 400, where ChangeOwn explains the error in JSON and Forgotten answers with an empty body.
  const std::vector<Case> cases = {
      {"reset request", [&](auto& q, auto& r) { controller.Forgotten(q, r); },
       R"({"email":"a@example.com"})", 500, ""},
      {"reset link", [&](auto& q, auto& r) { controller.FollowLink(q, r); }, "", 500, ""},
      {"change", [&](auto& q, auto& r) { controller.ChangeOwn(q, r); },
       R"({"password":"abcdef","confirmation":"abcdef"})", 500, ""},
      {"change, body not an object", [&](auto& q, auto& r) { controller.ChangeOwn(q, r); }, "[]",
       400, "{\"error\":\"request body is not a JSON object\"}\n"},
      {"reset request, body not an object", [&](auto& q, auto& r) { controller.Forgotten(q, r); },
       "\"x\"", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req("POST", "/", c.body);
    // Link token and grant are set for all cases, so one loop can drive routes that take their
    // input from different places.
    req.SetParams({{"token", "0123456789abcdef"}});
    authorization::AuthResponse grant;
    grant.mutable_information()->set_id(5);
    req.SetValue(authorization::kGrantedAuthorization,
                 std::make_shared<const authorization::AuthResponse>(grant));
    http::Response res;
    c.route(req, res);
    EXPECT_EQ(res.StatusToSend(), c.status);
    EXPECT_EQ(res.Body(), c.answer);
  }
  boot::SetSinkForTesting(nullptr);
  size_t logged = 0;
  for (const auto& l : lines) logged += l.find("error raised in router") != std::string::npos;
  // One line for each of the three 500 answers; the two malformed bodies are not logged as router
  // errors.
  EXPECT_EQ(logged, 3u);
  EXPECT_TRUE(mailer->mails.empty());
}

// Runs each TEST_P once per backend. The backend's name becomes the test's suffix, so it must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, PasswordsTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::authority::internal
