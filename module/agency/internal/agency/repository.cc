/*
 * Carries out the operations on agents: their records and configuration, their pairing with a
 * controller, and the commands a controller runs for them. Lookups return copies from the agent
 * cache, while changes mostly run in a callback given to cache_->Apply, with an event type where
 * one belongs to the change. A command checks the agent's flags, gets a connected controller
 * through ControllerOf and returns its acknowledgment. The lasting pairing of agents and
 * controllers lives in the associator, so assigning and removing must keep that store and the
 * agent record in step. State reports carry a number from controllers_.sync, which is compared
 * with the agent's state_reports to drop outdated ones.
 */
#include "module/agency/internal/agency/repository.h"

#include <utility>

#include "common/dependencies/technologies/repository.h"
#include "common/utils/clock.h"
#include "common/utils/multi_error.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"
#include "module/agency/internal/types/config_yaml.h"
#include "module/agency/internal/types/errors.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::agency::agency {
namespace {

using nlohmann::json;

bool ValidName(const std::string& name) { return utils::MatchString(utils::RExpName(), name); }
// The comparison is made in lower case, so "Controllers" and "CONTROLLERS" are reserved too.
bool Reserved(const std::string& name) { return utils::ToLower(name) == "controllers"; }

// The settings the configuration takes from the agent and the server whatever is stored.
constexpr const char* kDerivedKeys[] = {"token", "id", "gateway"};

}  // namespace

// A host with a colon is taken for an IPv6 address and put in brackets, so that the port's colon
// stays distinct: "::1" with 8080 gives "[::1]:8080", "localhost" gives "localhost:8080". Pass the
// host bare, because brackets it already has would be doubled.
std::string GatewayAddress(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Repository::Repository(boot::Logger logger, std::shared_ptr<agent::AgentCache> cache,
                       std::function<std::string()> gateway,
                       std::unique_ptr<events::Subscriber> subscriber, Controllers controllers)
    : logger_(std::move(logger)),
      cache_(std::move(cache)),
      gateway_(std::move(gateway)),
      subscriber_(std::move(subscriber)),
      controllers_(std::move(controllers)) {
  // The other methods use the controller cache and the synchronizer without a null check, so both
  // are filled in here. The associator may stay null; Associator() tests for it at each use.
  if (!controllers_.cache) controllers_.cache = std::make_shared<controller::ControllerCache>();
  if (!controllers_.sync) {
    controllers_.sync = std::make_shared<controller::StateSynchronizer>(std::chrono::minutes(1));
  }
}

Repository::~Repository() { (void)Close(); }  // a destructor has no one to tell

Result<std::shared_ptr<Repository>> Repository::New(boot::Logger logger,
                                                    std::shared_ptr<bus::Bus> bus,
                                                    std::shared_ptr<agent::AgentCache> cache,
                                                    std::function<std::string()> gateway,
                                                    Controllers controllers) {
  // The logger and the cache are passed on unmoved because the constructor call below still needs
  // them. If the subscriber cannot be made, the function returns here and the cache is not reset.
  VEYRA_TRY_ASSIGN(subscriber, events::Subscriber::New(std::move(bus), logger, cache));
  subscriber->Start();
  // The cache is shared with the caller, so this reset reaches whoever else holds it.
  cache->Reset();
  return std::shared_ptr<Repository>(new Repository(std::move(logger), std::move(cache),
                                                    std::move(gateway), std::move(subscriber),
                                                    std::move(controllers)));
}

// Takes mu_ so that two closings cannot interleave; the other methods here do not take that lock.
// The destructor calls this as well, so after an explicit Close the whole sequence runs a second
// time and each step has to bear that.
Status Repository::Close() {
  std::lock_guard lock(mu_);
  cache_->Reset();
  if (subscriber_) subscriber_->Close();
  controllers_.sync->Close();
  return Ok();
}

Result<std::vector<types::Agent>> Repository::FindAll(const std::vector<uint64_t>& ids) const {
  // An empty list is answered here and never reaches the cache, where Update passes an empty list
  // to get the agents it compares names with.
  if (ids.empty()) return std::vector<types::Agent>{};
  return cache_->FindAll(ids);
}

Result<types::Agent> Repository::Find(uint64_t id) const { return cache_->Find(id); }

// Takes the type and name from the caller but overwrites the controller, the enabled flag and the
// tenant, so a new agent starts enabled and without a controller whatever the input said. The
// changes are made on the caller's object, which therefore holds the new token afterwards.
Status Repository::Create(types::Agent& agent, uint64_t tenant) {
  const std::string type = agent.record.Type;
  if (!dependencies::technologies::GetTechnology(std::span(&type, 1))) {
    return Fail(types::kErrAgentTypeInvalid);
  }
  if (!ValidName(agent.record.Name) || Reserved(agent.record.Name)) {
    return Fail(types::kErrAgentNameInvalid);
  }
  VEYRA_TRY(agent.GenToken());
  agent.record.ControllerID.reset();
  agent.record.Enabled = true;
  agent.record.TenantID = tenant;
  return cache_->Create(agent.record);
}

// Applies the parts of the meta data that are given. A name that fails the pattern is passed over
// without an error: the old name stays, and the description and title are still applied.
Result<types::Agent> Repository::Update(uint64_t id, const AgentMeta& meta) {
  types::Agent changed;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    if (ValidName(meta.Name)) {
      // A change of case only, such as "Edge" to "edge", counts as the same name and skips the
      // duplicate and reserved checks.
      if (utils::ToLower(meta.Name) != utils::ToLower(a.record.Name)) {
        // This reads the cache while Apply is running the callback, so Apply has to allow such
        // reads from inside.
        VEYRA_TRY_ASSIGN(all, cache_->FindAll({}));
        for (const auto& other : all) {
          // A clash needs the same tenant and exactly the same spelling. Agents of different
          // tenants may share a name, and the agent itself is left out by its ID.
          if (other.ID() != a.ID() && other.record.TenantID == a.record.TenantID &&
              other.record.Name == meta.Name) {
            return Fail(types::kErrAgentAlreadyExists);
          }
        }
        if (Reserved(meta.Name)) return Fail(types::kErrAgentNameInvalid);
      }
      a.record.Name = meta.Name;
    }
    // An absent description or title leaves the stored one alone, while a present but empty text
    // replaces it.
    if (meta.Description) a.record.Description = *meta.Description;
    if (meta.Title) a.record.Title = *meta.Title;
    // Copied after the edits, so the caller gets the agent as changed.
    changed = a;
    return Ok();
  }));
  return changed;
}

Status Repository::Delete(uint64_t id) { return cache_->Delete(id); }

// Fills either `texts` or `full`, and is_full tells the caller which one to read. An empty format
// means "ids". The agent is looked up first, so a missing agent is reported ahead of a bad format.
Result<ThingsOutput> Repository::FindThings(uint64_t id, std::string_view format) const {
  VEYRA_TRY_ASSIGN(a, cache_->Find(id));
  ThingsOutput out;
  if (format.empty() || format == "ids") {
    for (const auto& t : a.things) out.texts.push_back(std::to_string(t.ID));
  } else if (format == "names") {
    for (const auto& t : a.things) out.texts.push_back(t.Name);
  } else if (format == "full") {
    out.is_full = true;
    out.full = a.things;
  } else {
    return Fail(types::kErrBadOutputFormat);
  }
  return out;
}

Status Repository::AddThings(uint64_t id, const std::vector<uint64_t>& things) {
  return cache_->ApplyThings(id, things, true);
}

Status Repository::RemoveThings(uint64_t id, const std::vector<uint64_t>& things) {
  return cache_->DismissThings(id, things, true);
}

// Uses the same event type as DenyThings; the two differ only in the value they store.
Status Repository::AllowThings(uint64_t id) {
  return cache_->Apply(id, ::event::AgentDenyThingEventType,
                       [](uint64_t, types::Agent& a) -> Status {
                         a.record.DenyThing = false;
                         return Ok();
                       });
}

Status Repository::DenyThings(uint64_t id) {
  return cache_->Apply(id, ::event::AgentDenyThingEventType,
                       [](uint64_t, types::Agent& a) -> Status {
                         a.record.DenyThing = true;
                         return Ok();
                       });
}

// Builds the configuration in layers, later ones winning: the default for "debug", the stored
// settings, then the values derived from the agent and the gateway. For agent 5, a stored
// {"debug":true,"id":"9"} yields "debug" true and "id" "5".
json Repository::ConfigurationOf(const types::Agent& agent) const {
  json out = json::object();
  out["debug"] = false;
  auto stored = veyra::json::Parse(agent.record.Config);
  // Stored text that does not parse, or is no object, is ignored, and the defaults and derived
  // values still make a usable configuration.
  if (!stored.is_discarded() && stored.is_object()) {
    for (auto& [k, v] : stored.items()) out[k] = v;
  }
  out["token"] = agent.record.Token;
  out["id"] = std::to_string(agent.ID());
  // Asked for on each call and not stored, so a changed gateway address shows up without touching
  // the agents.
  out["gateway"] = gateway_();
  return out;
}

Result<json> Repository::GetConfiguration(uint64_t id) const {
  VEYRA_TRY_ASSIGN(a, cache_->Find(id));
  return ConfigurationOf(a);
}

Result<std::string> Repository::GetConfigurationFile(uint64_t id) const {
  VEYRA_TRY_ASSIGN(config, GetConfiguration(id));
  return types::ConfigYaml(config);
}

// Merges the body into the current configuration key by key. With {"a":1,"b":2} stored, the body
// {"a":null,"c":3} leaves {"b":2,"c":3} plus the default "debug". The merge is one level deep: a
// nested object replaces the old one whole.
Status Repository::SetConfig(uint64_t id, std::string_view body) {
  return cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    const std::string type = a.record.Type;
    auto tech = dependencies::technologies::GetTechnology(std::span(&type, 1));
    if (!tech || !(*tech)->AgentSchema) return Fail(types::kErrAgentTypeInvalid);
    json input = veyra::json::Parse(body);
    // A body of plain `null` counts as an empty object: it changes no setting, but the
    // configuration is still validated and written back.
    if (input.is_null()) input = json::object();
    if (input.is_discarded() || !input.is_object()) {
      logger_.Debug("error unmarshalling config input",
                    {boot::F("error", Error::New("the body is no JSON object"))});
      return Fail(types::kErrInvalidJSON);
    }
    json config = ConfigurationOf(a);
    for (auto& [k, v] : input.items()) {
      if (v.is_null()) {
        config.erase(k);
      } else {
        config[k] = v;
      }
    }
    // The schema sees the full configuration, derived values included, so this has to run before
    // they are erased. Validate answers a list of problems, and an empty list means the
    // configuration passes.
    if (!(*tech)->AgentSchema->Validate(config).empty()) return Fail(types::kErrConfigInvalid);
    // The derived values are not stored, so a refreshed token or a new gateway cannot be shadowed
    // by an old copy. A "token" sent in the body is dropped here for the same reason.
    for (const char* key : kDerivedKeys) config.erase(key);
    a.record.Config = veyra::json::Write(config);
    return Ok();
  });
}

Result<types::Agent> Repository::RefreshToken(uint64_t id) {
  types::Agent changed;
  VEYRA_TRY(
      cache_->Apply(id, ::event::AgentTokenEventType, [&](uint64_t, types::Agent& a) -> Status {
        VEYRA_TRY(a.GenToken());
        changed = a;
        return Ok();
      }));
  return changed;
}

// Refuses an agent that is already enabled. One whose state is DELETED, as after Disable has
// removed it from the host, is first installed again with empty credentials; without a reachable
// controller that step is skipped and the agent is enabled all the same.
Result<ControllerAcknowledgment> Repository::Enable(uint64_t id) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(
      cache_->Apply(id, ::event::AgentEnabledEventType, [&](uint64_t, types::Agent& a) -> Status {
        if (a.record.Enabled) return Fail(types::kErrAgentEnabled);
        if (a.record.State.Status == ::agency::DELETED) {
          if (auto c = ControllerOf(a)) (void)(*c)->InstallSync(a, {});  // not reported
        }
        a.record.Enabled = true;
        ack = {a.ID(), utils::Unix(), a.record.State};
        return Ok();
      }));
  return ack;
}

Result<ControllerAcknowledgment> Repository::Disable(uint64_t id) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(
      cache_->Apply(id, ::event::AgentEnabledEventType, [&](uint64_t, types::Agent& a) -> Status {
        if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
        // The work on the host is not reported and does not stop the disabling.
        if (auto c = ControllerOf(a)) {
          // The stop comes before the delete so that a running agent is not removed from under
          // itself. A failed stop does not keep the delete from being tried.
          if (a.HasFlag(types::kBitRunning)) (void)(*c)->StopSync(a);  // not reported
          if (a.HasFlag(types::kBitInstalled)) (void)(*c)->Delete(a);  // not reported
        }
        a.record.Enabled = false;
        ack = {a.ID(), utils::Unix(), a.record.State};
        return Ok();
      }));
  return ack;
}

Result<std::string> Repository::GetAssignedController(uint64_t id) const {
  VEYRA_TRY_ASSIGN(a, cache_->Find(id));
  return a.ControllerID();
}

Status Repository::SetAgentStateNotify(uint64_t id, const models::AgentState& state) {
  // Only checks that the agent exists, so that a report for an unknown one fails before it reaches
  // the synchronizer.
  VEYRA_TRY(cache_->Find(id));
  // The number is taken before waiting for Apply, so it reflects the order of arrival. If report 8
  // gets through before report 7, state_reports is already 8 when 7 has its turn, and 7 is dropped
  // with an Ok status.
  const uint64_t report = controllers_.sync->UpdateState(id, state);
  return cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    // An operation that held the agent while this report waited has written the state its own
    // commands brought since: that one is newer.
    if (a.state_reports >= report) return Ok();
    a.SetState(state);
    a.state_reports = report;
    return Ok();
  });
}

Status Repository::SetSecret(uint64_t id, const std::string& secret) {
  return cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    a.record.SecretKey = secret;
    return Ok();
  });
}

// Finds the connected controller of an agent. It fails both when the agent has no controller and
// when the cache does not hold the one it names; callers choose whether that is an error or a
// reason to skip the work on the host.
Result<std::shared_ptr<controller::Controller>> Repository::ControllerOf(
    const types::Agent& agent) const {
  if (agent.ControllerID().empty()) return Fail(types::kErrControllerNotFound);
  return controllers_.cache->Find(agent.ControllerID());
}

Result<std::shared_ptr<controller::Associator>> Repository::Associator() const {
  if (!controllers_.associator) return Fail("no controller store");
  return controllers_.associator;
}

Result<controller::ControllerToken> Repository::RequestAssociation(std::optional<Duration> duration,
                                                                   uint64_t tenant) {
  VEYRA_TRY_ASSIGN(associator, Associator());
  return associator->RequestAssociation(duration, tenant);
}

namespace {

// Describes a stored controller. One held by the cache gives its own metadata, marked online on a
// copy; for any other only the ID is filled in and the rest keeps its defaults.
controller::Metadata MetadataOf(const controller::ControllerCache& cache, const std::string& id) {
  if (auto c = cache.Find(id)) {
    controller::Metadata md = (*c)->metadata();
    md.Online = true;
    return md;
  }
  controller::Metadata md;
  md.Id = id;
  return md;
}

}  // namespace

Result<controller::Metadata> Repository::GetController(const std::string& id,
                                                       uint64_t tenant) const {
  VEYRA_TRY_ASSIGN(associator, Associator());
  VEYRA_TRY_ASSIGN(stored, associator->FindController(id));
  // A controller of another tenant is answered as not found instead of as forbidden.
  if (stored.TenantID != tenant) return Fail(types::kErrControllerNotFound);
  return MetadataOf(*controllers_.cache, stored.ID);
}

Result<std::vector<controller::Metadata>> Repository::GetControllers(uint64_t tenant) const {
  VEYRA_TRY_ASSIGN(associator, Associator());
  VEYRA_TRY_ASSIGN(stored, associator->GetControllers(tenant));
  std::vector<controller::Metadata> out;
  // The stored rows decide what is listed and the cache only adds detail, so controllers that are
  // not connected appear too.
  for (const auto& row : stored) out.push_back(MetadataOf(*controllers_.cache, row.ID));
  return out;
}

Status Repository::AssignController(uint64_t id, const std::string& controller) {
  VEYRA_TRY_ASSIGN(associator, Associator());
  return cache_->Apply(id, ::event::AgentControllerAssignedType,
                       [&](uint64_t, types::Agent& a) -> Status {
                         if (controller.empty()) return Fail(types::kErrMissingControllerId);
                         if (a.HasFlag(types::kBitAssigned)) {
                           return Fail(types::kErrAgentControllerAssigned);
                         }
                         // The store goes first: if it refuses the pairing, the callback ends
                         // before the agent record names the controller.
                         VEYRA_TRY(associator->AssignController(a.ID(), controller));
                         a.record.ControllerID = controller;
                         a.SetState({::agency::ASSIGNED, "Agent has been assigned"});
                         return Ok();
                       });
}

// Without `hard`, an unassigned agent is left as it is, a running one is refused and an installed
// one is deleted from its host first. With `hard`, these checks and the work on the host are
// skipped and only the pairing is dropped, which also serves when the controller cannot be
// reached.
Status Repository::RemoveController(uint64_t id, bool hard) {
  VEYRA_TRY_ASSIGN(associator, Associator());
  return cache_->Apply(
      id, ::event::AgentControllerUnassignedType, [&](uint64_t, types::Agent& a) -> Status {
        if (!hard) {
          if (a.HasFlag(types::kBitUnassigned)) return Ok();
          if (a.HasFlag(types::kBitRunning)) return Fail(types::kErrAgentRunning);
        }
        // Kept for putting the pairing back if the delete on the host fails further down.
        const std::string previous = a.ControllerID();
        VEYRA_TRY(associator->UnassignController(a.ID()));
        if (!hard && a.HasFlag(types::kBitInstalled)) {
          // ControllerOf still works after the store has dropped the pairing because the agent
          // record keeps its controller ID until Unassign below. If the controller is not
          // connected, the delete is skipped and the agent is unassigned anyway.
          if (auto c = ControllerOf(a)) {
            if (auto deleted = (*c)->Delete(a); !deleted) {
              // The agent stays on the host, so it keeps its controller.
              if (auto restored = associator->AssignController(a.ID(), previous); !restored) {
                logger_.Error("cannot restore the controller of an agent",
                              {boot::F("agent", a.ID()), boot::F("error", restored.error())});
              }
              return Fail(deleted.error());
            }
          }
        }
        a.Unassign();
        return Ok();
      });
}

// Deletes the controller from the store, closes its connection if there is one, then unassigns its
// agents in their records. No command is sent to remove the agents from their hosts.
Status Repository::DeleteController(const std::string& controller, uint64_t tenant) {
  VEYRA_TRY_ASSIGN(associator, Associator());
  // Read before the controller is deleted, since the loop below needs the list of its agents
  // afterwards.
  VEYRA_TRY_ASSIGN(agents, associator->GetAssignedAgents(controller, tenant));
  VEYRA_TRY(associator->DeleteController(controller, tenant));
  if (auto c = controllers_.cache->Find(controller)) (*c)->Close();
  // Errors are gathered so that one failing agent does not keep the others from being unassigned.
  // The controller is already gone by then, even when an error is returned.
  utils::MultiError errs;
  for (uint64_t id : agents) {
    errs.Append(cache_->Apply(id, ::event::AgentControllerUnassignedType,
                              [](uint64_t, types::Agent& a) -> Status {
                                a.Unassign();
                                return Ok();
                              }));
  }
  if (auto err = errs.Return()) return Fail(*err);
  return Ok();
}

// Requires an enabled agent that is assigned and not yet installed, tested in that order, so a
// disabled agent without a controller is reported as disabled. The acknowledgment is the
// controller's own answer.
Result<ControllerAcknowledgment> Repository::InstallAgent(uint64_t id,
                                                          const InstallCredentials& creds) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
    if (!a.HasFlag(types::kBitAssigned)) return Fail(types::kErrMissingControllerId);
    if (a.HasFlag(types::kBitInstalled)) return Fail(types::kErrAgentAlreadyInstalled);
    VEYRA_TRY_ASSIGN(c, ControllerOf(a));
    VEYRA_TRY_ASSIGN(answer, c->Install(a, creds));
    ack = answer;
    return Ok();
  }));
  return ack;
}

Result<ControllerAcknowledgment> Repository::StartAgent(uint64_t id) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
    if (!a.HasFlag(types::kBitInstalled)) return Fail(types::kErrAgentNotInstalled);
    if (a.HasFlag(types::kBitRunning)) return Fail(types::kErrAgentRunning);
    // Built from the agent as Apply hands it over, so the controller starts it with the current
    // token, gateway and settings.
    json config = ConfigurationOf(a);
    VEYRA_TRY_ASSIGN(c, ControllerOf(a));
    VEYRA_TRY_ASSIGN(answer, c->Start(a, std::move(config)));
    ack = answer;
    return Ok();
  }));
  return ack;
}

Result<ControllerAcknowledgment> Repository::StopAgent(uint64_t id) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
    if (!a.HasFlag(types::kBitRunning)) return Fail(types::kErrAgentNotRunning);
    VEYRA_TRY_ASSIGN(c, ControllerOf(a));
    VEYRA_TRY_ASSIGN(answer, c->Stop(a));
    ack = answer;
    return Ok();
  }));
  return ack;
}

// Needs no installed or running flag, so the status can be asked for in any state as long as the
// agent is enabled and its controller is connected.
Result<ControllerAcknowledgment> Repository::StatusAgent(uint64_t id) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
    VEYRA_TRY_ASSIGN(c, ControllerOf(a));
    VEYRA_TRY_ASSIGN(answer, c->Status(a));
    ack = answer;
    return Ok();
  }));
  return ack;
}

Result<std::string> Repository::LogsAgent(uint64_t id) {
  std::string log;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
    VEYRA_TRY_ASSIGN(c, ControllerOf(a));
    VEYRA_TRY_ASSIGN(got, c->Logs(a));
    log = std::move(got);
    return Ok();
  }));
  return log;
}

// Stops the agent if it is running and starts it again within one Apply; an installed agent that
// is not running is simply started. The answer is the acknowledgment of the last step carried out,
// and a failed stop ends the restart.
Result<ControllerAcknowledgment> Repository::RestartAgent(uint64_t id) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(cache_->Apply(id, ::event::AgentStartType, [&](uint64_t, types::Agent& a) -> Status {
    if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
    if (!a.HasFlag(types::kBitInstalled)) return Fail(types::kErrAgentNotInstalled);
    VEYRA_TRY_ASSIGN(c, ControllerOf(a));
    if (a.HasFlag(types::kBitRunning)) {
      VEYRA_TRY_ASSIGN(stopped, c->StopSync(a));
      ack = stopped;
    }
    // Tested again after the stop: if the installed flag is gone by now, the start is skipped and
    // the stop's acknowledgment is returned.
    if (a.HasFlag(types::kBitInstalled)) {
      VEYRA_TRY_ASSIGN(started, c->Start(a, ConfigurationOf(a)));
      ack = started;
    }
    return Ok();
  }));
  return ack;
}

// Brings an agent back to assigned but not installed. The flags are read from a copy and the
// commands run outside Apply; only the final state is written through it. Unlike Disable, a failed
// stop or delete ends the reset with that error.
Result<ControllerAcknowledgment> Repository::ResetAgent(uint64_t id) {
  VEYRA_TRY_ASSIGN(a, cache_->Find(id));
  if (!a.record.Enabled) return Fail(types::kErrAgentDisabled);
  if (a.HasFlag(types::kBitUnassigned)) return Fail(types::kErrMissingControllerId);
  auto c = ControllerOf(a);
  // With no connected controller nothing can be done on the host, so the pairing is removed by
  // force and the agent ends up unassigned instead of assigned.
  if (!c) {
    ControllerAcknowledgment ack{a.ID(), utils::Unix(), {::agency::UNASSIGNED, "Agent reset"}};
    VEYRA_TRY(RemoveController(id, true));
    return ack;
  }
  if (a.HasFlag(types::kBitRunning)) VEYRA_TRY((*c)->StopSync(a));
  if (a.HasFlag(types::kBitInstalled)) VEYRA_TRY((*c)->Delete(a));
  ControllerAcknowledgment ack;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& stored) -> Status {
    stored.SetState({::agency::ASSIGNED, "Agent reset"});
    // Marks the reports counted so far as outdated, so that one still waiting cannot overwrite the
    // reset state. If Reports() answers 12, SetAgentStateNotify drops a waiting report 11 or 12
    // and still applies 13.
    stored.state_reports = controllers_.sync->Reports();
    ack = {stored.ID(), utils::Unix(), stored.record.State};
    return Ok();
  }));
  return ack;
}

}  // namespace veyra::module::agency::agency
