/*
 * Holds the steps between an HTTP request and a repository call, and those back to the answer.
 * Grant readers pull ids and the caller from what the authorization left on the request, and
 * Presenter writes the result or the failure. The filters build SQL conditions whose names travel
 * as bound parameters, and Tokenizer limits which kinds of token get signed.
 */
#include "module/user/internal/util/presenter.h"

#include "common/rest/rest_error.h"
#include "common/utils/strings.h"
#include "module/user/internal/model/errors.h"
#include "platform/json/writer.h"

namespace veyra::module::user::util {

Presenter::Presenter(boot::Logger logger)
    : logger_(logger), table_(logger, model::StatusTable(), "user module error") {}

void Presenter::PresentError(http::Response& res, const Error& err) const {
  table_.Error(res, err);
}

// Serializes into a string before touching the response, so that a throwing writer can still be
// answered with 500.
void Presenter::Encode(http::Response& res, const model::Json& value, int status) const {
  std::string body;
  try {
    body = json::Write(value, {.escape_html = true, .indent = 2, .trailing_newline = true});
  } catch (const std::exception& e) {
    logger_.Error("could not encode response", {boot::F("error", e.what())});
    res.WriteHeader(500);
    return;
  }
  rest::WriteJson(res, status, body);
}

void Presenter::NoContent(http::Response& res, const Status& st) const {
  if (!st) {
    PresentError(res, st.error());
    return;
  }
  res.WriteHeader(204);
}

// For example, names=a,,B gives "a" and "B".
std::vector<std::string> QueryList(const http::Request& req) {
  std::string first = req.QueryValue("names");
  if (first.empty()) return {};
  return utils::SplitString(first, ',');
}

std::shared_ptr<http::Router> Router(const std::function<void(http::Router&)>& setup) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  router->SetNotFound([](http::Request&, http::Response& res) {
    rest::Response({model::kErrNotFound.Text(), 404}, res);
  });
  setup(*router);
  return router;
}

// The returned function runs for each request; without names the definition carries the privilege
// and no parameters.
authorization::DefinitionFunc ListDefinition(::authorization::Privilege privilege) {
  return [privilege](const http::Request& req) -> Result<authorization::Definition> {
    authorization::Definition d;
    d.set_privilege(privilege);
    for (auto& name : QueryList(req)) d.add_parameters(std::move(name));
    return d;
  };
}

// Only the first granted id counts. A missing grant and an empty one look the same to the caller.
std::optional<uint64_t> AllowedId(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  if (grant == nullptr || grant->authorization().allowed_resources().empty()) return std::nullopt;
  return grant->authorization().allowed_resources(0);
}

std::vector<uint64_t> AllowedIds(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  if (grant == nullptr) return {};
  const auto& ids = grant->authorization().allowed_resources();
  return {ids.begin(), ids.end()};
}

// Without a grant the result keeps its default values, so call this behind a guard.
credentials::Information Caller(const http::Request& req) {
  credentials::Information out;
  if (const auto* grant = authorization::Granted(req)) {
    out.id = grant->information().id();
    out.tenant = grant->information().tenant();
  }
  return out;
}

http::Handler WithAllowedId(std::shared_ptr<const Presenter> presenter, OnId body) {
  return [presenter = std::move(presenter), body = std::move(body)](http::Request& req,
                                                                    http::Response& res) {
    auto id = AllowedId(req);
    if (!id) {
      presenter->PresentError(res, model::kErrNotFound);
      return;
    }
    body(req, res, *id);
  };
}

// `column` becomes part of the SQL text and must come from code, not from a request; only the name
// is bound.
Filter LowerCaseName(std::string_view name, std::string_view column) {
  return {"LOWER(" + std::string(column) + ") = ?", {utils::ToLower(name)}};
}

Filter LowerCaseNames(const std::vector<std::string>& names, std::string_view column) {
  Filter out;
  for (auto& name : utils::LowerAllStrings(names)) out.params.emplace_back(std::move(name));
  // An empty IN list is not valid in standard SQL, so a false condition without parameters stands
  // in for it.
  if (out.params.empty()) {
    out.sql = "1 = 0";
    return out;
  }
  out.sql = "LOWER(" + std::string(column) + ") IN (";
  // Writes one placeholder per parameter: "Ann" and "BOB" give LOWER(name) IN (?, ?) with "ann"
  // and "bob".
  for (size_t i = 0; i < out.params.size(); ++i) out.sql += i ? ", ?" : "?";
  out.sql += ")";
  return out;
}

Result<credentials::ParsedToken> Tokenizer::Tokenize(const credentials::Information& info,
                                                     std::string_view kind) const {
  // The kind is checked before signing, so any other kind fails here with its name appended to the
  // error text.
  if (kind != credentials::kAppToken) {
    return Fail(Error::WithText(kErrTokenScope, kErrTokenScope.Text() + std::string(kind)));
  }
  return tokens_.Tokenize(info, kind);
}

}  // namespace veyra::module::user::util
