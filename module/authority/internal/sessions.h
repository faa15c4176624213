// Sessions: login with e-mail address and password, refresh of access tokens with a stored
// refresh token, logout, and the cleaner that removes expired refresh tokens.
//
// Refresh tokens are stored as the SHA-256 digest (hex) of their text, so the table never holds
// a usable token; every look-up compares digests.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/authorization/credentials/token.h"
#include "common/boot/logger/logger.h"
#include "module/authority/internal/login_guard.h"
#include "module/authority/internal/store.h"
#include "platform/context/context.h"
#include "platform/http/router.h"

namespace veyra::module::authority::internal {

namespace credentials = ::veyra::authorization::credentials;

inline const Error kErrLoginCredentials = Error::New("login credentials wrong");

// How often expired refresh tokens are removed.
inline constexpr Duration kCleanInterval = std::chrono::seconds(600);

// The lower-case hex SHA-256 digest under which a refresh token is stored.
std::string TokenDigest(std::string_view token);

// Reads named text members of a JSON object body leniently: names match ignoring case (an exact
// match first), other members are skipped, null and absent leave the text empty. The failure
// says why the body is not such an object.
Status ReadTexts(const std::string& body,
                 std::initializer_list<std::pair<const char*, std::string*>> fields);

class TokenManager {
 public:
  explicit TokenManager(Store store) : store_(std::move(store)) {}

  struct User {
    credentials::Information information;
    // Empty when the user has no stored password.
    std::string password_hash;
  };
  // The user whose e-mail address equals `email` ignoring case.
  Result<User> VerifyUser(const std::string& email) const;
  Status AddRefreshToken(const credentials::ParsedToken& token) const;
  // `sql::kErrNotFound` when the token is not stored for its user.
  Status VerifyRefreshToken(const credentials::ParsedToken& token) const;
  Status RemoveRefreshToken(const credentials::ParsedToken& token) const;
  // The scopes any of the user's roles administers, each once.
  Result<std::vector<std::string>> UserAdminScopes(const credentials::Information& info) const;
  // False also when the tenant is missing or cannot be read.
  bool IsManagementTenant(const credentials::Information& info) const;
  // Removes the refresh tokens whose expiry has come.
  Status CleanRefreshTokens() const;

 private:
  Store store_;
};

// Runs `CleanRefreshTokens` at once and then every `interval` on a thread of its own, until the
// context ends or the cleaner is destroyed (which joins the thread).
class RefreshTokenCleaner {
 public:
  RefreshTokenCleaner(std::shared_ptr<const TokenManager> manager, const Context& ctx,
                      Duration interval = kCleanInterval);
  ~RefreshTokenCleaner();
  RefreshTokenCleaner(const RefreshTokenCleaner&) = delete;
  RefreshTokenCleaner& operator=(const RefreshTokenCleaner&) = delete;

 private:
  RefreshTokenCleaner(std::shared_ptr<const TokenManager> manager,
                      std::pair<Context, CancelFunc> child, Duration interval);
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

// The login, refresh and logout handlers. Logins that the guard refuses (too many failures for
// the account from the client, from the client, or for the account from a failing client) are
// answered 429 {"error":"too many login attempts"} until the cooling period ends. The client is
// the peer, or the X-Forwarded-For address when the peer is one of `trusted_proxies`.
class SessionController {
 public:
  SessionController(std::shared_ptr<const TokenManager> manager, boot::Logger logger,
                    LoginLimits limits = {}, std::vector<std::string> trusted_proxies = {});

  void Login(http::Request& req, http::Response& res) const;
  void Refresh(http::Request& req, http::Response& res) const;
  void Logout(http::Request& req, http::Response& res) const;

  // Adds the three routes to `router`, which keeps the controller alive.
  static void Register(std::shared_ptr<const SessionController> controller, http::Router& router);

 private:
  std::shared_ptr<const TokenManager> manager_;
  boot::Logger logger_;
  // Shared by the handlers, which are const; it has its own lock.
  std::unique_ptr<LoginGuard> guard_;
  std::vector<std::string> trusted_proxies_;
  // Failures of the database while a login is checked, before anyone is authenticated.
  mutable boot::RateLimited login_errors_;
};

}  // namespace veyra::module::authority::internal
