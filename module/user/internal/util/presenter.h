// What the users, groups and roles routes share: the presenter that answers them, the routers
// they are built on, the resource the authorization granted, the case-insensitive name filters
// and the signing of app tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/authorization/authorize.h"
#include "common/authorization/credentials/token.h"
#include "common/boot/logger/logger.h"
#include "common/rest/presenter.h"
#include "module/user/internal/model/objects.h"
#include "platform/http/router.h"
#include "platform/sql/value.h"

namespace veyra::module::user::util {

namespace credentials = ::veyra::authorization::credentials;

// Answers the routes: failures by the module's table, results as indented JSON.
class Presenter {
 public:
  explicit Presenter(boot::Logger logger);

  // A failure of the table with its status and {"error": text}; any other failure is logged as
  // "user module error" and answered 500 without a body.
  void PresentError(http::Response& res, const Error& err) const;
  // `value` indented by two blanks, followed by a line feed.
  void Encode(http::Response& res, const model::Json& value, int status = 200) const;
  // 204 without a body, or the failure.
  void NoContent(http::Response& res, const Status& st) const;

  template <typename T>
  void Answer(http::Response& res, const Result<T>& result, int status = 200) const {
    if (!result) {
      PresentError(res, result.error());
      return;
    }
    Encode(res, model::ToJson(*result), status);
  }

 private:
  boot::Logger logger_;
  rest::Presenter table_;
};

// The names of the query parameter "names": its first value split at commas, empty pieces
// dropped, spaces and case kept.
std::vector<std::string> QueryList(const http::Request& req);

// A router of one administration: trailing slashes stripped, a path without a route answered
// 404 {"error":"record not found"} before any authorization. `setup` adds the routes.
std::shared_ptr<http::Router> Router(const std::function<void(http::Router&)>& setup);

// The definition of a list route: the privilege and the names of `QueryList`.
authorization::DefinitionFunc ListDefinition(::authorization::Privilege privilege);

// The first id the authorization granted for the resource named in the path.
std::optional<uint64_t> AllowedId(const http::Request& req);
// Every id the authorization granted.
std::vector<uint64_t> AllowedIds(const http::Request& req);
// The caller as the authorization saw it: user id and tenant.
credentials::Information Caller(const http::Request& req);

// A handler of a route on one named resource: runs `body` with the granted id, or answers
// "record not found" when the grant holds none.
using OnId = std::function<void(http::Request&, http::Response&, uint64_t)>;
http::Handler WithAllowedId(std::shared_ptr<const Presenter> presenter, OnId body);

// A route that changes memberships: its body is a JSON array of names (400 without a body
// otherwise), its answer 204 or the failure.
template <typename Repo>
http::Handler NamesRoute(std::shared_ptr<const Repo> repo, std::shared_ptr<const Presenter> p,
                         Status (Repo::*call)(uint64_t, const std::vector<std::string>&) const) {
  return WithAllowedId(p, [repo, p, call](http::Request& req, http::Response& res, uint64_t id) {
    auto names = model::ReadNames(req.Body());
    if (!names) {
      res.WriteHeader(400);
      return;
    }
    p->NoContent(res, ((*repo).*call)(id, *names));
  });
}

// A condition on a table's `name` column without regard to case.
struct Filter {
  std::string sql;
  sql::Params params;
};
// "LOWER(name) = ?" with the name in lower case. `column` qualifies the column ("r.name").
Filter LowerCaseName(std::string_view name, std::string_view column = "name");
// "LOWER(name) IN (...)" over the non-empty names in lower case; a condition that matches
// nothing when none remain.
Filter LowerCaseNames(const std::vector<std::string>& names, std::string_view column = "name");

inline const Error kErrTokenScope = credentials::kErrScopeNotSupported;

// Signs tokens of the kind "app" under the installation secret.
class Tokenizer {
 public:
  explicit Tokenizer(std::string secret) : tokens_(std::move(secret)) {}
  // "token scope not supported: <kind>" for any other kind.
  Result<credentials::ParsedToken> Tokenize(const credentials::Information& info,
                                            std::string_view kind) const;

 private:
  credentials::Tokens tokens_;
};

}  // namespace veyra::module::user::util
