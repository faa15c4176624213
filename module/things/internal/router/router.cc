#include "module/things/internal/router/router.h"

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
#include "platform/json/parse.h"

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

Params ParamsOf(const http::Request& req) { return Params(Params::Map(req.QueryValues())); }

// The id of the thing that {thing} names: the authority resolved it, the handler never does.
std::optional<uint64_t> AllowedId(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  if (grant == nullptr || grant->authorization().allowed_resources().empty()) return std::nullopt;
  return grant->authorization().allowed_resources(0);
}

uint64_t Tenant(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  return grant == nullptr ? 0 : grant->information().tenant();
}

std::optional<nlohmann::json> ParseBody(const http::Request& req) {
  // A body nested too deep is refused here, before it is converted level by level.
  auto j = json::Parse(req.Body());
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<google::protobuf::Struct> DecodeStruct(const http::Request& req) {
  auto j = ParseBody(req);
  if (!j || !j->is_object()) return std::nullopt;
  return utils::ToValue(*j).struct_value();
}

std::optional<ActionSchedule> DecodeSchedule(const http::Request& req) {
  auto j = ParseBody(req);
  if (!j || !j->is_object()) return std::nullopt;
  ActionSchedule out;
  for (const auto& [name, entry] : j->items()) {
    if (entry.is_null()) {
      out[name] = std::nullopt;
      continue;
    }
    if (!entry.is_object()) return std::nullopt;
    auto input = entry.find("input");
    if (input == entry.end() || input->is_null()) {
      out[name] = std::nullopt;
    } else {
      out[name] = utils::ToValue(*input);
    }
  }
  return out;
}

}  // namespace

Presenter::Presenter(boot::Logger logger) : rest_(std::move(logger), Table()) {}

void Presenter::Error(http::Response& res, const veyra::Error& err) const {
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
  std::string body = data::Encode(*doc);
  res.SetHeader("Content-Type", "application/json");
  res.WriteHeader(status);
  res.Write(body);
}

void Presenter::CodeOrError(http::Response& res, const Status& st, int status) const {
  if (!st) {
    Error(res, st.error());
    return;
  }
  res.WriteHeader(status);
}

std::shared_ptr<http::Router> New(authorization::Authorize auth, http::Middleware websocket,
                                  std::shared_ptr<Projection> projection, boot::Logger logger) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  router->SetNotFound([](http::Request&, http::Response& res) {
    rest::Response({kErrRouteNotFound.Text(), 404}, res);
  });
  auto presenter = std::make_shared<const Presenter>(logger);
  auto p = std::move(projection);

  auto guard = [&auth](Priv privilege) {
    return auth.GivenScope(authorization::PathResource(privilege, "thing"));
  };
  using Body = std::function<void(http::Request&, http::Response&, uint64_t)>;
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
  auto bad_request = [](http::Response& res) { rest::Response({kErrBadRequest.Text(), 400}, res); };

  router->Get("/",
              [presenter, p](http::Request& req, http::Response& res) {
                Params params = ParamsOf(req);
                std::vector<std::string> ids;
                if (const auto* grant = authorization::Granted(req)) {
                  for (uint64_t id : grant->authorization().allowed_resources()) {
                    ids.push_back(std::to_string(id));
                  }
                }
                params.map()["ids"] = std::move(ids);
                presenter->EncodeOrError(res, p->Things(params), 200);
              },
              {rest::ItemsMiddleware, auth.GivenScope([](const http::Request& req) {
                 authorization::Definition d;
                 d.set_privilege(::authorization::READ);
                 if (const auto* ids = req.Value<std::vector<std::string>>(rest::kIdsKey)) {
                   for (const auto& id : *ids) d.add_parameters(id);
                 }
                 return Result<authorization::Definition>(std::move(d));
               })});

  router->Post("/",
               [presenter, p, bad_request](http::Request& req, http::Response& res) {
                 auto body = DecodeStruct(req);
                 if (!body) return bad_request(res);
                 presenter->EncodeOrError(res, p->CreateThing(ParamsOf(req), *body, Tenant(req)),
                                          201);
               },
               {auth.GivenScope(authorization::Privileged(::authorization::CREATE))});

  std::vector<http::Middleware> read_thing{guard(::authorization::READ)};
  if (websocket) read_thing.push_back(std::move(websocket));
  router->Get("/{thing}",
              on_thing([presenter, p](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(res, p->Thing(ParamsOf(req), id), 200);
              }),
              std::move(read_thing));
  router->Patch("/{thing}", on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                  auto body = DecodeStruct(req);
                  if (!body) return bad_request(res);
                  presenter->EncodeOrError(res, p->UpdateThing(ParamsOf(req), id, *body), 200);
                }),
                {guard(::authorization::CONFIGURATION)});
  router->Delete("/{thing}", on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                   presenter->CodeOrError(res, p->DeleteThing(ParamsOf(req), id), 204);
                 }),
                 {guard(::authorization::DELETE)});
  // A clone is a new thing: besides reading the original the caller must be allowed to create
  // things. The creation guard runs first so that the handler sees the grant of the original.
  router->Post("/{thing}/clone",
               on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                 auto body = DecodeStruct(req);
                 if (!body) return bad_request(res);
                 presenter->EncodeOrError(res, p->CloneThing(ParamsOf(req), id, *body), 201);
               }),
               {auth.GivenScope(authorization::Privileged(::authorization::CREATE)),
                guard(::authorization::READ)});

  router->Get("/{thing}/properties",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(res, p->PropertyValues(ParamsOf(req), id), 200);
              }),
              {guard(::authorization::READ)});
  router->Post("/{thing}/properties",
               on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                 auto body = DecodeStruct(req);
                 if (!body) return bad_request(res);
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
                  if (!body) return bad_request(res);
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
  router->Put("/{thing}/properties/{name}",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                auto body = DecodeStruct(req);
                if (!body) return bad_request(res);
                presenter->EncodeOrError(
                    res, p->WriteIntent(ParamsOf(req), id, req.Param("name"), *body), 202);
              }),
              {guard(::authorization::WRITE)});

  router->Get("/{thing}/actions",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(res, p->ActionsMap(ParamsOf(req), id), 200);
              }),
              {guard(::authorization::READ)});
  router->Post(
      "/{thing}/actions", on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
        auto body = DecodeSchedule(req);
        if (!body) return bad_request(res);
        presenter->EncodeOrError(res, p->ScheduleAction(ParamsOf(req), id, "", *body), 201);
      }),
      {guard(::authorization::ACTIONS)});
  router->Get("/{thing}/actions/{name}",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(
                    res, p->ActionQueue(ParamsOf(req), id, req.Param("name"), 1), 200);
              }),
              {guard(::authorization::READ)});
  router->Get("/{thing}/actions/{name}/history",
              on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                presenter->EncodeOrError(
                    res, p->ActionQueue(ParamsOf(req), id, req.Param("name"), 10), 200);
              }),
              {guard(::authorization::READ)});
  router->Post("/{thing}/actions/{name}",
               on_thing([=](http::Request& req, http::Response& res, uint64_t id) {
                 auto body = DecodeSchedule(req);
                 if (!body) return bad_request(res);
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
