#include "module/agency/internal/agency/repository.h"

#include <yaml-cpp/yaml.h>

#include <utility>

#include "common/dependencies/technologies/repository.h"
#include "common/utils/clock.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"
#include "module/agency/internal/types/errors.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::agency::agency {
namespace {

using nlohmann::json;

bool ValidName(const std::string& name) { return utils::MatchString(utils::RExpName(), name); }
bool Reserved(const std::string& name) { return utils::ToLower(name) == "controllers"; }

// The settings the configuration takes from the agent and the server whatever is stored.
constexpr const char* kDerivedKeys[] = {"token", "id", "gateway"};

void EmitYaml(YAML::Emitter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      out << YAML::DoubleQuoted << value.get<std::string>();
      break;
    case json::value_t::boolean:
      out << value.get<bool>();
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out << veyra::json::Write(value);
      break;
    case json::value_t::array:
      out << YAML::Flow << YAML::BeginSeq;
      for (const auto& v : value) EmitYaml(out, v);
      out << YAML::EndSeq;
      break;
    case json::value_t::object:
      out << YAML::Flow << YAML::BeginMap;
      for (const auto& [k, v] : value.items()) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        EmitYaml(out, v);
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;
  }
}

}  // namespace

std::string GatewayAddress(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Repository::Repository(boot::Logger logger, std::shared_ptr<agent::AgentCache> cache,
                       std::string gateway, std::unique_ptr<events::Subscriber> subscriber)
    : logger_(std::move(logger)),
      cache_(std::move(cache)),
      gateway_(std::move(gateway)),
      subscriber_(std::move(subscriber)) {}

Repository::~Repository() { (void)Close(); }

Result<std::shared_ptr<Repository>> Repository::New(boot::Logger logger,
                                                    std::shared_ptr<bus::Bus> bus,
                                                    std::shared_ptr<agent::AgentCache> cache,
                                                    std::string gateway) {
  VEYRA_TRY_ASSIGN(subscriber, events::Subscriber::New(std::move(bus), logger, cache));
  subscriber->Start();
  cache->Reset();
  return std::shared_ptr<Repository>(new Repository(std::move(logger), std::move(cache),
                                                    std::move(gateway), std::move(subscriber)));
}

Status Repository::Close() {
  std::lock_guard lock(mu_);
  cache_->Reset();
  if (subscriber_) subscriber_->Close();
  return Ok();
}

Result<std::vector<types::Agent>> Repository::FindAll(const std::vector<uint64_t>& ids) const {
  if (ids.empty()) return std::vector<types::Agent>{};
  return cache_->FindAll(ids);
}

Result<types::Agent> Repository::Find(uint64_t id) const { return cache_->Find(id); }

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

Result<types::Agent> Repository::Update(uint64_t id, const AgentMeta& meta) {
  types::Agent changed;
  VEYRA_TRY(cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    if (ValidName(meta.Name)) {
      if (utils::ToLower(meta.Name) != utils::ToLower(a.record.Name)) {
        VEYRA_TRY_ASSIGN(all, cache_->FindAll({}));
        for (const auto& other : all) {
          if (other.ID() != a.ID() && other.record.TenantID == a.record.TenantID &&
              other.record.Name == meta.Name) {
            return Fail(types::kErrAgentAlreadyExists);
          }
        }
        if (Reserved(meta.Name)) return Fail(types::kErrAgentNameInvalid);
      }
      a.record.Name = meta.Name;
    }
    if (meta.Description) a.record.Description = *meta.Description;
    if (meta.Title) a.record.Title = *meta.Title;
    changed = a;
    return Ok();
  }));
  return changed;
}

Status Repository::Delete(uint64_t id) { return cache_->Delete(id); }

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

json Repository::ConfigurationOf(const types::Agent& agent) const {
  json out = json::object();
  out["debug"] = false;
  auto stored = veyra::json::Parse(agent.record.Config);
  if (!stored.is_discarded() && stored.is_object()) {
    for (auto& [k, v] : stored.items()) out[k] = v;
  }
  out["token"] = agent.record.Token;
  out["id"] = std::to_string(agent.ID());
  out["gateway"] = gateway_;
  return out;
}

Result<json> Repository::GetConfiguration(uint64_t id) const {
  VEYRA_TRY_ASSIGN(a, cache_->Find(id));
  return ConfigurationOf(a);
}

Result<std::string> Repository::GetConfigurationFile(uint64_t id) const {
  VEYRA_TRY_ASSIGN(config, GetConfiguration(id));
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [k, v] : config.items()) {
    out << YAML::Key << k << YAML::Value;
    EmitYaml(out, v);
  }
  out << YAML::EndMap;
  if (!out.good()) return Fail(Error::New(out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

Status Repository::SetConfig(uint64_t id, std::string_view body) {
  return cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    const std::string type = a.record.Type;
    auto tech = dependencies::technologies::GetTechnology(std::span(&type, 1));
    if (!tech || !(*tech)->AgentSchema) return Fail(types::kErrAgentTypeInvalid);
    json input = veyra::json::Parse(body);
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
    if (!(*tech)->AgentSchema->Validate(config).empty()) return Fail(types::kErrConfigInvalid);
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

Result<ControllerAcknowledgment> Repository::SetEnabled(uint64_t id, bool enabled) {
  ControllerAcknowledgment ack;
  VEYRA_TRY(
      cache_->Apply(id, ::event::AgentEnabledEventType, [&](uint64_t, types::Agent& a) -> Status {
        if (a.record.Enabled == enabled) {
          return Fail(enabled ? types::kErrAgentEnabled : types::kErrAgentDisabled);
        }
        // Work on the agent's host goes through its connected controller; without one enabling and
        // disabling change the flag alone.
        a.record.Enabled = enabled;
        ack = {a.ID(), utils::Unix(), a.record.State};
        return Ok();
      }));
  return ack;
}

Result<ControllerAcknowledgment> Repository::Enable(uint64_t id) { return SetEnabled(id, true); }
Result<ControllerAcknowledgment> Repository::Disable(uint64_t id) { return SetEnabled(id, false); }

Result<std::string> Repository::GetAssignedController(uint64_t id) const {
  VEYRA_TRY_ASSIGN(a, cache_->Find(id));
  return a.ControllerID();
}

Status Repository::SetAgentStateNotify(uint64_t id, const models::AgentState& state) {
  return cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) -> Status {
    a.SetState(state);
    return Ok();
  });
}

}  // namespace veyra::module::agency::agency
