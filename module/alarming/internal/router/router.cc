/*
 * Serves the alarm module over HTTP with four routers: configuration, history, live status and
 * reaction templates. A Group ties a route to its authorization guard; once the guard has passed,
 * a handler takes the thing, tenant or user from the grant, decodes the body if it needs one, and
 * calls either the repository (cache) or the controller (ctrl). Results and errors leave through a
 * shared Presenter, which turns known errors into statuses. Handlers capture what they need by
 * value, because the Group and the Deps reference are gone by the time requests arrive.
 */
#include "module/alarming/internal/router/router.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rest/presenter.h"
#include "common/rest/rest_error.h"
#include "common/utils/strings.h"
#include "module/alarming/internal/persistence/errors.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::alarming::router {
namespace {

namespace p = persistence;
using Priv = ::authorization::Privilege;
using nlohmann::ordered_json;

// Matched by identity: Table lists its address and DecodeFailure returns a reference to it, so it
// has to live as long as the program and cannot be a local value.
inline const veyra::Error kErrBadRequest = veyra::Error::New("bad request");

// Gives errors their status: 404 for something not found, 400 for a refused request, 409 for a
// conflict and 500 for an invalid rule. The deadband errors are listed both from persistence and
// from the enclosing namespace, since either can reach a handler. A new error needs an entry here
// to get a status of its own.
std::vector<rest::Mapped> Table() {
  std::vector<rest::Mapped> table = {{&p::kErrNotFound, 404}, {&p::kErrPropNotFound, 404}};
  // kErrTemplateNotFound belongs here and not with the 404s: it concerns a template named inside a
  // reaction's body, while a template missing at its own path is kErrNotFound. Changing or
  // deleting an enabled alarm is a 400 as well.
  for (const Error* e : {&kErrBadRequest,
                         &p::kErrAlarmAlreadyExists,
                         &p::kErrWrongPropertyType,
                         &p::kErrWrongOperator,
                         &p::kErrAlarmTypeChanged,
                         &p::kErrAlarmLevelChanged,
                         &p::kErrAlarmPropChanged,
                         &p::kErrAlarmThingIdChanged,
                         &p::kErrIdChanged,
                         &p::kErrWrongAlarm,
                         &p::kErrWrongReactionConfig,
                         &p::kErrReferencedTemplate,
                         &p::kErrAlarmEnabled,
                         &p::kErrAttributesMissing,
                         &p::kErrTemplateTypeChanged,
                         &p::kErrReactionTypeChanged,
                         &p::kErrMissingType,
                         &p::kErrDeadbandParseError,
                         &p::kErrAverageDeadband,
                         &p::kErrNoValueDeadband,
                         &kErrDeadbandParseError,
                         &kErrAverageDeadband,
                         &kErrNoValueDeadband,
                         &kErrWrongValueType,
                         &p::kErrTemplateNotFound,
                         &p::kErrControlCharacter,
                         &p::kErrRepeatTooShort,
                         &p::kErrInvalidData}) {
    table.push_back({e, 400});
  }
  table.push_back({&p::kErrInvalidRule, 500});
  // kErrIncompatibleValues stands among the conflicts: the repository answers it, for example,
  // when an update combines a deadband with a text limit.
  for (const Error* e : {&p::kErrAlarmAlreadyAcknowledged, &p::kErrAlarmAlreadyEnabled,
                         &p::kErrAlarmAlreadyDisabled, &p::kErrIncompatibleValues}) {
    table.push_back({e, 409});
  }
  return table;
}

// The answers of all four groups.
class Presenter {
 public:
  explicit Presenter(boot::Logger logger)
      : rest_(std::move(logger), Table(), "internal error during request") {}

  void Error(http::Response& res, const veyra::Error& err) const { rest_.Error(res, err); }

  // The whole document is encoded before anything is written.
  void Write(http::Response& res, int status, const ordered_json& doc) const {
    std::string body;
    // An encoder that throws can still be answered as an internal error here; once the status had
    // gone out, the client would be left with a broken document.
    try {
      body = json::Write(doc, {.escape_html = true, .indent = 2, .trailing_newline = true});
    } catch (const std::exception& e) {
      rest_.Internal(res, "could not encode response", veyra::Error::New(e.what()));
      return;
    }
    rest::WriteJson(res, status, body);
  }

  // A document that could not be made is an encoding failure, not a client's fault.
  void Write(http::Response& res, int status, const Result<ordered_json>& doc) const {
    // Lets handlers pass the Result of ConfigDocument or ConfigList on unchecked. Documents that
    // cannot fail, such as those of reactions, take the overload above.
    if (!doc) {
      rest_.Internal(res, "could not encode response", doc.error());
      return;
    }
    Write(res, status, *doc);
  }

  // For calls that answer no document: success sends the bare status, a failure goes through the
  // error table and `status` is ignored.
  void Code(http::Response& res, const Status& st, int status) const {
    if (!st) return Error(res, st.error());
    res.WriteHeader(status);
  }

 private:
  rest::Presenter rest_;
};

// A decimal segment as a number; too large: the largest; not a number: 0.
uint64_t Number(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t out = 0;
  for (char c : text) {
    // The ids {rid} and {rtid} are limited to digits by their routes, but {cycle} is not, so "abc"
    // can arrive here and becomes cycle 0.
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently and could then
    // name another existing row. With out at 1844674407370955161, a 5 still fits and gives exactly
    // the maximum 18446744073709551615; a 6 lowers the bound to 1844674407370955160 and the result
    // saturates.
    if (out > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<uint64_t>::max();
    }
    out = out * 10 + digit;
  }
  return out;
}

// Names from the path are lowered before a lookup, so /Temp/HIGH and /temp/high address the same
// alarm.
std::string Prop(const http::Request& req) { return utils::ToLower(req.Param("prop")); }
std::string Level(const http::Request& req) { return utils::ToLower(req.Param("level")); }

// Answers 0 when the request carries no grant; alarm creation reads that as no user and leaves the
// author alone.
uint64_t User(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  return grant == nullptr ? 0 : grant->information().id();
}

// An empty list stands both for no grant and for a grant without resources. The order is kept
// because Thing relies on the first entry, and an id may be 0, which callers have to handle as no
// existing thing.
std::vector<uint64_t> Allowed(const http::Request& req) {
  std::vector<uint64_t> out;
  if (const auto* grant = authorization::Granted(req)) {
    for (uint64_t id : grant->authorization().allowed_resources()) out.push_back(id);
  }
  return out;
}

// One alarm that cannot be turned into a document fails the whole list, so a client never gets a
// list that is silently short.
Result<ordered_json> ConfigList(const std::vector<HavocPtr>& alarms) {
  ordered_json out = ordered_json::array();
  for (const auto& h : alarms) {
    auto doc = ConfigDocument(h->View());
    if (!doc) return Fail(doc.error());
    out.push_back(std::move(*doc));
  }
  return out;
}

ordered_json ReactionObject(const std::map<uint64_t, models::Reaction>& reactions) {
  // Orders the keys as text, so "10" comes before "2". ordered_json keeps the order of insertion,
  // which makes this map decide the order in the answer. The pointers refer into `reactions`,
  // which outlives it.
  std::map<std::string, const models::Reaction*> by_text;
  for (const auto& [id, r] : reactions) by_text[std::to_string(id)] = &r;
  ordered_json out = ordered_json::object();
  for (const auto& [key, r] : by_text) out[key] = ReactionDocument(*r);
  return out;
}

// The model's own failures keep their texts; every other decoding failure is a bad request.
const Error& DecodeFailure(const Error& e) {
  bool model = e.Is(kErrDeadbandParseError) || e.Is(kErrWrongValueType) ||
               e.Is(kErrAverageDeadband) || e.Is(kErrNoValueDeadband);
  // May return `e` itself, so the reference is good only as long as the caller's error. The
  // handlers pass it on while the failed result is still in scope.
  return model ? e : kErrBadRequest;
}

// nullopt means a bad request. The body is read twice: once as plain JSON to learn which keys are
// there, once into the model, where a missing title and an empty one look alike.
std::optional<p::ReactionInput> DecodeReaction(const http::Request& req) {
  auto doc = json::Parse(req.Body());
  if (doc.is_discarded()) return std::nullopt;
  p::ReactionInput in;
  // A body of just `null` is not a decoding failure: it gives an empty input, and the repository
  // decides what to make of it.
  if (doc.is_null()) return in;
  if (!doc.is_object() || !models::ReactionFromJson(req.Body(), in.reaction)) return std::nullopt;
  // Tells a given value from one left out: {"title": ""} sets the flag and can clear the title,
  // while {} and {"title": null} do not set it, so an update keeps the stored title.
  in.has_title = doc.contains("title") && !doc["title"].is_null();
  in.has_description = doc.contains("description") && !doc["description"].is_null();
  in.body = req.Body();
  return in;
}

// Works like DecodeReaction, except that the caller decides on a `null` body: creating accepts it
// as an empty input, updating treats it as a bad request.
std::optional<p::TemplateInput> DecodeTemplate(const http::Request& req, bool null_allowed) {
  auto doc = json::Parse(req.Body());
  if (doc.is_discarded() || (doc.is_null() && !null_allowed)) return std::nullopt;
  p::TemplateInput in;
  if (doc.is_null()) return in;
  if (!doc.is_object() || !models::ReactionTemplateFromJson(req.Body(), in.tmpl)) {
    return std::nullopt;
  }
  in.has_title = doc.contains("title") && !doc["title"].is_null();
  in.has_description = doc.contains("description") && !doc["description"].is_null();
  in.body = req.Body();
  return in;
}

// Builds the routes of one group.
class Group {
 public:
  // One presenter serves all routes of the group. It is shared because the handlers go on using it
  // after the Group, a local of the functions below, is destroyed.
  explicit Group(const Deps& deps)
      : deps_(deps),
        presenter_(std::make_shared<const Presenter>(deps.logger)),
        router_(std::make_shared<http::Router>()) {
    router_->SetStripSlashes(true);
  }

  using ThingHandler = std::function<void(http::Request&, http::Response&, uint64_t)>;
  using Handler = std::function<void(http::Request&, http::Response&)>;

  // A route below "/things/{thing}": the thing is the grant's first allowed resource; the
  // authority answers an administrator naming no existing thing with 0, which finds nothing.
  void Thing(std::string_view method, std::string_view path, Priv priv, ThingHandler body) {
    // Copied into a local so that the lambda captures the pointer and not `this`, which would
    // dangle once the Group is gone.
    auto presenter = presenter_;
    router_->Handle(method, path,
                    [body = std::move(body), presenter](http::Request& req, http::Response& res) {
                      // The id comes from the grant, so `body` never parses the path itself. The
                      // guard is told to look for the parameter "thing", which is why a path
                      // registered here must contain {thing}.
                      auto allowed = Allowed(req);
                      if (allowed.empty()) {
                        res.WriteHeader(403);
                        return;
                      }
                      if (allowed[0] == 0) return presenter->Error(res, p::kErrNotFound);
                      body(req, res, allowed[0]);
                    },
                    {deps_.thing_auth.GivenScope(authorization::PathResource(priv, "thing"))});
  }

  // A route without resources, guarded with the THINGS or the GENERAL client.
  void Root(std::string_view method, std::string_view path, Priv priv, Handler body,
            bool general = false) {
    // No resource is checked on these routes, just the privilege. Handlers therefore have to
    // narrow what they answer themselves, through Allowed or the granted tenant.
    const auto& auth = general ? deps_.alarm_auth : deps_.thing_auth;
    router_->Handle(method, path, std::move(body),
                    {auth.GivenScope(authorization::Privileged(priv))});
  }

  // A write on the tenant's templates: for the administrators of the tenant's things.
  void TenantAdmin(std::string_view method, std::string_view path, Handler body) {
    router_->Handle(method, path, std::move(body),
                    {deps_.alarm_auth.GivenTenantAdmin(::authorization::THINGS)});
  }

  const Deps& deps() const { return deps_; }
  std::shared_ptr<const Presenter> presenter() const { return presenter_; }
  std::shared_ptr<http::Router> router() const { return router_; }

 private:
  Deps deps_;
  std::shared_ptr<const Presenter> presenter_;
  std::shared_ptr<http::Router> router_;
};

constexpr std::string_view kGet = "GET", kPost = "POST", kPatch = "PATCH", kDelete = "DELETE";

}  // namespace

// Routes for alarms and their reactions. Reads ask for READ and changes for ALARM_CONFIG. Stored
// settings are read and edited through the repository, while enabling, disabling and the list over
// several things go through the controller.
std::shared_ptr<http::Router> NewConfigRouter(const Deps& deps) {
  Group g(deps);
  auto pr = g.presenter();
  auto cache = deps.cache;
  auto ctrl = deps.ctrl;
  const std::string level_path = "/things/{thing}/properties/{prop}/{level}";
  const std::string reactions = level_path + "/reactions";

  g.Root(kGet, "/", ::authorization::READ, [pr, ctrl](http::Request& req, http::Response& res) {
    auto allowed = Allowed(req);
    // A default ordered_json is null, so a caller without things gets `null`, whereas one whose
    // things have no alarms gets `[]`.
    if (allowed.empty()) return pr->Write(res, 200, ordered_json());
    pr->Write(res, 200, ConfigList(ctrl->GetAlarms(allowed, "")));
  });
  g.Thing(kGet, "/things/{thing}", ::authorization::READ,
          [pr, cache](http::Request&, http::Response& res, uint64_t thing) {
            pr->Write(res, 200, ConfigList(cache->FindAlarms(thing, "")));
          });
  g.Thing(kGet, "/things/{thing}/properties/{prop}", ::authorization::READ,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            auto alarms = cache->FindAlarms(thing, Prop(req));
            // An empty list is ambiguous: the property may have no alarms or may not exist. The
            // extra check keeps `[]` with 200 for the first case and answers the second with its
            // error, 404 for an unknown property.
            if (alarms.empty()) {
              if (auto st = cache->CheckIfExists(thing, Prop(req)); !st) {
                return pr->Error(res, st.error());
              }
            }
            pr->Write(res, 200, ConfigList(alarms));
          });
  g.Thing(kPost, "/things/{thing}/properties/{prop}", ::authorization::ALARM_CONFIG,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            auto alarm = DecodeAlarm(req.Body());
            if (!alarm) return pr->Error(res, DecodeFailure(alarm.error()));
            // The granted user replaces whatever author the decoded alarm holds. Updating has no
            // such step.
            if (uint64_t user = User(req)) alarm->AuthorID = user;
            auto h = cache->CreateAlarm(thing, Prop(req), std::move(*alarm));
            if (!h) return pr->Error(res, h.error());
            pr->Write(res, 201, ConfigDocument((*h)->View()));
          });
  g.Thing(kGet, level_path, ::authorization::READ,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            auto h = cache->FindAlarm(thing, Prop(req), Level(req));
            if (!h) return pr->Error(res, h.error());
            pr->Write(res, 200, ConfigDocument((*h)->View()));
          });
  g.Thing(kPatch, level_path, ::authorization::ALARM_CONFIG,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            auto alarm = DecodeAlarm(req.Body());
            if (!alarm) return pr->Error(res, DecodeFailure(alarm.error()));
            // The level in the path selects the alarm. The body may leave its level out, and the
            // stored one is then kept.
            auto h = cache->UpdateAlarm(thing, Prop(req), Level(req), std::move(*alarm));
            if (!h) return pr->Error(res, h.error());
            pr->Write(res, 200, ConfigDocument((*h)->View()));
          });
  g.Thing(kDelete, level_path, ::authorization::ALARM_CONFIG,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            // An alarm that is still enabled is refused by the repository, which the table turns
            // into a 400, so a client has to disable it first.
            pr->Code(res, cache->DeleteAlarm(thing, Prop(req), Level(req)), 204);
          });
  g.Thing(kPost, level_path + "/enable", ::authorization::ALARM_CONFIG,
          [pr, ctrl](http::Request& req, http::Response& res, uint64_t thing) {
            pr->Code(res, ctrl->EnableAlarm(thing, Prop(req), Level(req), User(req)), 200);
          });
  g.Thing(kPost, level_path + "/disable", ::authorization::ALARM_CONFIG,
          [pr, ctrl](http::Request& req, http::Response& res, uint64_t thing) {
            pr->Code(res, ctrl->DisableAlarm(thing, Prop(req), Level(req), User(req)), 200);
          });
  g.Thing(kGet, reactions, ::authorization::READ,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            // Unlike the alarm lists, reactions are answered as an object keyed by their ids.
            auto all = cache->FindReactions(thing, Prop(req), Level(req));
            if (!all) return pr->Error(res, all.error());
            pr->Write(res, 200, ReactionObject(*all));
          });
  g.Thing(kPost, reactions, ::authorization::ALARM_CONFIG,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            auto in = DecodeReaction(req);
            if (!in) return pr->Error(res, kErrBadRequest);
            auto r = cache->CreateReaction(thing, Prop(req), Level(req), std::move(*in));
            if (!r) return pr->Error(res, r.error());
            pr->Write(res, 201, ReactionDocument(*r));
          });
  g.Thing(kGet, reactions + "/{rid:\\d+}", ::authorization::READ,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            // An id too large for 64 bits arrives as the largest number instead of wrapping round
            // to some other reaction.
            auto r = cache->FindReaction(thing, Prop(req), Level(req), Number(req.Param("rid")));
            if (!r) return pr->Error(res, r.error());
            pr->Write(res, 200, ReactionDocument(*r));
          });
  g.Thing(kPatch, reactions + "/{rid:\\d+}", ::authorization::ALARM_CONFIG,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            auto in = DecodeReaction(req);
            if (!in) return pr->Error(res, kErrBadRequest);
            // The flags set while decoding travel with the input, which lets the repository keep a
            // title or description that the body does not mention.
            auto r = cache->UpdateReaction(thing, Prop(req), Level(req), Number(req.Param("rid")),
                                           std::move(*in));
            if (!r) return pr->Error(res, r.error());
            pr->Write(res, 200, ReactionDocument(*r));
          });
  g.Thing(kDelete, reactions + "/{rid:\\d+}", ::authorization::ALARM_CONFIG,
          [pr, cache](http::Request& req, http::Response& res, uint64_t thing) {
            pr->Code(res,
                     cache->DeleteReaction(thing, Prop(req), Level(req), Number(req.Param("rid"))),
                     204);
          });
  return g.router();
}

// The root route answers one flat list of events over all granted things; the routes below a thing
// answer periods from enabling to disabling, with their activations inside.
std::shared_ptr<http::Router> NewHistoryRouter(const Deps& deps) {
  Group g(deps);
  auto pr = g.presenter();
  auto cache = deps.cache;
  auto ctrl = deps.ctrl;

  g.Root(kGet, "/", ::authorization::READ, [pr, cache](http::Request& req, http::Response& res) {
    std::vector<AlarmFlatHistory> all;
    for (uint64_t thing : Allowed(req)) {
      if (thing == 0) continue;
      auto part = cache->LoadFlatHistoryList(thing, "", "");
      if (!part) {
        // A granted thing that the repository does not find is left out, so one stale id does not
        // cost the caller the rest of the list. Any other error ends the request.
        if (part.error().Is(p::kErrNotFound)) continue;
        return pr->Error(res, part.error());
      }
      all.insert(all.end(), part->begin(), part->end());
    }
    // The parts were appended thing by thing, so times [5, 9] and [5, 7] have to be merged into 5,
    // 5, 7, 9. The sort must be stable: events written in the same instant, such as an enabling
    // and an activation, keep the order the repository gave them.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.Time < b.Time; });
    ordered_json out = ordered_json::array();
    for (const auto& e : all) out.push_back(FlatHistoryDocument(e));
    pr->Write(res, 200, out);
  });
  // Makes the handler for three routes that differ only in how far the path narrows the history;
  // an empty property or level means no restriction. The inner lambda copies its captures, since
  // `grouped` itself ends with this function.
  auto grouped = [pr, cache](bool with_prop, bool with_level) {
    return [=](http::Request& req, http::Response& res, uint64_t thing) {
      auto h =
          cache->LoadAlarmHistory(thing, with_prop ? Prop(req) : "", with_level ? Level(req) : "");
      if (!h) return pr->Error(res, h.error());
      ordered_json out = ordered_json::array();
      for (const auto& period : *h) out.push_back(HistoryDocument(period));
      pr->Write(res, 200, out);
    };
  };
  g.Thing(kGet, "/things/{thing}", ::authorization::READ, grouped(false, false));
  g.Thing(kGet, "/things/{thing}/properties/{prop}", ::authorization::READ, grouped(true, false));
  g.Thing(kGet, "/things/{thing}/properties/{prop}/{level}", ::authorization::READ,
          grouped(true, true));
  g.Thing(kPost, "/things/{thing}/properties/{prop}/{level}/{cycle}/acknowledge",
          ::authorization::ACKNOWLEDGEMENT,
          [pr, ctrl](http::Request& req, http::Response& res, uint64_t thing) {
            // Acknowledges a given cycle, whereas the live router's route names none. If the
            // controller reports that it was already acknowledged, the answer is 409.
            pr->Code(res,
                     ctrl->AcknowledgeAlarmHistory(thing, Prop(req), Level(req),
                                                   Number(req.Param("cycle")), User(req)),
                     200);
          });
  return g.router();
}

// Status and acknowledgement come from the controller alone; the repository is not asked.
// GetAlarmStatus answers a plain list, so the read routes have no error branch.
std::shared_ptr<http::Router> NewLiveRouter(const Deps& deps) {
  Group g(deps);
  auto pr = g.presenter();
  auto ctrl = deps.ctrl;
  auto write = [pr](http::Response& res, const std::vector<AlarmStatus>& list) {
    ordered_json out = ordered_json::array();
    for (const auto& s : list) out.push_back(StatusDocument(s));
    pr->Write(res, 200, out);
  };
  g.Root(kGet, "/", ::authorization::READ, [ctrl, write](http::Request& req, http::Response& res) {
    write(res, ctrl->GetAlarmStatus(Allowed(req), "", ""));
  });
  g.Thing(kGet, "/things/{thing}", ::authorization::READ,
          [ctrl, write](http::Request&, http::Response& res, uint64_t thing) {
            // The braces make a list of the one id, so the same call serves a single thing and the
            // root route's list of granted things.
            write(res, ctrl->GetAlarmStatus({thing}, "", ""));
          });
  g.Thing(kGet, "/things/{thing}/properties/{prop}", ::authorization::READ,
          [ctrl, write](http::Request& req, http::Response& res, uint64_t thing) {
            write(res, ctrl->GetAlarmStatus({thing}, Prop(req), ""));
          });
  g.Thing(kGet, "/things/{thing}/properties/{prop}/{level}", ::authorization::READ,
          [ctrl, write](http::Request& req, http::Response& res, uint64_t thing) {
            write(res, ctrl->GetAlarmStatus({thing}, Prop(req), Level(req)));
          });
  g.Thing(kPost, "/things/{thing}/properties/{prop}/{level}/acknowledge",
          ::authorization::ACKNOWLEDGEMENT,
          [pr, ctrl](http::Request& req, http::Response& res, uint64_t thing) {
            pr->Code(res, ctrl->AcknowledgeAlarm(thing, Prop(req), Level(req), User(req)), 200);
          });
  return g.router();
}

// Templates belong to a tenant, not to a thing. The tenant is taken from the grant and never from
// the path or body, so a caller cannot choose another one. Reading asks for READ; creating,
// changing and deleting go through TenantAdmin.
std::shared_ptr<http::Router> NewTemplateRouter(const Deps& deps) {
  Group g(deps);
  auto pr = g.presenter();
  auto cache = deps.cache;
  // Names the bare bool argument of Root, which selects the guard of alarm_auth in place of the
  // one for things.
  constexpr bool kGeneral = true;
  // Every route sees only the templates of the caller's tenant; another tenant's is not found.
  g.Root(
      kGet, "/", ::authorization::READ,
      [pr, cache](http::Request& req, http::Response& res) {
        auto all = cache->FindTemplates(authorization::GrantedTenant(req));
        if (!all) return pr->Error(res, all.error());
        ordered_json out = ordered_json::array();
        for (const auto& t : *all) out.push_back(TemplateDocument(t));
        pr->Write(res, 200, out);
      },
      kGeneral);
  g.TenantAdmin(kPost, "/", [pr, cache](http::Request& req, http::Response& res) {
    auto in = DecodeTemplate(req, true);
    if (!in) return pr->Error(res, kErrBadRequest);
    auto t = cache->CreateTemplate(authorization::GrantedTenant(req), std::move(*in));
    if (!t) return pr->Error(res, t.error());
    pr->Write(res, 201, TemplateDocument(*t));
  });
  g.Root(
      kGet, "/{rtid:\\d+}", ::authorization::READ,
      [pr, cache](http::Request& req, http::Response& res) {
        // Another tenant's id is answered with the same 404 as an id that does not exist.
        auto t = cache->FindTemplate(authorization::GrantedTenant(req), Number(req.Param("rtid")));
        if (!t) return pr->Error(res, t.error());
        pr->Write(res, 200, TemplateDocument(*t));
      },
      kGeneral);
  g.TenantAdmin(kPatch, "/{rtid:\\d+}", [pr, cache](http::Request& req, http::Response& res) {
    // A `null` body, accepted when creating, is a bad request here.
    auto in = DecodeTemplate(req, false);
    if (!in) return pr->Error(res, kErrBadRequest);
    // Merges into the stored template: settings left out of the body keep their values, down to
    // single header fields of a hook.
    auto t = cache->UpdateTemplate(authorization::GrantedTenant(req), Number(req.Param("rtid")),
                                   std::move(*in));
    if (!t) return pr->Error(res, t.error());
    pr->Write(res, 200, TemplateDocument(*t));
  });
  g.TenantAdmin(kDelete, "/{rtid:\\d+}", [pr, cache](http::Request& req, http::Response& res) {
    // A template that a reaction still uses is refused with a 400; those reactions have to be
    // removed before it can go.
    pr->Code(res,
             cache->DeleteTemplate(authorization::GrantedTenant(req), Number(req.Param("rtid"))),
             204);
  });
  return g.router();
}

}  // namespace veyra::module::alarming::router
