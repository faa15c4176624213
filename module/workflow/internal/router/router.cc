/*
 * Maps HTTP requests to engine calls and their outcomes to responses. Each route carries a guard
 * built from `auth`; the handler behind it then works with the ids and the identity found in the
 * grant. Routes for one script go through Serve, which hands the granted id to a servlet and turns
 * a failed Status into an error response by way of PresentError and StatusOf. A servlet must
 * therefore call the engine before it writes anything, since a failure after that would write a
 * second response. The list and creation handlers present their errors themselves.
 */
#include "module/workflow/internal/router/router.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/strings.h"
#include "module/workflow/internal/description/description.h"
#include "module/workflow/internal/engine/script_disk.h"
#include "platform/json/writer.h"

namespace veyra::module::workflow::router {
namespace {

using Priv = ::authorization::Privilege;
using description::DecodeRequest;

inline const Error kErrTooLarge = Error::New("script too large");

// Every body of the script routes goes out as text and is never sniffed: program text and output
// are the users' own.
void Body(http::Response& res, int status, std::string_view body,
          const char* type = "text/plain; charset=utf-8") {
  res.SetHeader("Content-Type", type);
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
  res.Write(body);
}

void Empty(http::Response& res, int status) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
}

// The JSON goes out with Body's default type, so clients see these errors as text/plain; the
// not-found handler below does not use this function, because it labels its body as JSON.
void ErrorBody(http::Response& res, int status, const std::string& text) {
  Body(res, status, json::Write(nlohmann::json{{"error", text}}, {.indent = 2}));
}

void PresentError(http::Response& res, const Error& err) {
  ErrorBody(res, StatusOf(err), err.Text());
}

// The script the request acts on: the first id the authority allowed (0 when none).
uint64_t AllowedId(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  if (grant == nullptr || grant->authorization().allowed_resources().empty()) return 0;
  return grant->authorization().allowed_resources(0);
}

using Servlet = std::function<Status(http::Request&, http::Response&, uint64_t id)>;

// The id is read from the grant on each request, not when the route is registered. On success the
// servlet has already written the response and nothing is added here.
http::Handler Serve(Servlet servlet) {
  return [servlet = std::move(servlet)](http::Request& req, http::Response& res) {
    if (auto st = servlet(req, res, AllowedId(req)); !st) PresentError(res, st.error());
  };
}

// The list's resources: the first "ids" value split at commas, empty pieces dropped.
authorization::DefinitionFunc ListDefinition() {
  return [](const http::Request& req) {
    authorization::Definition d;
    d.set_privilege(::authorization::READ);
    for (auto& id : utils::SplitString(req.QueryValue("ids"), ',')) d.add_parameters(id);
    return Result<authorization::Definition>(std::move(d));
  };
}

}  // namespace

// Matches by identity, not by text: the store's own kErrNotFound reads like the engine's but is
// another error, and would end as 500 if it arrived here untranslated. A new engine error also
// gives 500 until it has a line here.
int StatusOf(const Error& err) {
  if (err.Is(description::kErrNotFound)) return 404;
  if (err.Is(kErrMalformed) || err.Is(description::kErrInvalidName)) return 400;
  if (err.Is(description::kErrNameTaken)) return 409;
  if (err.Is(kErrTooLarge)) return 413;
  if (err.Is(engine::kErrTextTooLarge)) return 413;
  if (err.Is(engine::kErrNoSandbox) || err.Is(engine::kErrNoRoom) ||
      err.Is(engine::kErrNoLoopDevice)) {
    return 503;
  }
  return 500;
}

std::shared_ptr<http::Router> NewWorkflowRouter(std::shared_ptr<engine::Engine> engine,
                                                authorization::Authorize auth) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  // A path that no script route has: its JSON body is labelled as such.
  router->SetNotFound([](http::Request&, http::Response& res) {
    Body(res, 404,
         json::Write(nlohmann::json{{"error", description::kErrNotFound.Text()}}, {.indent = 2}),
         "application/json; charset=utf-8");
  });
  // Holding `auth` by reference is enough: guard is called while the routes are registered, within
  // this function, and the handlers do not keep it.
  auto guard = [&auth](Priv privilege) {
    return auth.GivenScope(authorization::PathResource(privilege, "id"));
  };
  // Each handler copies this shared pointer, so the engine lives at least as long as the routes
  // that call it.
  auto e = std::move(engine);

  router->Get("/",
              [e](http::Request& req, http::Response& res) {
                std::vector<uint64_t> ids;
                // The list is built from the ids the grant allows, not from the query, so an id
                // that was asked for but not granted is left out.
                if (const auto* grant = authorization::Granted(req)) {
                  for (uint64_t id : grant->authorization().allowed_resources()) ids.push_back(id);
                }
                auto list = e->FindAll(ids);
                if (!list) return PresentError(res, list.error());
                Body(res, 200, description::MarshalList(*list));
              },
              {auth.GivenScope(ListDefinition())});

  router->Post("/",
               [e](http::Request& req, http::Response& res) {
                 auto request = DecodeRequest(req.Body());
                 if (!request) return PresentError(res, request.error());
                 // Author and tenant are those of the granted identity and replace whatever the
                 // decoded request holds.
                 if (const auto* grant = authorization::Granted(req)) {
                   request->Author = grant->information().id();
                   request->TenantID = grant->information().tenant();
                 }
                 auto created = e->Create(*request);
                 if (!created) return PresentError(res, created.error());
                 Body(res, 201, created->MarshalJSON());
               },
               {auth.GivenScope(authorization::Privileged(::authorization::CREATE))});

  router->Get("/{id:\\d+}", Serve([e](http::Request&, http::Response& res, uint64_t id) -> Status {
                VEYRA_TRY_ASSIGN(d, e->Find(id));
                Body(res, 200, d.MarshalJSON());
                return Ok();
              }),
              {guard(::authorization::READ)});
  router->Put("/{id:\\d+}",
              Serve([e](http::Request& req, http::Response& res, uint64_t id) -> Status {
                auto request = DecodeRequest(req.Body());
                // Each decoding failure becomes kErrMalformed and so 400, whereas the creation
                // route passes the decoder's own error on to StatusOf.
                if (!request) return Fail(kErrMalformed);
                VEYRA_TRY_ASSIGN(d, e->Update(id, *request));
                Body(res, 200, d.MarshalJSON());
                return Ok();
              }),
              {guard(::authorization::WRITE)});
  router->Delete("/{id:\\d+}",
                 Serve([e](http::Request&, http::Response& res, uint64_t id) -> Status {
                   // A failure returns at this point, before Empty has written the 204, which
                   // leaves the response free for PresentError.
                   VEYRA_TRY(e->Delete(id));
                   Empty(res, 204);
                   return Ok();
                 }),
                 {guard(::authorization::DELETE)});
  router->Get("/{id:\\d+}/code",
              Serve([e](http::Request&, http::Response& res, uint64_t id) -> Status {
                VEYRA_TRY_ASSIGN(text, e->FindScript(id));
                Body(res, 200, text);
                return Ok();
              }),
              {guard(::authorization::READ)});
  const Error too_large = Error::WithText(kErrTooLarge, "http: request body too large");
  router->Put("/{id:\\d+}/code",
              Serve([e, too_large](http::Request& req, http::Response& res, uint64_t id) -> Status {
                // A text of exactly 16 * 1024 * 1024 = 16777216 bytes is accepted. One of 16777217
                // bytes still fits the body limit set below and is refused here, with the same
                // error as a longer declared length.
                if (req.Body().size() > kMaxCodeSize) return Fail(too_large);
                VEYRA_TRY(e->UpdateScript(id, req.Body()));
                Empty(res, 200);
                return Ok();
              }),
              {guard(::authorization::WRITE)});
  // The server reads up to one byte past the largest program text, so that the route itself
  // refuses a longer one with its error; a longer declared length is refused in the same form
  // before the body is read.
  router->SetBodyLimit(
      "PUT", "/{id:\\d+}/code",
      [](const http::Request&) { return std::optional<uint64_t>(kMaxCodeSize + 1); },
      [too_large](http::Request&, http::Response& res) { PresentError(res, too_large); });
  router->Get("/{id:\\d+}/stdout",
              Serve([e](http::Request&, http::Response& res, uint64_t id) -> Status {
                VEYRA_TRY_ASSIGN(out, e->Stdout(id));
                Body(res, 200, out);
                return Ok();
              }),
              {guard(::authorization::READ)});
  using Action = Status (engine::Engine::*)(uint64_t);
  // The three actions differ just in path and engine method, so one handler calls the method
  // through a member pointer. The first pair spells out its type and the other two take theirs
  // from it.
  for (auto [path, action] :
       {std::pair<const char*, Action>{"/{id:\\d+}/start", &engine::Engine::StartWorkflow},
        {"/{id:\\d+}/stop", &engine::Engine::StopWorkflow},
        {"/{id:\\d+}/restart", &engine::Engine::RestartWorkflow}}) {
    router->Post(path,
                 Serve([e, action](http::Request&, http::Response& res, uint64_t id) -> Status {
                   VEYRA_TRY(((*e).*action)(id));
                   Empty(res, 200);
                   return Ok();
                 }),
                 {guard(::authorization::EXECUTE)});
  }
  return router;
}

}  // namespace veyra::module::workflow::router
