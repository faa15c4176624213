/*
 * Answers login, refresh and logout requests and keeps the table of refresh tokens behind them. A
 * login passes the guard, then the user look-up and the password comparison, and only then are
 * tokens signed; the refresh token is stored before it is handed out. Refresh and logout find that
 * row again by user id and token digest, so insert, look-up and delete must all compute the digest
 * the same way. Apart from the requests, a background thread deletes expired rows through a token
 * manager until it is cancelled and joined.
 */
#include "module/authority/internal/sessions.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/authorization/credentials/password.h"
#include "common/rest/presenter.h"
#include "common/rest/rest_error.h"
#include "common/utils/clock.h"
#include "common/utils/strings.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/sql/sql.h"

namespace veyra::module::authority::internal {
namespace {

using boot::F;
using nlohmann::ordered_json;

// The caller's roles in every tenant, given directly or through a group.
constexpr const char* kUserRoles =
    "SELECT DISTINCT r.id FROM roles AS r"
    " LEFT JOIN user_has_roles AS ur ON r.id = ur.roles_id"
    " LEFT JOIN group_has_roles AS gr ON r.id = gr.roles_id"
    " LEFT JOIN group_has_users AS gu ON gr.groups_id = gu.groups_id"
    " WHERE ur.users_id = ? OR gu.users_id = ?";

// Compared against when no user has the address, so that an unknown address costs the same
// bcrypt work as a wrong password and the timing does not tell which addresses exist.
const std::string& DummyHash() {
  // Computed on the first call and kept: initialising a local static is thread-safe, and later
  // callers pay nothing for it.
  static const std::string hash = [] {
    auto h = credentials::Encrypt("no user has this password");
    return h ? *h : std::string();
  }();
  return hash;
}

// The token under "refresh_token" in the body, of any kind; fails on a body or token that is
// not readable.
Result<credentials::ParsedToken> RefreshTokenOf(const http::Request& req) {
  // Stays empty when the member is absent or null, so such a body is not refused here; the empty
  // text goes on to the token parser.
  std::string text;
  if (auto read = ReadTexts(req.Body(), {{"refresh_token", &text}}); !read) {
    return Fail(read.error());
  }
  return credentials::Parse(text);
}

// The members every answer that hands out an access token starts with, in this order.
ordered_json AccessTokenBody(const std::string& token) {
  // The ordered variant keeps insertion order, where plain nlohmann::json would sort the keys;
  // members that callers add later follow these three.
  ordered_json body;
  body["access_token"] = token;
  body["token_type"] = credentials::kTokenMethod;
  body["expires_in"] = credentials::kAccessTokenLifeTime;
  return body;
}

}  // namespace

// Field names must be given in lower case, because the fallback lowers only the key from the body.
// With the name "email", the body {"EMAIL":"a","email":"b"} yields "b" through the exact match,
// while {"EMAIL":"a"} yields "a" through the scan. On failure, fields handled before the bad one
// have already been written, so callers should not use the outputs then.
Status ReadTexts(const std::string& body,
                 std::initializer_list<std::pair<const char*, std::string*>> fields) {
  auto value = json::Parse(body);
  if (value.is_discarded()) return Fail("request body is not valid JSON");
  // A body of literal null counts as an object without members: success, with every output left as
  // it was.
  if (value.is_null()) return Ok();
  if (!value.is_object()) return Fail("request body is not a JSON object");
  for (const auto& [name, out] : fields) {
    const nlohmann::json* found = nullptr;
    if (auto it = value.find(name); it != value.end()) {
      found = &*it;
    } else {
      // Reached only without an exact match. Keys are visited in sorted order, so of "EMAIL" and
      // "Email" the former wins.
      for (auto it2 = value.begin(); it2 != value.end(); ++it2) {
        if (utils::ToLower(it2.key()) == name) {
          found = &it2.value();
          break;
        }
      }
    }
    // An exact match that is null ends the search for this field; a differently cased key with a
    // value is not tried in its place.
    if (found == nullptr || found->is_null()) continue;
    if (!found->is_string()) return Fail(std::string("member \"") + name + "\" is not a text");
    *out = found->get<std::string>();
  }
  return Ok();
}

// SHA-256 gives 32 bytes, so the result has 64 characters. Changing the form of the output would
// orphan the rows already stored, since look-ups compare the text for equality.
std::string TokenDigest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF gives index 10 and then 15, that is "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Runs two statements on a plain connection, not in a transaction. An unknown address comes back
// as the error of the first query, which Login tells apart from a database failure by
// sql::kErrNotFound; that error must therefore be passed on unchanged.
Result<TokenManager::User> TokenManager::VerifyUser(const std::string& email) const {
  User user;
  Status st = store_.Simple([&](sql::Tx& tx) -> Status {
    // Both sides are lowered, the column by the database and the argument here, so the stored
    // spelling of the address does not matter. The stored spelling is what gets returned.
    auto row = tx.QueryOne("SELECT id, name, tenant_id, email FROM users WHERE LOWER(email) = ?",
                           {utils::ToLower(email)});
    if (!row) return Fail(row.error());
    user.information.id = (*row)["id"].Uint();
    user.information.username = (*row)["name"].Text();
    user.information.tenant = (*row)["tenant_id"].Uint();
    user.information.useremail = (*row)["email"].Text();
    auto pw =
        tx.Query("SELECT password_hash FROM passwords WHERE user_id = ?", {user.information.id});
    if (!pw) return Fail(pw.error());
    // Having no password row is not an error: the hash stays empty, and Login treats the user like
    // an unknown one.
    if (!pw->empty()) user.password_hash = pw->front()["password_hash"].Text();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return user;
}

// Stores the digest with the expiry cut to whole seconds, the form CleanRefreshTokens compares
// with the current time. An expiry of 1000.9 s is stored as 1000.
Status TokenManager::AddRefreshToken(const credentials::ParsedToken& token) const {
  return store_.Transaction([&](sql::Tx& tx) -> Status {
    auto r = tx.Exec("INSERT INTO refresh_tokens (user_id, token, expires_at) VALUES (?, ?, ?)",
                     {token.information.id, TokenDigest(token.token),
                      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                               token.expiration.time_since_epoch())
                                               .count())});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Looks for the row that AddRefreshToken wrote, by user id and digest together. Once logout or the
// cleaner has deleted it, the token fails here even if its text still parses.
Status TokenManager::VerifyRefreshToken(const credentials::ParsedToken& token) const {
  return store_.Simple([&](sql::Tx& tx) -> Status {
    // Only while the user exists: a database migrated from an older schema may lack the foreign
    // key that deletes a user's refresh tokens with the user.
    auto row = tx.QueryOne(
        "SELECT refresh_tokens.id FROM refresh_tokens JOIN users ON users.id = "
        "refresh_tokens.user_id WHERE refresh_tokens.user_id = ? AND refresh_tokens.token = ?",
        {token.information.id, TokenDigest(token.token)});
    if (!row) return Fail(row.error());
    return Ok();
  });
}

// The number of deleted rows is not looked at, so removing the same token twice succeeds both
// times.
Status TokenManager::RemoveRefreshToken(const credentials::ParsedToken& token) const {
  return store_.Transaction([&](sql::Tx& tx) -> Status {
    auto r = tx.Exec("DELETE FROM refresh_tokens WHERE user_id = ? AND token = ?",
                     {token.information.id, TokenDigest(token.token)});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::vector<std::string>> TokenManager::UserAdminScopes(
    const credentials::Information& info) const {
  std::vector<std::string> scopes;
  Status st = store_.Simple([&](sql::Tx& tx) -> Status {
    // The parameters are bound in the order of the question marks: the admin flag first, then the
    // user id twice for the two conditions in kUserRoles, direct and through a group. DISTINCT
    // keeps a scope single when two roles carry it.
    auto rows = tx.Query(std::string("SELECT DISTINCT scope FROM role_scopes WHERE is_admin = ?"
                                     " AND role_id IN (") +
                             kUserRoles + ")",
                         {true, info.id, info.id});
    if (!rows) return Fail(rows.error());
    for (const auto& row : *rows) scopes.push_back(row["scope"].Text());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return scopes;
}

bool TokenManager::IsManagementTenant(const credentials::Information& info) const {
  bool management = false;
  (void)store_.Simple([&](sql::Tx& tx) -> Status {  // false when it fails
    auto row = tx.QueryOne("SELECT management FROM tenants WHERE id = ?", {info.tenant});
    if (!row) return Fail(row.error());
    const sql::Value& v = (*row)["management"];
    // NULL is tested before the value is read as a bool, and counts as false.
    management = !v.IsNull() && v.Bool();
    return Ok();
  });
  return management;
}

Status TokenManager::CleanRefreshTokens() const {
  return store_.Transaction([&](sql::Tx& tx) -> Status {
    // The bound is inclusive: a row that expires at 1000 goes in a run at 1000.
    auto r = tx.Exec("DELETE FROM refresh_tokens WHERE expires_at <= ?", {utils::Unix()});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Delegates so that the context and the cancel function of a single WithCancel call can initialise
// two members.
RefreshTokenCleaner::RefreshTokenCleaner(std::shared_ptr<const TokenManager> manager,
                                         const Context& ctx, Duration interval)
    : RefreshTokenCleaner(std::move(manager), WithCancel(ctx), interval) {}

RefreshTokenCleaner::RefreshTokenCleaner(std::shared_ptr<const TokenManager> manager,
                                         std::pair<Context, CancelFunc> child, Duration interval)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)) {
  // Started in the body, once ctx_ is set. The thread works on its own copies of the manager
  // pointer and the context and touches no member of the cleaner; its copy keeps the manager alive
  // while it runs.
  thread_ = std::thread([manager = std::move(manager), ctx = ctx_, interval] {
    do {
      // A failed run is left for the next one.
      (void)manager->CleanRefreshTokens();  // left for the next run
    } while (!ctx.WaitFor(interval));
  });
}

RefreshTokenCleaner::~RefreshTokenCleaner() {
  // Must come before the join: the loop ends only with its context, so joining first could block
  // for good. A run already under way is waited for.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

SessionController::SessionController(std::shared_ptr<const TokenManager> manager,
                                     boot::Logger logger, LoginLimits limits,
                                     std::vector<std::string> trusted_proxies)
    : manager_(std::move(manager)),
      logger_(std::move(logger)),
      guard_(std::make_unique<LoginGuard>(limits)),
      trusted_proxies_(std::move(trusted_proxies)) {
  // Made now, so that the first login with an unknown address takes no longer than any other.
  (void)DummyHash();  // made for its timing
}

// Once Begin has let a login in, each path must report exactly one of Abandoned, Failed or
// Succeeded, or the client's place among its logins in progress is never given back.
void SessionController::Login(http::Request& req, http::Response& res) const {
  std::string email, password;
  if (!ReadTexts(req.Body(), {{"email", &email}, {"password", &password}})) {
    res.WriteHeader(400);
    return;
  }
  const rest::RestError wrong{kErrLoginCredentials.Text(), 401};
  // A body such as {} is readable but leaves both texts empty, so it gets 401 and not 400, and the
  // guard is not involved.
  if (email.empty() || password.empty()) return rest::Response(wrong, res);
  const std::string client =
      LoginClient(req.Remote(), req.Header("X-Forwarded-For"), trusted_proxies_);
  // Answered before any database or bcrypt work, alike for known and unknown addresses.
  if (!guard_->Begin(email, client)) {
    return rest::Response({kErrTooManyLogins.Text(), 429}, res);
  }
  auto user = manager_->VerifyUser(email);
  // A database that cannot answer is a failure of the server, not a wrong password.
  if (!user && !user.error().Is(sql::kErrNotFound)) {
    // Gives back the place taken by Begin before leaving early.
    guard_->Abandoned(email, client);
    login_errors_.Error(logger_, "error verifying user", {F("error", user.error())});
    res.WriteHeader(500);
    return;
  }
  // When the look-up found nobody, the && stops before the missing user is read.
  const bool known = user && !user->password_hash.empty();
  // An unknown address, and a user without a password, cost the same bcrypt work as a wrong
  // password.
  const bool match =
      credentials::ComparePassword(known ? user->password_hash : DummyHash(), password);
  // Both are needed: a password that matches the dummy hash must still be refused when there is no
  // known user.
  if (!known || !match) {
    guard_->Failed(email, client);
    return rest::Response(wrong, res);
  }
  guard_->Succeeded(email, client);

  auto refresh = credentials::Tokenize(user->information, credentials::kRefreshToken);
  if (!refresh) {
    rest::InternalError(logger_, res, "token could not be signed", refresh.error());
    return;
  }
  // Stored before the answer is written, so a client is not handed a refresh token that Refresh
  // would not find.
  if (auto st = manager_->AddRefreshToken(*refresh); !st) {
    rest::InternalError(logger_, res, "error persisting new refresh token", st.error());
    return;
  }
  auto admin = manager_->UserAdminScopes(user->information);
  if (!admin) {
    rest::InternalError(logger_, res, "error creating new refresh token", admin.error());
    return;
  }
  auto access = credentials::Tokenize(user->information, credentials::kAccessToken);
  if (!access) {
    rest::InternalError(logger_, res, "error creating new refresh token", access.error());
    return;
  }
  ordered_json body = AccessTokenBody(access->token);
  body["refresh_token"] = refresh->token;
  body["username"] = user->information.username;
  body["useremail"] = user->information.useremail;
  body["tenant_id"] = user->information.tenant;
  // This member and "management" appear only when they say something; a client has to read absence
  // as no admin scopes and as false.
  if (!admin->empty()) body["admin"] = *admin;
  if (manager_->IsManagementTenant(user->information)) body["management"] = true;
  rest::WriteJson(res, 200, json::Write(body, {.trailing_newline = true}));
}

void SessionController::Refresh(http::Request& req, http::Response& res) const {
  auto token = RefreshTokenOf(req);
  if (!token) {
    res.WriteHeader(400);
    return;
  }
  // Checked before the database is asked, so a token of another kind costs no query.
  if (token->type != credentials::kRefreshToken) {
    res.WriteHeader(403);
    return;
  }
  if (!manager_->VerifyRefreshToken(*token)) {
    res.WriteHeader(401);
    return;
  }
  // The claims as they were at login; the database is not read again.
  auto access = credentials::Tokenize(token->information, credentials::kAccessToken);
  if (!access) {
    rest::InternalError(logger_, res, "error signing access token", access.error());
    return;
  }
  // No new refresh token is given out; the client goes on using the one it sent.
  ordered_json body = AccessTokenBody(access->token);
  rest::WriteJson(res, 200, json::Write(body, {.trailing_newline = true}));
}

// Once the row is deleted, Refresh answers 401 for this token. Repeating the logout still gives
// 200.
void SessionController::Logout(http::Request& req, http::Response& res) const {
  auto token = RefreshTokenOf(req);
  if (!token) {
    res.WriteHeader(400);
    return;
  }
  // A token of another kind, or one not stored, matches no row: nothing to do.
  if (auto st = manager_->RemoveRefreshToken(*token); !st) {
    rest::InternalError(logger_, res, "could not remove token during logout", st.error());
    return;
  }
  res.WriteHeader(200);
}

void SessionController::Register(std::shared_ptr<const SessionController> c, http::Router& router) {
  router.Post("/login", [c](http::Request& req, http::Response& res) { c->Login(req, res); });
  router.Post("/refresh", [c](http::Request& req, http::Response& res) { c->Refresh(req, res); });
  router.Post("/logout", [c](http::Request& req, http::Response& res) { c->Logout(req, res); });
}

}  // namespace veyra::module::authority::internal
