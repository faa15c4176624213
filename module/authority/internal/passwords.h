// Passwords: hashing for the modules that create users, the change of a user's password, and the
// reset by mail (a link with a one-time token, then a drawn password by a second mail).
//
// Reset tokens are stored as the SHA-256 digest (hex) of the token, like refresh tokens, so the
// table never holds a usable link.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "authorization/authorization.pb.h"
#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/mailer/postman.h"
#include "module/authority/internal/store.h"
#include "platform/base/error.h"
#include "platform/http/router.h"

namespace veyra::module::authority::internal {

inline const Error kErrPasswordStrength = Error::New("password not strong enough");
inline const Error kErrPasswordDiff = Error::New("password confirmation differs");
inline const Error kErrDatabaseRuntimeError = Error::New("database runtime error");
inline const Error kErrEmailService = Error::New("email service error");
// A missing password record or reset: sql::kErrNotFound ("record not found").

// How long a reset link works.
inline constexpr Duration kResetTokenLifeTime = std::chrono::seconds(3600);
// How many resets may talk to the mail service at once. A reset beyond that fails at once like
// one whose mail cannot be sent, so that a flood of resets holds no more than these threads.
inline constexpr int kMailsAtOnce = 4;

// The bcrypt hash of the request's password; `kErrPasswordStrength` for a missing request or a
// password that is too weak, the hashing failure otherwise.
Result<std::string> Hash(const ::authorization::PasswordRequest* request);

// The mails of a reset, as the password manager needs them.
class ResetMailer {
 public:
  virtual ~ResetMailer() = default;
  // True when the mail service can be reached (waits at most the registry's look-up time).
  virtual bool Available() const = 0;
  virtual Status SendPasswordForgotten(const std::string& receiver,
                                       const std::string& token) const = 0;
  virtual Status SendGeneratedPassword(const std::string& receiver, const std::string& email,
                                       const std::string& password) const = 0;
};

// The mails handed to the mail service through `postman`.
std::shared_ptr<const ResetMailer> PostmanMailer(mailer::Postman postman);

struct PasswordChange {
  std::string password;
  std::string confirmation;
  // The refresh token of the session that changes the password, which stays valid; may be
  // empty.
  std::string refresh_token = {};
};

class PasswordManager {
 public:
  // Without a mailer every reset fails with `kErrEmailService`.
  PasswordManager(Store store, std::shared_ptr<const ResetMailer> mailer,
                  int mails_at_once = kMailsAtOnce)
      : store_(std::move(store)), mailer_(std::move(mailer)), mails_at_once_(mails_at_once) {}

  // Checks strength, then the confirmation, then stores the new hash and revokes the user's
  // refresh tokens but the change's own; `sql::kErrNotFound` when the user has no password
  // record.
  Status UpdatePassword(uint64_t user_id, const PasswordChange& change) const;
  // Stores a fresh reset token for the user with this address (any letter case) and mails it.
  // `kErrEmailService` when no mail can be sent (then nothing is stored: no mail service, or
  // `mails_at_once` resets already talking to it) or the hand-over failed;
  // `sql::kErrNotFound` for an unknown address; `kErrDatabaseRuntimeError` for a user without
  // password record; other failures are the database's.
  Status ForgotPassword(const std::string& email) const;
  // Replaces the password of the pending reset `token` by a drawn one, revokes all the user's
  // refresh tokens, ends the reset and mails the password. `sql::kErrNotFound` when no reset
  // with this token is pending; `kErrEmailService` when no mail can be sent (then nothing
  // changes) or the hand-over failed after the new password was stored.
  Status GeneratePassword(const std::string& token) const;

 private:
  class MailSlot;

  Store store_;
  std::shared_ptr<const ResetMailer> mailer_;
  const int mails_at_once_;
  mutable std::atomic<int> mails_in_flight_{0};
};

// The password routes: PUT "/password" and "/password/{user}" (behind the middleware of the
// client bound to USERS, privilege WRITE), POST "/password-forgotten" and GET
// "/password-forgotten/{token}".
class PasswordController {
 public:
  // `base_url` is the public address the reset link's redirect goes to (followed by "/login").
  PasswordController(std::shared_ptr<const PasswordManager> manager, boot::Logger logger,
                     std::string base_url);

  void ChangeOwn(http::Request& req, http::Response& res) const;
  void ChangeNamed(http::Request& req, http::Response& res) const;
  void Forgotten(http::Request& req, http::Response& res) const;
  void FollowLink(http::Request& req, http::Response& res) const;

  // Adds the four routes to `router`, which keeps the controller alive.
  static void Register(std::shared_ptr<const PasswordController> controller,
                       const authorization::Authorize& users, http::Router& router);

 private:
  void Change(uint64_t user_id, http::Request& req, http::Response& res) const;

  std::shared_ptr<const PasswordManager> manager_;
  boot::Logger logger_;
  std::string base_url_;
  // The error lines of the two routes that need no login, at most one a second each.
  mutable boot::RateLimited forgotten_errors_;
  mutable boot::RateLimited link_errors_;
};

}  // namespace veyra::module::authority::internal
