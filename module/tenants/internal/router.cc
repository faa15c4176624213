/*
 * Serves tenants over HTTP and turns requests into calls of the Repository. A guard runs before
 * each route's handler and asks the authorization service about the privilege and the tenant named
 * in the path. The handlers then work with the ids in the resulting grant and do not read the path
 * themselves, so a route without its guard would find no tenants. Bind reads the bodies of POST
 * and PATCH, and one shared Presenter writes results as JSON and failures through the status
 * table.
 */
#include "module/tenants/internal/router.h"

#include "common/model/wot/errors.h"
#include "common/rest/presenter.h"
#include "common/rest/rest_error.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/sql/sql.h"

namespace veyra::module::tenants::internal {
namespace {

using Json = nlohmann::ordered_json;

inline const Error kErrBody = Error::New("request body is not a valid tenant");

// "Not found" stands here twice because the repository reports it in two forms: GetTenants uses
// the thing model's error, while UpdateTenant passes the database's own error on unchanged.
std::vector<rest::Mapped> Table() {
  return {
      {&model::wot::kErrNotFound, 404},
      {&sql::kErrNotFound, 404},
      {&model::wot::kErrMalformedName, 400},
      {&kErrEmail, 400},
      {&kErrFile, 400},
      {&kErrPasswordStrength, 400},
      {&kErrPasswordDiff, 400},
      {&kErrContentType, 400},
      {&model::wot::kErrAlreadyExists, 409},
      {&kErrEmailExists, 409},
  };
}

// The first value of "logo" read as a boolean.
bool LogoWanted(const http::Request& req) {
  // Only these spellings count, compared exactly: "?logo=1" asks for the logo, "?logo=yes" does
  // not and is no error either.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  std::string v = req.QueryValue("logo");
  for (const char* t : kTrue) {
    if (v == t) return true;
  }
  return false;
}

// A request without a grant yields no ids, which the handlers answer as "not found". The ids are
// copied, so the result does not depend on the request.
std::vector<uint64_t> AllowedIds(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  if (grant == nullptr) return {};
  const auto& ids = grant->authorization().allowed_resources();
  return {ids.begin(), ids.end()};
}

// Shared by the handlers through a pointer to const, so its methods must not change it.
class Presenter {
 public:
  explicit Presenter(boot::Logger logger)
      : table_(std::move(logger), Table(), "error during request") {}

  // Inside this class the method's name hides the error type, which is why the type is written in
  // full.
  void Error(http::Response& res, const veyra::Error& err) const { table_.Error(res, err); }

  template <typename T>
  void Present(http::Response& res, int status, const Result<T>& result) const {
    // A failure takes its status from the table; `status` is used only for success.
    if (!result) {
      Error(res, result.error());
      return;
    }
    // The Encode overloads below choose between an object for one tenant and an array for a list.
    rest::WriteJson(res, status,
                    json::Write(Encode(*result), {.indent = 2, .trailing_newline = true}));
  }

  // For results without content: success sends the status line and headers alone, failure the
  // usual error form.
  void NoContent(http::Response& res, int status, const Status& st) const {
    if (!st) {
      Error(res, st.error());
      return;
    }
    res.WriteHeader(status);
  }

 private:
  static Json Encode(const TenantRest& t) { return ToJson(t); }
  static Json Encode(const std::vector<TenantRest>& list) {
    Json out = Json::array();
    for (const auto& t : list) out.push_back(ToJson(t));
    return out;
  }
  rest::Presenter table_;
};

// The guard of one route: the privilege and, when the path names one, the tenant.
http::Middleware Authorization(const authorization::Authorize& auth,
                               ::authorization::Privilege privilege) {
  // The function runs for each request. DELETE on "/acme" asks for the DELETE privilege with the
  // parameter "acme"; on "/" there is no `ident`, so the question goes out without a parameter.
  return auth.GivenScope(
      [privilege](const http::Request& req) -> Result<authorization::Definition> {
        authorization::Definition d;
        d.set_privilege(privilege);
        std::string ident = req.Param("ident");
        if (!ident.empty()) d.add_parameters(std::move(ident));
        return d;
      });
}

// A missing or null member leaves `out` as it was, so for these fields absent and empty look the
// same later. A value of another type, such as the number 5, fails the whole body.
Status ReadText(const nlohmann::json& body, const char* name, std::string& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(kErrBody);
  out = it->get<std::string>();
  return Ok();
}

// Keeps absent and empty apart, which an update needs: {"title": ""} clears the title, {"title":
// null} or no title leaves it alone.
Status ReadOptional(const nlohmann::json& body, const char* name, std::optional<std::string>& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(kErrBody);
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

// The ordered JSON type keeps the members in the order they are set here. Title, description and
// the administrator's e-mail address are written even when empty; the other members appear only
// when they hold something, so a logo that was not read is simply missing.
Json ToJson(const TenantRest& t) {
  Json out = Json::object();
  if (t.id != 0) out["id"] = t.id;
  if (!t.name.empty()) out["name"] = t.name;
  out["title"] = t.title;
  out["description"] = t.description;
  if (!t.logo.empty()) out["logo"] = t.logo;
  if (t.management) out["management"] = true;
  if (t.administrator) {
    Json admin = Json::object();
    if (!t.administrator->forename.empty()) admin["forename"] = t.administrator->forename;
    if (!t.administrator->lastname.empty()) admin["lastname"] = t.administrator->lastname;
    admin["email"] = t.administrator->email;
    out["administrator"] = std::move(admin);
  }
  return out;
}

// Checks form only: JSON, an object, strings where strings belong. Whether the values are
// acceptable is left to the repository, and members with other names are ignored.
Result<TenantRestIn> Bind(const http::Request& req) {
  TenantRestIn out;
  if (req.Body().empty()) return out;
  std::string_view type = req.Header("Content-Type");
  // Parameters after the semicolon are cut off, so "application/json; charset=utf-8" passes.
  // Without a semicolon `find` gives npos and the whole value is compared. A missing header is
  // accepted.
  if (!type.empty() && type.substr(0, type.find(';')) != "application/json") {
    return Fail(kErrContentType);
  }
  nlohmann::json body = json::Parse(req.Body());
  // A discarded value is how the parser reports text that is not JSON. An array or a bare string
  // parses but is refused as well; a lone null is treated like an empty body.
  if (body.is_discarded() || !(body.is_object() || body.is_null())) return Fail(kErrBody);
  if (body.is_null()) return out;
  VEYRA_TRY(ReadText(body, "name", out.name));
  VEYRA_TRY(ReadOptional(body, "title", out.title));
  VEYRA_TRY(ReadOptional(body, "description", out.description));
  VEYRA_TRY(ReadText(body, "email", out.email));
  VEYRA_TRY(ReadText(body, "password", out.password));
  VEYRA_TRY(ReadText(body, "confirmation", out.confirmation));
  VEYRA_TRY(ReadOptional(body, "logo", out.logo));
  return out;
}

// The handlers capture the repository and the presenter as shared pointers, so both live as long
// as the routes that use them.
std::shared_ptr<http::Router> NewRouter(std::shared_ptr<const Repository> repo,
                                        authorization::Authorize auth, boot::Logger logger) {
  auto router = std::make_shared<http::Router>(http::Flavor::kLight);
  // With this, a path with a trailing slash, such as "/acme/", reaches the same route as "/acme".
  router->SetStripSlashes(true);
  auto p = std::make_shared<const Presenter>(logger);
  // Answered as every router below /api/v4 answers them: an unknown path in the module's error
  // form, a method that the path does not take without a body.
  router->SetNotFound(
      [p](http::Request&, http::Response& res) { p->Error(res, model::wot::kErrNotFound); });
  router->SetMethodNotAllowed([](http::Request&, http::Response& res) { res.WriteHeader(405); });

  router->Get("/",
              [repo, p](http::Request& req, http::Response& res) {
                p->Present(res, 200, repo->GetTenants(AllowedIds(req), LogoWanted(req)));
              },
              {Authorization(auth, ::authorization::READ)});
  router->Post("/",
               [repo, p](http::Request& req, http::Response& res) {
                 auto body = Bind(req);
                 if (!body) {
                   p->Error(res, body.error());
                   return;
                 }
                 p->Present(res, 201, repo->CreateTenant(req.Ctx(), *body));
               },
               {Authorization(auth, ::authorization::CREATE)});
  // Uses the list query for one tenant: the guard's question named `ident`, and the first tenant
  // found among the granted ids is the answer.
  router->Get("/{ident}",
              [repo, p](http::Request& req, http::Response& res) {
                auto list = repo->GetTenants(AllowedIds(req), LogoWanted(req));
                // The failure has to leave here, because `front` below needs a list with an entry.
                if (!list) {
                  p->Error(res, list.error());
                  return;
                }
                p->Present(res, 200, Result<TenantRest>(list->front()));
              },
              {Authorization(auth, ::authorization::READ)});
  router->Patch("/{ident}",
                [repo, p](http::Request& req, http::Response& res) {
                  auto body = Bind(req);
                  if (!body) {
                    p->Error(res, body.error());
                    return;
                  }
                  // The body is read first, so one that cannot be used is answered before the
                  // grant is looked at.
                  auto ids = AllowedIds(req);
                  // `front` on an empty vector is undefined, so a grant without ids must end here.
                  if (ids.empty()) {
                    p->Error(res, model::wot::kErrNotFound);
                    return;
                  }
                  p->Present(res, 200, repo->UpdateTenant(ids.front(), *body));
                },
                {Authorization(auth, ::authorization::WRITE)});
  router->Delete("/{ident}",
                 [repo, p](http::Request& req, http::Response& res) {
                   auto ids = AllowedIds(req);
                   if (ids.empty()) {
                     p->Error(res, model::wot::kErrNotFound);
                     return;
                   }
                   // A tenant that is already gone is no failure to the repository, so repeating
                   // the request gives 204 again as long as the guard still grants the id.
                   p->NoContent(res, 204, repo->DeleteTenant(ids.front()));
                 },
                 {Authorization(auth, ::authorization::DELETE)});
  return router;
}

}  // namespace veyra::module::tenants::internal
