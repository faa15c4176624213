/*
 * Turns HTTP requests about agents and controllers into calls on the agency repository, and its
 * results into answers. The two builders at the end bind paths to handlers and put an
 * authorization step in front of them; that step leaves a grant on the request, and the handlers
 * take the agent id, the tenant or the thing ids from it. Small decoders read the bodies and
 * report a bad one as an empty optional or a failure, before the repository is touched. The
 * handlers of a router share one presenter, which looks repository failures up in a status table.
 */
#include "module/agency/internal/rest/router.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/database/models/encoding.h"
#include "common/rest/rest_error.h"
#include "common/utils/strings.h"
#include "module/agency/internal/types/errors.h"
#include "platform/http/admission.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::agency::rest {
namespace {

using nlohmann::ordered_json;
using Priv = ::authorization::Privilege;
namespace errs = types;
namespace models = ::veyra::database::models;

// The failures a client is told about, with the status of each. A failure without a row is
// answered 500 and its text is kept from the client, so a new error that the client should read
// needs a row here. The rows hold addresses, so the error objects must live as long as the
// presenter.
std::vector<veyra::rest::Mapped> Table() {
  return {
      {&errs::kErrAgentAlreadyExists, 400},
      {&errs::kErrAgentNameInvalid, 400},
      {&errs::kErrAgentTypeInvalid, 400},
      {&errs::kErrAgentTypeNotMatch, 400},
      {&errs::kErrAgentThingAssigned, 400},
      {&errs::kErrAgentRunning, 400},
      {&errs::kErrMissingControllerId, 400},
      {&errs::kErrAgentNotRunning, 400},
      {&errs::kErrAgentControllerAssigned, 400},
      {&errs::kErrDeletingAgent, 400},
      {&errs::kErrAgentAlreadyInstalled, 400},
      {&errs::kErrAgentNotInstalled, 400},
      {&errs::kErrBadOutputFormat, 400},
      {&errs::kErrConfigInvalid, 400},
      {&errs::kErrAgentDisabled, 400},
      {&errs::kErrAgentEnabled, 400},
      {&errs::kErrInvalidJSON, 400},
      {&errs::kErrAgentNotFound, 404},
      {&errs::kErrControllerNotFound, 404},
      {&errs::kErrInvalidDuration, 400},
      {&errs::kErrRequestLimitExceeded, 429},
      {&errs::kErrLogsNotDelivered, 502},
  };
}

// Has no row in Table(): the scope function of the thing routes returns it, and the request ends
// there with 400, before a handler could hand it to the presenter.
const Error kErrThingList = Error::New("the body must be a JSON array of thing names or ids");

// The one place that fixes the layout of JSON answers. It is a template because ordered_json and
// json are different types and both must come out alike.
std::string Write(const auto& doc) {
  return json::Write(doc, json::WriteOptions{.indent = 2, .trailing_newline = true});
}

// The agent the authority resolved from {agent}: the first allowed id, 0 when there is none
// (no agent has it, so the request ends in "agent not found").
uint64_t AgentId(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  // The emptiness test has to come before the read of element 0, which is out of range in an empty
  // field.
  if (grant == nullptr || grant->authorization().allowed_resources().empty()) return 0;
  return grant->authorization().allowed_resources(0);
}

// The names of the query parameter "names": its first value split at ",", empty pieces dropped.
std::vector<std::string> QueryList(const http::Request& req) {
  // For example "?names=a,,b" gives the two names a and b.
  return utils::SplitString(req.QueryValue("names"), ',');
}

// The body's list of thing names or ids; null stands for none.
Result<std::vector<std::string>> ThingList(const http::Request& req) {
  auto j = json::Parse(req.Body());
  if (j.is_null()) return std::vector<std::string>{};
  // Text that does not parse comes back as a discarded value, so it is refused here together with
  // valid JSON of another kind, such as {"a":1}.
  if (j.is_discarded() || !j.is_array()) return Fail(kErrThingList);
  std::vector<std::string> out;
  for (const auto& item : j) {
    // One wrong item refuses the whole list: ["mb01", 3] fails, and the name already collected is
    // dropped with `out`.
    if (!item.is_string()) return Fail(kErrThingList);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A text member: absent or null leaves `out`; another kind than a string fails.
bool ReadText(const nlohmann::json& body, const char* key, std::string& out) {
  // Looked up with find because operator[] on a const object is undefined for a key that is not
  // there.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The creation body: name, type, description, title and deny_thing; nothing else is taken.
std::optional<types::Agent> DecodeCreation(const http::Request& req) {
  auto body = json::Parse(req.Body());
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  types::Agent a;
  auto& r = a.record;
  // The first member of a wrong kind ends the decoding, and the half-filled agent is dropped. A
  // missing name or type passes here with the record's initial value, so judging it is left to the
  // repository.
  if (!ReadText(body, "name", r.Name) || !ReadText(body, "type", r.Type) ||
      !ReadText(body, "description", r.Description) || !ReadText(body, "title", r.Title)) {
    return std::nullopt;
  }
  // Absent or null keeps the record's initial value. Only true and false are taken: 1 or "true"
  // refuses the body.
  if (auto it = body.find("deny_thing"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.DenyThing = it->get<bool>();
  }
  return a;
}

// A member that may be absent (no change), null (cleared) or a string.
bool ReadMetaString(const nlohmann::json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  if (it->is_null()) {
    // An optional that holds an empty text, not an empty optional: the latter stands for "no
    // change" and the member would keep its old value.
    out = std::string();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The patch body. Description and title tell absent from null, while the name goes through
// ReadText, so a null name counts as absent and cannot clear anything. For example {"title": null,
// "description": "x"} sets the title to "", the description to "x" and leaves the name as
// AgentMeta starts it. A body that is no object gives nullopt, which the route answers with 400.
std::optional<agency::AgentMeta> DecodeMeta(const http::Request& req) {
  auto body = json::Parse(req.Body());
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  agency::AgentMeta meta;
  if (!ReadText(body, "name", meta.Name) ||
      !ReadMetaString(body, "description", meta.Description) ||
      !ReadMetaString(body, "title", meta.Title)) {
    return std::nullopt;
  }
  return meta;
}

// The install body: "username" and "password", both optional texts.
std::optional<agency::InstallCredentials> DecodeCredentials(const http::Request& req) {
  auto body = json::Parse(req.Body());
  if (body.is_discarded() || !(body.is_object() || body.is_null())) return std::nullopt;
  agency::InstallCredentials creds;
  // A JSON null is a valid request without credentials, so both texts stay as InstallCredentials
  // starts them.
  if (body.is_null()) return creds;
  if (!ReadText(body, "username", creds.Username) || !ReadText(body, "password", creds.Password)) {
    return std::nullopt;
  }
  return creds;
}

// The registration body: no body, no member or an empty text ask for no duration.
std::optional<std::optional<Duration>> DecodeAssociation(const http::Request& req) {
  // Tested before parsing, since an empty text is not a JSON document. The two optionals mean
  // different things: an empty outer one is a bad body, an empty inner one is a good body that
  // asks for no duration. The inner type is therefore spelled out in these returns; a plain
  // nullopt would empty the outer one and turn the request into a 400.
  if (req.Body().empty()) return std::optional<Duration>();
  auto body = json::Parse(req.Body());
  if (body.is_discarded() || !(body.is_object() || body.is_null())) return std::nullopt;
  if (body.is_null()) return std::optional<Duration>();
  auto it = body.find("duration");
  if (it == body.end() || it->is_null()) return std::optional<Duration>();
  // A number is refused, so {"duration": 60} is a bad body; the duration has to be a text that
  // ParseDuration accepts.
  if (!it->is_string()) return std::nullopt;
  const auto text = it->get<std::string>();
  if (text.empty()) return std::optional<Duration>();
  auto d = ParseDuration(text);
  if (!d) return std::nullopt;
  return std::optional<Duration>(*d);
}

// Shared by the agent and the acknowledgment. The status is written even when its code has no
// name: code 40 with the reason "why" gives {"status":"","reason":"why"}. The reason is left out
// when empty.
ordered_json StateJson(const models::AgentState& state) {
  ordered_json out = ordered_json::object();
  out["status"] = models::StateTypeToJson(state.Status);
  if (!state.Reason.empty()) out["reason"] = state.Reason;
  return out;
}

// The tenant inside an agent. Its keys are capitalised and empty texts are written as "", unlike
// in the other forms here, which leave some empty members out.
ordered_json TenantJson(const models::Tenant& t) {
  ordered_json out = ordered_json::object();
  out["ID"] = t.ID;
  out["Name"] = t.Name;
  out["Title"] = t.Title;
  out["Description"] = t.Description;
  // The logo is raw bytes, which need not be valid UTF-8 and so cannot stand in a JSON text; the
  // bytes 01 02 become "AQI=". No logo gives null. Both branches are spelled as ordered_json
  // because ?: needs one type.
  out["Logo"] = t.Logo.empty() ? ordered_json() : ordered_json(models::Base64Encode(t.Logo));
  out["Management"] = t.Management;
  return out;
}

}  // namespace

// Matching and logging are left to the shared presenter, which gets this module's table; only the
// indented form of the answers is added here.
Presenter::Presenter(boot::Logger logger)
    : table_(std::move(logger), Table(), "internal error during request") {}

// A wrapped failure matches by what it wraps, but the body carries the text of `err` itself:
// kErrConfigInvalid wrapped with "name: is required" gives 400 and {"error": "name: is required"}.
// Without a match the text goes to the log and not into the answer.
void Presenter::Error(http::Response& res, const veyra::Error& err) const {
  const veyra::rest::Mapped* m = table_.Match(err);
  if (m == nullptr) {
    table_.Internal(res, "internal error during request", err);
    return;
  }
  ordered_json body = ordered_json::object();
  body["error"] = err.Text();
  veyra::rest::WriteJson(res, m->status, Write(body));
}

// The members come out in the order in which they were put in.
void Presenter::Encode(http::Response& res, const ordered_json& doc, int status) const {
  veyra::rest::WriteJson(res, status, Write(doc));
}

// For documents held as plain json, whose objects are sorted by key and not kept in insertion
// order.
void Presenter::Encode(http::Response& res, const nlohmann::json& doc, int status) const {
  veyra::rest::WriteJson(res, status, Write(doc));
}

// The text goes out as it is, without JSON quoting or an added newline; the headers are set before
// it is written.
void Presenter::WriteFile(http::Response& res, std::string_view text) const {
  res.SetHeader("Content-Type", "multipart/form-data; charset=utf-8");
  res.SetHeader("Content-Disposition", "file; filename=\"config.yml\"");
  res.Write(text);
}

// The order of the assignments is the order of the members in the answer, and the tests compare it
// as text. Description and title are left out when empty, but controller_id is written even as "",
// "Controller" is a constant null, and "Tenant" is null unless the agent carries its tenant.
ordered_json AgentJson(const types::Agent& agent) {
  const auto& r = agent.record;
  ordered_json out = ordered_json::object();
  out["id"] = r.ID;
  out["name"] = r.Name;
  out["token"] = r.Token;
  out["type"] = r.Type;
  if (!r.Description.empty()) out["description"] = r.Description;
  out["controller_id"] = agent.ControllerID();
  out["Controller"] = nullptr;
  out["state"] = StateJson(r.State);
  if (!r.Title.empty()) out["title"] = r.Title;
  out["enabled"] = r.Enabled;
  out["deny_thing"] = r.DenyThing;
  out["TenantId"] = r.TenantID;
  out["Tenant"] = agent.tenant ? TenantJson(*agent.tenant) : ordered_json();
  return out;
}

// The answer to commands such as start or stop: the agent's id as a number, a timestamp and the
// state reported with it.
ordered_json AckJson(const agency::ControllerAcknowledgment& ack) {
  ordered_json out = ordered_json::object();
  out["agentId"] = ack.AgentId;
  out["timestamp"] = ack.Timestamp;
  out["state"] = StateJson(ack.State);
  return out;
}

// The id and the online flag are written in any case, so an offline controller shows "online":
// false; the other members are left out when empty.
ordered_json ControllerJson(const controller::Metadata& md) {
  ordered_json out = ordered_json::object();
  if (!md.Arch.empty()) out["arch"] = md.Arch;
  if (!md.Os.empty()) out["os"] = md.Os;
  if (!md.Mac.empty()) out["mac"] = md.Mac;
  out["id"] = md.Id;
  if (!md.Name.empty()) out["name"] = md.Name;
  out["online"] = md.Online;
  return out;
}

// The id is written as a text, unlike the agent's number: thing 9 gives "id":"9". An empty title
// or description is left out.
ordered_json ThingJson(const types::Thing& thing) {
  ordered_json out = ordered_json::object();
  out["id"] = std::to_string(thing.ID);
  out["name"] = thing.Name;
  if (!thing.Title.empty()) out["title"] = thing.Title;
  if (!thing.Description.empty()) out["description"] = thing.Description;
  return out;
}

// The handlers copy the shared pointers `p` and `repo`, so presenter and repository live as long
// as the returned router does. The member order of the middleware list and handler is the same for
// each route: path, handler, then the question put to the authority.
std::shared_ptr<http::Router> NewAgencyRouter(std::shared_ptr<agency::Repository> repository,
                                              authorization::Authorize auth, boot::Logger logger) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  auto p = std::make_shared<const Presenter>(logger);
  auto repo = std::move(repository);

  // Holds `auth` by reference, so it may be called only while the routes are being built. A
  // handler that used it would outlive the parameter.
  auto guard = [&auth](Priv privilege) {
    return auth.GivenScope(authorization::PathResource(privilege, "agent"));
  };
  // Routes that answer with an agent object or a failure.
  auto agent_or_error = [p](http::Response& res, const Result<types::Agent>& a, int status) {
    if (!a) return p->Error(res, a.error());
    p->Encode(res, AgentJson(*a), status);
  };
  auto no_content_or_error = [p](http::Response& res, const Status& st) {
    if (!st) return p->Error(res, st.error());
    res.WriteHeader(204);
  };
  auto ack_or_error = [p](http::Response& res,
                          const Result<agency::ControllerAcknowledgment>& ack) {
    if (!ack) return p->Error(res, ack.error());
    p->Encode(res, AckJson(*ack));
  };

  router->Get("/",
              [p, repo](http::Request& req, http::Response& res) {
                // The ids come from the grant and not from the query, so the list holds what the
                // authority allowed for the names asked. Without a grant it stays empty.
                std::vector<uint64_t> ids;
                if (const auto* grant = authorization::Granted(req)) {
                  for (uint64_t id : grant->authorization().allowed_resources()) ids.push_back(id);
                }
                auto agents = repo->FindAll(ids);
                if (!agents) return p->Error(res, agents.error());
                // Starts as an array so that an empty result is written as [] and not as null.
                ordered_json out = ordered_json::array();
                for (const auto& a : *agents) out.push_back(AgentJson(a));
                p->Encode(res, out);
              },
              {auth.GivenScope([](const http::Request& req) {
                authorization::Definition d;
                d.set_privilege(::authorization::READ);
                // "?names=a,b" asks the authority about a and b; without names the question
                // carries the privilege alone.
                for (const auto& name : QueryList(req)) d.add_parameters(name);
                return Result<authorization::Definition>(std::move(d));
              })});

  router->Post("/",
               [=](http::Request& req, http::Response& res) {
                 // The handler cannot tell which member was wrong, so a bad body gets a bare 400
                 // without an error text.
                 auto agent = DecodeCreation(req);
                 if (!agent) return res.WriteHeader(400);
                 // The tenant is taken from the grant, so the body cannot choose it. Create works
                 // on the agent in place, and the same object, now with its id, is encoded below.
                 if (auto st = repo->Create(*agent, authorization::GrantedTenant(req)); !st) {
                   return p->Error(res, st.error());
                 }
                 p->Encode(res, AgentJson(*agent), 201);
               },
               {auth.GivenScope(authorization::Privileged(::authorization::CREATE))});

  router->Get("/{agent}",
              [=](http::Request& req, http::Response& res) {
                agent_or_error(res, repo->Find(AgentId(req)), 200);
              },
              {guard(::authorization::READ)});
  router->Patch("/{agent}",
                [=](http::Request& req, http::Response& res) {
                  auto meta = DecodeMeta(req);
                  if (!meta) return res.WriteHeader(400);
                  agent_or_error(res, repo->Update(AgentId(req), *meta), 200);
                },
                {guard(::authorization::WRITE)});
  router->Delete("/{agent}",
                 [=](http::Request& req, http::Response& res) {
                   no_content_or_error(res, repo->Delete(AgentId(req)));
                 },
                 {guard(::authorization::DELETE)});
  router->Post("/{agent}/refreshtoken",
               [=](http::Request& req, http::Response& res) {
                 agent_or_error(res, repo->RefreshToken(AgentId(req)), 200);
               },
               {guard(::authorization::WRITE)});
  router->Post("/{agent}/enable",
               [=](http::Request& req, http::Response& res) {
                 ack_or_error(res, repo->Enable(AgentId(req)));
               },
               {guard(::authorization::WRITE)});
  router->Post("/{agent}/disable",
               [=](http::Request& req, http::Response& res) {
                 ack_or_error(res, repo->Disable(AgentId(req)));
               },
               {guard(::authorization::WRITE)});

  router->Get("/{agent}/things",
              [=](http::Request& req, http::Response& res) {
                auto things = repo->FindThings(AgentId(req), req.QueryValue("output"));
                if (!things) return p->Error(res, things.error());
                ordered_json out = ordered_json::array();
                // The result carries two lists, and is_full tells which one to read: whole things
                // become objects, the other form an array of plain texts.
                if (things->is_full) {
                  for (const auto& t : things->full) out.push_back(ThingJson(t));
                } else {
                  for (const auto& t : things->texts) out.push_back(t);
                }
                p->Encode(res, out);
              },
              {guard(::authorization::READ)});

  // The things named in the body are resolved and checked (READ) by the authority as
  // references; an empty list names no thing and changes nothing. A head let in before its body
  // is read asks for the agent alone.
  auto with_things =
      auth.GivenScope([](const http::Request& req) -> Result<authorization::Definition> {
        authorization::Definition d;
        d.set_privilege(::authorization::WRITE);
        d.add_parameters(req.Param("agent"));
        // Has to stand before ThingList, which would otherwise parse a body that has not arrived.
        if (http::BodyPending(req)) return d;
        // A body that is no list of texts ends here, so the authority is not asked at all.
        VEYRA_TRY_ASSIGN(things, ThingList(req));
        // Even a call to mutable_references() marks the field as present, and references without a
        // name can be answered with every thing of the tenant. The field must stay unset for an
        // empty list, or a removal of [] could remove them all.
        if (!things.empty()) {
          d.mutable_references()->set_scope(::authorization::THINGS);
          for (const auto& t : things) d.mutable_references()->add_parameters(t);
        }
        return d;
      });
  using ThingsOp = Status (agency::Repository::*)(uint64_t, const std::vector<uint64_t>&);
  // Builds the handler for adding and for removing; `op` is the repository method that makes the
  // difference.
  auto things_route = [=](ThingsOp op) {
    return [=](http::Request& req, http::Response& res) {
      // The body is read a second time because the grant does not tell whether the client named
      // anything: for [] it may still carry references, and acting on these would change things
      // nobody asked for.
      auto named = ThingList(req);
      const auto* grant = authorization::Granted(req);
      if (!named || named->empty() || grant == nullptr) return res.WriteHeader(204);
      // The ids come from the authority's resolved references; the names in the body are not
      // looked up here.
      std::vector<uint64_t> ids(grant->authorization().references().begin(),
                                grant->authorization().references().end());
      // No name led to an id, so there is nothing to do and the repository is not called.
      if (ids.empty()) return res.WriteHeader(204);
      no_content_or_error(res, ((*repo).*op)(AgentId(req), ids));
    };
  };
  router->Put("/{agent}/things", things_route(&agency::Repository::AddThings), {with_things});
  router->Put("/{agent}/things/remove", things_route(&agency::Repository::RemoveThings),
              {with_things});
  router->Post("/{agent}/things/allow",
               [=](http::Request& req, http::Response& res) {
                 no_content_or_error(res, repo->AllowThings(AgentId(req)));
               },
               {guard(::authorization::WRITE)});
  router->Post("/{agent}/things/deny",
               [=](http::Request& req, http::Response& res) {
                 no_content_or_error(res, repo->DenyThings(AgentId(req)));
               },
               {guard(::authorization::WRITE)});

  router->Get("/{agent}/controller",
              [=](http::Request& req, http::Response& res) {
                auto controller = repo->GetAssignedController(AgentId(req));
                if (!controller) return p->Error(res, controller.error());
                // Uses the value's own conversion to JSON and not ControllerJson, so a change to
                // ControllerJson does not reach this answer.
                p->Encode(res, nlohmann::json(*controller));
              },
              {guard(::authorization::READ)});
  router->Put("/{agent}/controller",
              [=](http::Request& req, http::Response& res) {
                std::string id(req.Body());
                // The body is the bare id, not JSON. One final newline is cut, so "ctl\n" becomes
                // "ctl"; the empty test comes first because back() is undefined on an empty
                // string.
                if (!id.empty() && id.back() == '\n') id.pop_back();
                no_content_or_error(res, repo->AssignController(AgentId(req), id));
              },
              {guard(::authorization::WRITE)});
  router->Delete("/{agent}/controller",
                 [=](http::Request& req, http::Response& res) {
                   no_content_or_error(res, repo->RemoveController(AgentId(req), false));
                 },
                 {guard(::authorization::WRITE)});
  router->Post("/{agent}/controller/install",
               [=](http::Request& req, http::Response& res) {
                 auto creds = DecodeCredentials(req);
                 if (!creds) return res.WriteHeader(400);
                 ack_or_error(res, repo->InstallAgent(AgentId(req), *creds));
               },
               {guard(::authorization::WRITE)});
  using AckOp = Result<agency::ControllerAcknowledgment> (agency::Repository::*)(uint64_t);
  // Serves the commands that need the agent's id and nothing else. The call is written (*repo).*op
  // because shared_ptr has no ->* operator.
  auto ack_route = [=](AckOp op) {
    return [=](http::Request& req, http::Response& res) {
      ack_or_error(res, ((*repo).*op)(AgentId(req)));
    };
  };
  router->Post("/{agent}/controller/start", ack_route(&agency::Repository::StartAgent),
               {guard(::authorization::WRITE)});
  router->Post("/{agent}/controller/stop", ack_route(&agency::Repository::StopAgent),
               {guard(::authorization::WRITE)});
  router->Post("/{agent}/controller/restart", ack_route(&agency::Repository::RestartAgent),
               {guard(::authorization::WRITE)});
  router->Post("/{agent}/controller/reset", ack_route(&agency::Repository::ResetAgent),
               {guard(::authorization::WRITE)});
  // Shares the handler of the commands above but asks for READ, as it is a query.
  router->Get("/{agent}/controller/status", ack_route(&agency::Repository::StatusAgent),
              {guard(::authorization::READ)});
  router->Get("/{agent}/controller/logs",
              [=](http::Request& req, http::Response& res) {
                auto log = repo->LogsAgent(AgentId(req));
                if (!log) return p->Error(res, log.error());
                res.SetHeader("Content-Type", "text/plain; charset=utf-8");
                // Hands the text over instead of copying it, so `log` must not be read after this.
                res.WriteBody(std::move(*log));
              },
              {guard(::authorization::READ)});

  router->Get("/{agent}/config",
              [=](http::Request& req, http::Response& res) {
                // Only the exact text "true" selects the file; "1" or "TRUE" gets the JSON form.
                if (req.QueryValue("file") == "true") {
                  auto file = repo->GetConfigurationFile(AgentId(req));
                  if (!file) return p->Error(res, file.error());
                  return p->WriteFile(res, *file);
                }
                auto config = repo->GetConfiguration(AgentId(req));
                if (!config) return p->Error(res, config.error());
                p->Encode(res, *config);
              },
              {guard(::authorization::READ)});
  router->Patch("/{agent}/config",
                [=](http::Request& req, http::Response& res) {
                  // The body is passed on undecoded, so a bad configuration shows up as a failure
                  // of the repository and not as a bare 400.
                  no_content_or_error(res, repo->SetConfig(AgentId(req), req.Body()));
                },
                {guard(::authorization::WRITE)});
  return router;
}

// Works like the agents router, except that the controller's id is taken straight from the path.
// The calls therefore pass the tenant of the grant along with it. `guard` is a finished middleware
// here, not a function, because the question does not depend on the path.
std::shared_ptr<http::Router> NewControllerRouter(std::shared_ptr<agency::Repository> repository,
                                                  authorization::Authorize auth,
                                                  boot::Logger logger) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  auto p = std::make_shared<const Presenter>(logger);
  auto repo = std::move(repository);
  auto guard = auth.GivenScope(authorization::Privileged(::authorization::READ));
  // Registration tokens and deletions are for the administrators of the tenant's agents.
  auto admin = auth.GivenTenantAdmin(::authorization::AGENTS);

  router->Get("/",
              [=](http::Request& req, http::Response& res) {
                auto controllers = repo->GetControllers(authorization::GrantedTenant(req));
                if (!controllers) return p->Error(res, controllers.error());
                ordered_json out = ordered_json::array();
                for (const auto& md : *controllers) out.push_back(ControllerJson(md));
                p->Encode(res, out);
              },
              {guard});
  router->Post("/",
               [=](http::Request& req, http::Response& res) {
                 auto duration = DecodeAssociation(req);
                 if (!duration) return res.WriteHeader(400);
                 // `*duration` is still an optional: empty when the client asked for no duration.
                 auto token =
                     repo->RequestAssociation(*duration, authorization::GrantedTenant(req));
                 if (!token) return p->Error(res, token.error());
                 ordered_json out = ordered_json::object();
                 // Written from the token and not from the request, so the client learns the
                 // duration even when it named none.
                 out["duration"] = FormatDuration(token->duration);
                 out["token"] = token->token;
                 p->Encode(res, out);
               },
               {admin});
  router->Get("/{controller}",
              [=](http::Request& req, http::Response& res) {
                auto md =
                    repo->GetController(req.Param("controller"), authorization::GrantedTenant(req));
                if (!md) return p->Error(res, md.error());
                p->Encode(res, ControllerJson(*md));
              },
              {guard});
  router->Delete("/{controller}",
                 [=](http::Request& req, http::Response& res) {
                   auto st = repo->DeleteController(req.Param("controller"),
                                                    authorization::GrantedTenant(req));
                   if (!st) return p->Error(res, st.error());
                   res.WriteHeader(204);
                 },
                 {admin});
  return router;
}

}  // namespace veyra::module::agency::rest
