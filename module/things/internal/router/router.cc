/*
 * Binds the HTTP routes for things to calls on a Projection and turns the results into responses.
 * A request first passes its route's guards, which ask the authority; the handler then takes the
 * thing's id from the grant, decodes the body if the route has one, calls the projection and lets
 * the Presenter write the document, the bare status or the error. `New` wires this up, and its
 * handlers share one presenter and one projection. Two cases go their own way: the list of things
 * is streamed in parts, and a CSV import answers its errors itself and asks the authority about
 * individual things.
 */
#include "module/things/internal/router/router.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cmdclient/commando.h"
#include "common/model/wot/errors.h"
#include "common/rest/middleware.h"
#include "common/rest/rest_error.h"
#include "common/utils/value.h"
#include "module/things/internal/projection/errors.h"
#include "platform/base/input_limits.h"
#include "platform/json/parse.h"
#include "platform/multipart/form.h"

namespace veyra::module::things::router {
namespace {

using projection::ActionSchedule;
using projection::Params;
using projection::Projection;
using Priv = ::authorization::Privilege;

inline const veyra::Error kErrBadRequest = veyra::Error::New("bad request");
inline const veyra::Error kErrRouteNotFound = veyra::Error::New("not found");

// Fixed failures by identity, with the status they answer.
std::vector<rest::Mapped> Table() {
  // A body that names another property or action than the path gives 404, while a malformed one
  // gives 400. An error without a row here, such as `kErrCommandFailed`, is left to the default
  // handling of `rest_`.
  return {
      {&model::wot::kErrNotFound, 404},
      {&projection::kErrWrongPropName, 404},
      {&projection::kErrWrongAction, 404},
      {&projection::kErrInvalidId, 400},
      {&projection::kErrMultipleActions, 400},
      {&projection::kErrMissingValue, 400},
      // The commander's refusals carry its message.
      {&projection::kErrCommandInvalid, 400},
      {&projection::kErrCommandNotFound, 404},
      {&projection::kErrCommandConflict, 409},
      {&projection::kErrCommandBusy, 503},
      // A body that fits the body limit can still make a command larger than a message may be.
      {&cmdclient::kErrTooLarge, 413},
  };
}

// The parameters are the handler's own, so the list route can replace `ids` in them without
// touching the request.
Params ParamsOf(const http::Request& req) { return Params(Params::Map(req.QueryValues())); }

// The id of the thing that {thing} names: the authority resolved it, the handler never does.
std::optional<uint64_t> AllowedId(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  // A missing grant and a grant without resources are treated alike. The check also makes index 0
  // valid in the next line.
  if (grant == nullptr || grant->authorization().allowed_resources().empty()) return std::nullopt;
  return grant->authorization().allowed_resources(0);
}

// Every value of a body becomes at least this many bytes of the command made of it: a list
// element or a member's value is a field of its own (a tag and a length) holding a Value (a tag and
// at least a byte).
constexpr size_t kLeastValueBytes = 4;

// True when the values of the body cannot fit in a command, counted before anything is built of
// them.
bool TooManyValues(const http::Request& req) {
  // The count is a lower bound on size. A body that passes can still make a command that is too
  // large, and that case is reported later as `cmdclient::kErrTooLarge`.
  const size_t values = json::CountValues(req.Body());
  // The outermost value is nobody's element or member, so it is not counted: 5 values need at
  // least (5 - 1) * 4 = 16 bytes. Testing `values > 1` first keeps the unsigned subtraction from
  // wrapping round when the count is 0. A result equal to the maximum is still let through.
  return values > 1 && (values - 1) * kLeastValueBytes > kMaxMessageSize;
}

std::optional<nlohmann::json> ParseBody(const http::Request& req) {
  // Done before parsing, so that no tree is built for a body that is refused anyway. The caller
  // sees the same empty result as for bad syntax, and `bad_request` counts again to tell the two
  // apart.
  if (TooManyValues(req)) return std::nullopt;
  // A body nested too deep is refused here, before it is converted level by level.
  auto j = json::Parse(req.Body());
  // Bad input comes back as a discarded value rather than as an exception, so it has to be tested
  // before use.
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<google::protobuf::Struct> DecodeStruct(const http::Request& req) {
  auto j = ParseBody(req);
  // The object check matters: on a Value of another kind `struct_value()` quietly gives an empty
  // Struct, and a body such as `[1]` would pass for `{}`. An empty object itself is accepted.
  if (!j || !j->is_object()) return std::nullopt;
  return utils::ToValue(*j).struct_value();
}

// Maps each action name to its input: `{"connect":{"input":5},"stop":null}` gives `connect` with
// the Value 5 and `stop` with no input. How many actions are allowed, and whether the name fits
// the path, is left to `ScheduleAction`, so `{}` decodes to an empty schedule here.
std::optional<ActionSchedule> DecodeSchedule(const http::Request& req) {
  auto j = ParseBody(req);
  if (!j || !j->is_object()) return std::nullopt;
  ActionSchedule out;
  for (const auto& [name, entry] : j->items()) {
    if (entry.is_null()) {
      out[name] = std::nullopt;
      continue;
    }
    // An entry that is neither null nor an object, such as `{"connect":5}`, refuses the whole
    // body, including entries already decoded.
    if (!entry.is_object()) return std::nullopt;
    auto input = entry.find("input");
    // A missing input and a null one mean the same. Other members of the entry are ignored.
    if (input == entry.end() || input->is_null()) {
      out[name] = std::nullopt;
    } else {
      out[name] = utils::ToValue(*input);
    }
  }
  return out;
}

// Whether the caller of `req` may configure the thing `id`: asked of the authority like a route
// on that thing would ask.
Status MayConfigure(const authorization::Authorize& auth, const http::Request& req, uint64_t id) {
  // The question carries the caller's own token and exactly one thing id, so the answer concerns
  // this caller and this thing.
  authorization::AuthRequest ask;
  ask.set_token(std::string(authorization::TokenOf(req)));
  ask.set_scope(auth.BoundScope());
  ask.mutable_definition()->set_privilege(::authorization::CONFIGURATION);
  ask.mutable_definition()->add_parameters(std::to_string(id));
  auto answer = auth.AuthorizeRequest(req.Ctx(), ask);
  if (!answer) {
    // A failure of the authority itself is passed on as it is, so it is not mistaken for a
    // refusal. Any other error becomes `kErrForbidden`.
    if (answer.error().SameAs(authorization::kErrInternal)) return Fail(answer.error());
    return Fail(projection::kErrForbidden);
  }
  // Visibility alone is not enough: even with ALL or ADMIN the id must be among the allowed
  // resources. Every other outcome falls through to the refusal at the end.
  switch (answer->authorization().visibility()) {
    case ::authorization::PARTIAL:
    case ::authorization::ALL:
    case ::authorization::ADMIN:
      for (uint64_t allowed : answer->authorization().allowed_resources()) {
        if (allowed == id) return Ok();
      }
      break;
    default:
      break;
  }
  return Fail(projection::kErrForbidden);
}

// The CSV file is the multipart form's file "file"; the server admits bodies beyond the upload
// limit (up to twice it) so that a larger one is answered here, in this API's own words.
void ImportCsv(const http::Request& req, http::Response& res, Projection& p,
               const authorization::Authorize& auth, const Upload& upload) {
  // `upload.limit` is enforced here, while the form is read. The `SetBodyLimit` call in `New` lets
  // somewhat larger bodies get this far.
  auto form = multipart::ParseForm(
      req.Header("Content-Type"), req.ReadBody(),
      {.limit = upload.limit, .max_memory = 1 << 20, .temp_dir = {}, .field_limit = {}});
  if (!form) {
    // Only exceeding the limit gives 413; any other fault in the form is the caller's mistake and
    // gives 400.
    int status = form.error().SameAs(multipart::kErrBodyTooLarge) ? 413 : 400;
    return rest::Response({form.error().Text(), status}, res);
  }
  auto file = form->File("file");
  if (!file) return rest::Response({file.error().Text(), 400}, res);
  auto in = (*file)->Open();
  if (!in) return rest::Response({in.error().Text(), 400}, res);
  // The route's guard has only established that the caller may create things. A row can concern an
  // existing thing, so the right to configure is asked for per id. The lambda refers to `req` and
  // `auth` and must not be kept beyond this call.
  projection::CsvAccess access{.resolve = upload.resolve, .may_configure = [&](uint64_t id) {
                                 return MayConfigure(auth, req, id);
                               }};
  auto st = p.ProcessCSV(ParamsOf(req), **in, req.Ctx(), authorization::GrantedTenant(req), access);
  // Whatever goes wrong in processing answers 400 with the error's text; the table of mapped
  // errors is not consulted here.
  if (!st) return rest::Response({st.error().Text(), 400}, res);
  res.WriteHeader(201);
}

}  // namespace

// The table is handed over once, so every route answers the same error with the same status.
Presenter::Presenter(boot::Logger logger) : rest_(std::move(logger), Table()) {}

void Presenter::Error(http::Response& res, const veyra::Error& err) const {
  // A value that cannot be encoded is no fault of the caller, so it is handled as an internal
  // error before the table is looked at.
  if (err.Is(data::kErrValueWithoutKind)) {
    rest_.Internal(res, "could not encode response", err);
    return;
  }
  rest_.Error(res, err);
}

void Presenter::EncodeOrError(http::Response& res, const Result<data::Payload>& doc,
                              int status) const {
  if (!doc) {
    Error(res, doc.error());
    return;
  }
  // Encoded before anything is written to the response. Headers must be set before `WriteHeader`,
  // and the body comes last.
  std::string body = data::Encode(*doc);
  res.SetHeader("Content-Type", "application/json");
  res.WriteHeader(status);
  res.Write(body);
}

// For calls that have nothing to return: success is the status alone, without a body or content
// type.
void Presenter::CodeOrError(http::Response& res, const Status& st, int status) const {
  if (!st) {
    Error(res, st.error());
    return;
  }
  res.WriteHeader(status);
}

// Builds the router and returns it ready for use. Handlers capture the presenter and the
// projection as shared pointers, so both live as long as the router does, whatever the caller does
// with its own references.
std::shared_ptr<http::Router> New(authorization::Authorize auth, http::Middleware websocket,
                                  std::shared_ptr<Projection> projection, boot::Logger logger,
                                  Upload upload) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  // Unknown paths are answered in the same error form as the routes' own failures.
  router->SetNotFound([](http::Request&, http::Response& res) {
    rest::Response({kErrRouteNotFound.Text(), 404}, res);
  });
  auto presenter = std::make_shared<const Presenter>(logger);
  auto p = std::move(projection);

  // Captures `auth` by reference, which is fine only because `guard` is called while `New` runs.
  // It must not be captured by a handler.
  auto guard = [&auth](Priv privilege) {
    return auth.GivenScope(authorization::PathResource(privilege, "thing"));
  };
  using Body = std::function<void(http::Request&, http::Response&, uint64_t)>;
  // Adapts a handler that wants a thing's id. The id comes from the grant left by the guard, so a
  // route wrapped in this needs a guard that names the thing; without one every request ends in
  // 403.
  auto on_thing = [](Body body) -> http::Handler {
    return [body = std::move(body)](http::Request& req, http::Response& res) {
      // The authority never grants a named thing without naming its id; refuse if it did.
      auto id = AllowedId(req);
      if (!id) {
        res.WriteHeader(403);
        return;
      }
      body(req, res, *id);
    };
  };
  // A body that could not fit in a command is too large rather than bad.
  auto bad_request = [](const http::Request& req, http::Response& res) {
    // The decoders return the same empty result for both cases, so the count is repeated here to
    // choose between 413 and 400.
    if (TooManyValues(req)) return rest::Response({cmdclient::kErrTooLarge.Text(), 413}, res);
    rest::Response({kErrBadRequest.Text(), 400}, res);
  };

  // The list of things, as streamed JSON or, with `csv=true`, as a file built in one piece. Both
  // show just the things that the grant names.
  router->Get(
      "/",
      [presenter, p](http::Request& req, http::Response& res) {
        Params params = ParamsOf(req);
        std::vector<std::string> ids;
        if (const auto* grant = authorization::Granted(req)) {
          for (uint64_t id : grant->authorization().allowed_resources()) {
            ids.push_back(std::to_string(id));
          }
        }
        // Overwrites whatever `ids` the caller put in the query, so the grant decides what is
        // listed. Without a grant the list stays empty and the answer is `[]`. Dropping this line
        // would let the query choose the things.
        params.map()["ids"] = std::move(ids);
        if (req.QueryValue("csv") == "true") {
          auto file = p->ThingsPropertiesToCSV(params);
          if (!file) return presenter->Error(res, file.error());
          res.SetHeader("Content-Type", "multipart/form-data; charset=utf-8");
          res.SetHeader("Content-Disposition", "file; filename=\"things.csv\"");
          res.WriteHeader(200);
          res.Write(*file);
          return;
        }
        // Bad or unknown ids fail here, before status 200 is set, so they still get their proper
        // error answer.
        auto list = p->ListThings(params);
        if (!list) return presenter->Error(res, list.error());
        res.SetHeader("Content-Type", "application/json");
        res.WriteHeader(200);
        // Shared by the two callbacks of the stream: `next` stores the error before it reports
        // failure, and `failed` reads it. `failed` may therefore dereference it without a check.
        auto failure = std::make_shared<std::optional<veyra::Error>>();
        // The list holds a pointer to the projection, which `p` keeps alive.
        res.SetStream({.next =
                           [p, failure, list = std::move(*list)](std::string& out) mutable {
                             auto more = list.Next(out);
                             if (!more) {
                               *failure = more.error();
                               return http::BodyStream::Step::kFailed;
                             }
                             // The call that yields the last part already says that nothing
                             // follows, so no extra empty step is needed.
                             return *more ? http::BodyStream::Step::kMore
                                          : http::BodyStream::Step::kDone;
                           },
                       .failed = [presenter,
                                  failure](http::Response& r) { presenter->Error(r, **failure); }});
      },
      {rest::ItemsMiddleware, auth.GivenScope([](const http::Request& req) {
         authorization::Definition d;
         d.set_privilege(::authorization::READ);
         // The ids sit under a key of the middleware that stands before this guard in the list, so
         // their order matters. Without ids the definition names no thing and asks only for READ.
         if (const auto* ids = req.Value<std::vector<std::string>>(rest::kIdsKey)) {
           for (const auto& id : *ids) d.add_parameters(id);
         }
         return Result<authorization::Definition>(std::move(d));
       })});

  // Used by the import handler and by the body limit below, so the settings are moved into one
  // shared object; `upload` itself must not be used after this.
  auto upload_shared = std::make_shared<const Upload>(std::move(upload));
  router->Post(
      "/",
      [presenter, p, bad_request, auth, upload_shared](http::Request& req, http::Response& res) {
        // Decided before any decoding, since a multipart form is not JSON and would be refused as
        // a bad body.
        if (req.QueryValue("csv") == "true") {
          return ImportCsv(req, res, *p, auth, *upload_shared);
        }
        auto body = DecodeStruct(req);
        if (!body) return bad_request(req, res);
        presenter->EncodeOrError(
            res, p->CreateThing(ParamsOf(req), *body, authorization::GrantedTenant(req)), 201);
      },
      {auth.GivenScope(authorization::Privileged(::authorization::CREATE))});
  // The limit is chosen from the request's head, before the body is read. The test for `csv` has
  // to stay the same as in the handler above, or imports would be cut off at the ordinary limit.
  router->SetBodyLimit(
      "POST", "/",
      [limit = upload_shared->limit](const http::Request& head) -> std::optional<uint64_t> {
        // No value means that the server's usual limit applies, as for an ordinary creation.
        if (head.QueryValue("csv") != "true") return std::nullopt;
        // Never below the message size: an upload limit of up to half of `kMaxMessageSize` gives
        // `kMaxMessageSize`, and a larger one gives twice the upload limit.
        return std::max<uint64_t>(2 * limit, kMaxMessageSize);
      });

  std::vector<http::Middleware> read_thing{guard(::authorization::READ)};
  // Added behind the READ guard, so a connection is upgraded only for a caller who may read the
  // thing. An unset middleware is left out of the list.
  if (websocket) read_thing.push_back(std::move(websocket));
  router->Get("/{thing}",
              on_thing([presenter, p](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(res, p->Thing(ParamsOf(req), id), 200);
              }),
              std::move(read_thing));
  router->Patch("/{thing}", on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                  auto body = DecodeStruct(req);
                  if (!body) return bad_request(req, res);
                  presenter->EncodeOrError(res, p->UpdateThing(ParamsOf(req), id, *body), 200);
                }),
                {guard(::authorization::CONFIGURATION)});
  // Deleting a whole thing needs the DELETE privilege, whereas deleting one of its properties
  // further down counts as configuration.
  router->Delete("/{thing}", on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                   presenter->CodeOrError(res, p->DeleteThing(ParamsOf(req), id), 204);
                 }),
                 {guard(::authorization::DELETE)});
  // A clone is a new thing: besides reading the original the caller must be allowed to create
  // things. The creation guard runs first so that the handler sees the grant of the original.
  router->Post("/{thing}/clone",
               on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                 // A body is required here too, though `{}` is enough to get past the decoder.
                 auto body = DecodeStruct(req);
                 if (!body) return bad_request(req, res);
                 presenter->EncodeOrError(res, p->CloneThing(ParamsOf(req), id, *body), 201);
               }),
               {auth.GivenScope(authorization::Privileged(::authorization::CREATE)),
                guard(::authorization::READ)});

  router->Get("/{thing}/properties",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(res, p->PropertyValues(ParamsOf(req), id), 200);
              }),
              {guard(::authorization::READ)});
  // Adding a property changes the thing's definition and so needs CONFIGURATION. WRITE covers only
  // setting a value.
  router->Post("/{thing}/properties",
               on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                 auto body = DecodeStruct(req);
                 if (!body) return bad_request(req, res);
                 presenter->EncodeOrError(res, p->CreateProperty(ParamsOf(req), id, *body), 201);
               }),
               {guard(::authorization::CONFIGURATION)});
  router->Get("/{thing}/properties/{name}",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(
                    res, p->PropertyValue(ParamsOf(req), id, req.Param("name")), 200);
              }),
              {guard(::authorization::READ)});
  router->Patch("/{thing}/properties/{name}",
                on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                  auto body = DecodeStruct(req);
                  if (!body) return bad_request(req, res);
                  presenter->EncodeOrError(
                      res, p->UpdateProperty(ParamsOf(req), id, req.Param("name"), *body), 200);
                }),
                {guard(::authorization::CONFIGURATION)});
  router->Delete("/{thing}/properties/{name}",
                 on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                   presenter->CodeOrError(
                       res, p->DeleteProperty(ParamsOf(req), id, req.Param("name")), 204);
                 }),
                 {guard(::authorization::CONFIGURATION)});
  // Sets a value. The body repeats the property's name, as in `{"level":23}`, and another name
  // answers 404. The status is 202 because the projection answers with the commander's reply and
  // does not wait for the write to take effect.
  router->Put("/{thing}/properties/{name}",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                auto body = DecodeStruct(req);
                if (!body) return bad_request(req, res);
                presenter->EncodeOrError(
                    res, p->WriteIntent(ParamsOf(req), id, req.Param("name"), *body), 202);
              }),
              {guard(::authorization::WRITE)});

  router->Get("/{thing}/actions",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(res, p->ActionsMap(ParamsOf(req), id), 200);
              }),
              {guard(::authorization::READ)});
  // No action is named in the path, so an empty name is passed and the body must name exactly one;
  // none or several answer 400.
  router->Post(
      "/{thing}/actions", on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
        auto body = DecodeSchedule(req);
        if (!body) return bad_request(req, res);
        presenter->EncodeOrError(res, p->ScheduleAction(ParamsOf(req), id, "", *body), 201);
      }),
      {guard(::authorization::ACTIONS)});
  // A limit of 1 makes the answer the newest item itself, or null when the action has none.
  router->Get("/{thing}/actions/{name}",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(
                    res, p->ActionQueue(ParamsOf(req), id, req.Param("name"), 1), 200);
              }),
              {guard(::authorization::READ)});
  // A limit of 10 changes the shape as well as the length: an object with `items` and `amount`. A
  // path ending in `/history` also fits the `{item}` pattern further down, and if that one won,
  // `history` would be looked up as an item id.
  router->Get("/{thing}/actions/{name}/history",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(
                    res, p->ActionQueue(ParamsOf(req), id, req.Param("name"), 10), 200);
              }),
              {guard(::authorization::READ)});
  // The name in the path and the one in the body must agree, otherwise the projection refuses with
  // `kErrWrongAction`, answered as 404.
  router->Post("/{thing}/actions/{name}",
               on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                 auto body = DecodeSchedule(req);
                 if (!body) return bad_request(req, res);
                 presenter->EncodeOrError(
                     res, p->ScheduleAction(ParamsOf(req), id, req.Param("name"), *body), 201);
               }),
               {guard(::authorization::ACTIONS)});
  router->Get("/{thing}/actions/{name}/{item}",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(
                    res, p->ActionRequest(ParamsOf(req), id, req.Param("name"), req.Param("item")),
                    200);
              }),
              {guard(::authorization::READ)});
  // Cancelling needs the same ACTIONS privilege as scheduling. The 204 follows the commander's
  // reply and does not wait for an event about the item.
  router->Delete(
      "/{thing}/actions/{name}/{item}",
      on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
        presenter->CodeOrError(
            res, p->ActionCancel(ParamsOf(req), id, req.Param("name"), req.Param("item")), 204);
      }),
      {guard(::authorization::ACTIONS)});

  router->Get("/{thing}/events",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(res, p->EventsMap(ParamsOf(req), id), 200);
              }),
              {guard(::authorization::READ)});
  // As with actions, the limit separates the two routes: 1 here and 10 for the history below.
  router->Get(
      "/{thing}/events/{name}", on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
        presenter->EncodeOrError(res, p->EventQueue(ParamsOf(req), id, req.Param("name"), 1), 200);
      }),
      {guard(::authorization::READ)});
  router->Get("/{thing}/events/{name}/history",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(
                    res, p->EventQueue(ParamsOf(req), id, req.Param("name"), 10), 200);
              }),
              {guard(::authorization::READ)});
  return router;
}

}  // namespace veyra::module::things::router
