/*
 * Changes passwords of logged-in users and runs the reset by mail. ForgotPassword stores the
 * digest of a random token and mails the token itself; GeneratePassword takes that token back,
 * stores a new random password's hash and mails the password. The database changes of each step
 * run in one transaction, and its mail is sent only after that succeeded. Both steps draw on one
 * limited number of mail places through MailSlot. PasswordController maps requests to these calls
 * and their errors to HTTP statuses.
 */
#include "module/authority/internal/passwords.h"

#include <nlohmann/json.hpp>

#include "common/authorization/credentials/password.h"
#include "common/rest/presenter.h"
#include "common/rest/rest_error.h"
#include "common/utils/clock.h"
#include "common/utils/patterns.h"
#include "common/utils/random.h"
#include "common/utils/strings.h"
#include "module/authority/internal/sessions.h"
#include "platform/sql/sql.h"

namespace veyra::module::authority::internal {
namespace {

using boot::F;

// Passes the mails of a reset on to a postman it owns, behind the interface that PasswordManager
// works with.
class PostmanResetMailer final : public ResetMailer {
 public:
  explicit PostmanResetMailer(mailer::Postman postman) : postman_(std::move(postman)) {}
  bool Available() const override { return postman_.CheckAvailability(); }
  Status SendPasswordForgotten(const std::string& receiver,
                               const std::string& token) const override {
    return postman_.SendPasswordForgotten(receiver, token);
  }
  Status SendGeneratedPassword(const std::string& receiver, const std::string& email,
                               const std::string& password) const override {
    return postman_.SendGeneratedPassword(receiver, email, password);
  }

 private:
  mailer::Postman postman_;
};

// Drops the number Exec returns, so only a failed statement is an error. Callers that need a row
// to exist have to look it up first.
Status FromExec(const Result<uint64_t>& r) { return r ? Ok() : Status(Fail(r.error())); }

// Revokes the user's refresh tokens, all but `keep` when it is not empty.
Status RevokeRefreshTokens(sql::Tx& tx, uint64_t user_id, const std::string& keep) {
  if (keep.empty()) {
    return FromExec(tx.Exec("DELETE FROM refresh_tokens WHERE user_id = ?", {user_id}));
  }
  // The comparison uses the digest, the form in which tokens are stored; with the raw token no row
  // would match and the session to keep would be revoked too.
  return FromExec(tx.Exec("DELETE FROM refresh_tokens WHERE user_id = ? AND token <> ?",
                          {user_id, TokenDigest(keep)}));
}

// A failed look-up is the caller's mistake, not the server's: it is logged at debug level only.
bool NotFound(const Error& err) {
  // The second error is what ForgotPassword returns for a user without a password row, so that
  // case is treated like an unknown address.
  return err.SameAs(sql::kErrNotFound) || err.SameAs(kErrDatabaseRuntimeError);
}

}  // namespace

// One of the manager's places for a reset that talks to the mail service, if one is free.
class PasswordManager::MailSlot {
 public:
  explicit MailSlot(const PasswordManager& manager) : in_flight_(manager.mails_in_flight_) {
    // A failed exchange loads the current count into n, and the limit is tested again. With a
    // limit of 2, two threads may both read 1: one moves the count to 2, the other then sees 2 and
    // leaves without a place. Adding first and checking later would let the count pass the limit
    // for a moment.
    int n = in_flight_.load();
    do {
      if (n >= manager.mails_at_once_) return;
    } while (!in_flight_.compare_exchange_weak(n, n + 1));
    held_ = true;
  }
  ~MailSlot() {
    // Only a slot that got a place gives one back; otherwise each refused reset would raise the
    // number allowed at once.
    if (held_) in_flight_.fetch_sub(1);
  }
  // A copy would give the same place back twice.
  MailSlot(const MailSlot&) = delete;
  MailSlot& operator=(const MailSlot&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<int>& in_flight_;
  bool held_ = false;
};

Result<std::string> Hash(const ::authorization::PasswordRequest* request) {
  // A null request gets the same error as a password that misses the pattern.
  if (request == nullptr || !utils::MatchString(utils::RExpPass(), request->password())) {
    return Fail(kErrPasswordStrength);
  }
  return authorization::credentials::Encrypt(request->password());
}

std::shared_ptr<const ResetMailer> PostmanMailer(mailer::Postman postman) {
  return std::make_shared<PostmanResetMailer>(std::move(postman));
}

Status PasswordManager::UpdatePassword(uint64_t user_id, const PasswordChange& change) const {
  // The checks on the input come before the transaction, so a rejected password costs neither a
  // query nor a hash.
  if (!utils::MatchString(utils::RExpPass(), change.password)) return Fail(kErrPasswordStrength);
  if (change.password != change.confirmation) return Fail(kErrPasswordDiff);
  VEYRA_TRY(authorization::credentials::CheckHashable(change.password));
  return store_.Transaction([&](sql::Tx& tx) -> Status {
    // The look-up turns a missing password row into an error. The UPDATE alone would change
    // nothing and still pass FromExec.
    auto row = tx.QueryOne("SELECT user_id FROM passwords WHERE user_id = ?", {user_id});
    if (!row) return Fail(row.error());
    auto hash = authorization::credentials::Encrypt(change.password);
    if (!hash) return Fail(hash.error());
    if (auto st = FromExec(
            tx.Exec("UPDATE passwords SET password_hash = ? WHERE user_id = ?", {*hash, user_id}));
        !st) {
      return st;
    }
    // Runs in the same transaction as the new hash, so the two take effect together. Without a
    // refresh token in the request, all of the user's sessions lose theirs.
    return RevokeRefreshTokens(tx, user_id, change.refresh_token);
  });
}

Status PasswordManager::ForgotPassword(const std::string& email) const {
  if (!mailer_) return Fail(kErrEmailService);
  // Held until the mail is handed over.
  MailSlot slot(*this);
  // The place is tested first, so the mailer is not even asked while too many resets are under
  // way. Callers see the same error for both cases.
  if (!slot.Held() || !mailer_->Available()) return Fail(kErrEmailService);
  auto token = utils::RandToken();
  if (!token) return Fail(token.error());
  const int64_t expires = utils::UnixPlus(kResetTokenLifeTime);
  std::string receiver;
  Status stored = store_.Transaction([&](sql::Tx& tx) -> Status {
    // Both sides are lowered, so the address is found in whatever letter case it was typed.
    auto user =
        tx.QueryOne("SELECT id, email FROM users WHERE LOWER(email) = ?", {utils::ToLower(email)});
    if (!user) return Fail(user.error());
    uint64_t id = (*user)["id"].Uint();
    // The mail goes to the address as stored, not as typed in the request.
    receiver = (*user)["email"].Text();
    auto record = tx.Query("SELECT user_id FROM passwords WHERE user_id = ?", {id});
    if (!record) return Fail(record.error());
    if (record->empty()) return Fail(kErrDatabaseRuntimeError);
    // The hash stays: the old password works until the reset is completed.
    return FromExec(tx.Exec("UPDATE passwords SET token = ?, expiration_time = ? WHERE user_id = ?",
                            {TokenDigest(*token), expires, id}));
  });
  if (!stored) return stored;
  // The mail carries the raw token while the table has only its digest, so the stored value cannot
  // be used as a link. Each user has one token, and a later request replaces it and ends the
  // earlier link.
  if (auto sent = mailer_->SendPasswordForgotten(receiver, *token); !sent) {
    return Fail(kErrEmailService);
  }
  return Ok();
}

Status PasswordManager::GeneratePassword(const std::string& token) const {
  if (token.empty()) return Fail(sql::kErrNotFound);
  // The plain password leaves this method only in the mail; the database gets its hash.
  auto password = authorization::credentials::RandomPassword();
  if (!password) return Fail(password.error());
  // Taken once the link is known to be pending (an unknown link takes none), held until the
  // mail is handed over.
  std::optional<MailSlot> slot;
  std::string receiver;
  Status stored = store_.Transaction([&](sql::Tx& tx) -> Status {
    // Looks up by digest, because that is what ForgotPassword stored.
    auto record = tx.QueryOne("SELECT user_id, expiration_time FROM passwords WHERE token = ?",
                              {TokenDigest(token)});
    if (!record) return Fail(record.error());
    // The second of expiry is already too late: a token expiring at 1000 works at 999 and not at
    // 1000. It gets the same error as an unknown one.
    if ((*record)["expiration_time"].Int() <= utils::Unix()) return Fail(sql::kErrNotFound);
    // Checked before anything changes, so that a link followed while no mail can be sent still
    // works later and the user keeps a password someone knows.
    if (!mailer_) return Fail(kErrEmailService);
    slot.emplace(*this);
    if (!slot->Held() || !mailer_->Available()) return Fail(kErrEmailService);
    uint64_t id = (*record)["user_id"].Uint();
    auto user = tx.QueryOne("SELECT email FROM users WHERE id = ?", {id});
    if (!user) return Fail(user.error());
    receiver = (*user)["email"].Text();
    auto hash = authorization::credentials::Encrypt(*password);
    if (!hash) return Fail(hash.error());
    // The same statement uses up the link: an expiry of 0 fails the check above, so a token works
    // once.
    if (auto st = FromExec(tx.Exec("UPDATE passwords SET password_hash = ?, token = ?, "
                                   "expiration_time = ? WHERE user_id = ?",
                                   {*hash, std::string(), int64_t{0}, id}));
        !st) {
      return st;
    }
    // Whoever followed the link holds no session of the user.
    return RevokeRefreshTokens(tx, id, std::string());
  });
  if (!stored) return stored;
  if (auto sent = mailer_->SendGeneratedPassword(receiver, receiver, *password); !sent) {
    return Fail(kErrEmailService);
  }
  return Ok();
}

PasswordController::PasswordController(std::shared_ptr<const PasswordManager> manager,
                                       boot::Logger logger, std::string base_url)
    : manager_(std::move(manager)), logger_(std::move(logger)), base_url_(std::move(base_url)) {}

void PasswordController::ChangeOwn(http::Request& req, http::Response& res) const {
  const auto* grant = authorization::Granted(req);
  // Id 0 stands for no user, and Change answers it with 404 without asking the manager.
  Change(grant ? grant->information().id() : 0, req, res);
}

void PasswordController::ChangeNamed(http::Request& req, http::Response& res) const {
  // The named user as the permission check resolved it within the caller's tenant; none when
  // the tenant has no such user.
  const auto* grant = authorization::Granted(req);
  uint64_t id = 0;
  if (grant && grant->authorization().allowed_resources_size() > 0) {
    id = grant->authorization().allowed_resources(0);
  }
  Change(id, req, res);
}

void PasswordController::Change(uint64_t user_id, http::Request& req, http::Response& res) const {
  PasswordChange change;
  if (auto read = ReadTexts(req.Body(), {{"password", &change.password},
                                         {"confirmation", &change.confirmation},
                                         {"refresh_token", &change.refresh_token}});
      !read) {
    rest::Response({read.error().Text(), 400}, res);
    return;
  }
  Status st =
      user_id == 0 ? Status(Fail(sql::kErrNotFound)) : manager_->UpdatePassword(user_id, change);
  if (st) {
    res.WriteHeader(200);
    return;
  }
  const Error& err = st.error();
  // These errors concern what the caller sent, so their text is returned with a 400. Errors not
  // named here or in the next branch are logged and answered as internal ones.
  if (err.SameAs(kErrPasswordStrength) || err.SameAs(kErrPasswordDiff) ||
      err.SameAs(authorization::credentials::kErrUnhashable)) {
    rest::Response({err.Text(), 400}, res);
  } else if (err.SameAs(sql::kErrNotFound)) {
    rest::Response({sql::kErrNotFound.Text(), 404}, res);
  } else {
    rest::InternalError(logger_, res, "error raised in router", err);
  }
}

void PasswordController::Forgotten(http::Request& req, http::Response& res) const {
  std::string email;
  if (!ReadTexts(req.Body(), {{"email", &email}})) {
    res.WriteHeader(400);
    return;
  }
  Status st = manager_->ForgotPassword(email);
  if (st) {
    res.WriteHeader(200);
    return;
  }
  const Error& err = st.error();
  if (NotFound(err)) {
    logger_.Debug("error raised in router", {F("error", err)});
    // Whether an address exists is nobody's business.
    res.WriteHeader(200);
    return;
  }
  forgotten_errors_.Error(logger_, "error raised in router", {F("error", err)});
  // This covers a missing mailer, a failed mail and the moment when all mail places are taken, so
  // a later try may succeed.
  if (err.SameAs(kErrEmailService)) {
    rest::Response({kErrEmailService.Text(), 503}, res);
  } else {
    res.WriteHeader(500);
  }
}

void PasswordController::FollowLink(http::Request& req, http::Response& res) const {
  if (auto st = manager_->GeneratePassword(req.Param("token")); !st) {
    // The two kinds of failure differ only in how they are logged; the response is the same for
    // both.
    if (NotFound(st.error())) {
      logger_.Debug("error raised in router", {F("error", st.error())});
    } else {
      link_errors_.Error(logger_, "error raised in router", {F("error", st.error())});
    }
    res.WriteHeader(500);
    return;
  }
  res.SetHeader("Location", base_url_ + "/login");
  res.WriteHeader(301);
}

void PasswordController::Register(std::shared_ptr<const PasswordController> c,
                                  const authorization::Authorize& users, http::Router& router) {
  // Each handler holds its own copy of the shared pointer, so the controller lives as long as its
  // routes. The two reset routes have no permission check, since their users cannot log in; the
  // mailed token takes its place.
  router.Post("/password-forgotten",
              [c](http::Request& req, http::Response& res) { c->Forgotten(req, res); });
  router.Get("/password-forgotten/{token}",
             [c](http::Request& req, http::Response& res) { c->FollowLink(req, res); });
  // ChangeOwn and ChangeNamed take the user from the grant on the request, so these routes need
  // their permission check: without a grant both answer 404.
  router.Put("/password", [c](http::Request& req, http::Response& res) { c->ChangeOwn(req, res); },
             {users.GivenScope(authorization::Privileged(::authorization::WRITE))});
  router.Put("/password/{user}",
             [c](http::Request& req, http::Response& res) { c->ChangeNamed(req, res); },
             {users.GivenScope(authorization::PathResource(::authorization::WRITE, "user"))});
}

}  // namespace veyra::module::authority::internal
