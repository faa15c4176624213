// The one object through which the agency's REST routes read and change agents. It keeps no data
// of its own: agents live in the agent cache, which writes through to the database and announces
// changes on the bus. Also builds and runs the subscriber that follows thing and gateway events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "module/agency/internal/agent/cache.h"
#include "module/agency/internal/controller/associator.h"
#include "module/agency/internal/controller/connected.h"
#include "module/agency/internal/controller/state_sync.h"
#include "module/agency/internal/events/subscriber.h"
#include "module/agency/internal/types/agent.h"

namespace veyra::module::agency::agency {

namespace models = ::veyra::database::models;

// A change of an agent's name, description and title. An absent description or title stays; a
// present one replaces the field (empty clears it).
struct AgentMeta {
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Title;
};

// An agent's state at a moment: a controller's answer, or the state after enabling, disabling
// or resetting.
using ControllerAcknowledgment = controller::ControllerAcknowledgment;
using controller::InstallCredentials;

// What the repository reaches controllers through. Missing parts are made empty (without an
// associator, the registration and the stored controllers fail).
struct Controllers {
  std::shared_ptr<controller::ControllerCache> cache;
  std::shared_ptr<controller::Associator> associator;
  std::shared_ptr<controller::StateSynchronizer> sync;
};

// The things of an agent in one of the output formats: ids or names as texts, or whole things.
struct ThingsOutput {
  std::vector<std::string> texts;
  std::vector<types::Thing> full;
  bool is_full = false;
};

class Repository {
 public:
  // Subscribes the event subscriber and starts it, then empties the cache; the caller loads it.
  // `gateway` gives the address written into every agent's configuration.
  static Result<std::shared_ptr<Repository>> New(boot::Logger logger, std::shared_ptr<bus::Bus> bus,
                                                 std::shared_ptr<agent::AgentCache> cache,
                                                 std::function<std::string()> gateway,
                                                 Controllers controllers = {});
  ~Repository();

  // Copies of the listed agents sorted by lower-cased name; an empty list gives an empty list.
  Result<std::vector<types::Agent>> FindAll(const std::vector<uint64_t>& ids) const;
  Result<types::Agent> Find(uint64_t id) const;
  // Checks type and name, sets token, controller, enabled flag and tenant, and stores `agent`,
  // which then holds what was stored.
  Status Create(types::Agent& agent, uint64_t tenant);
  Result<types::Agent> Update(uint64_t id, const AgentMeta& meta);
  Status Delete(uint64_t id);
  // "ids" (also for an empty format), "names" or "full".
  Result<ThingsOutput> FindThings(uint64_t id, std::string_view format) const;
  Status AddThings(uint64_t id, const std::vector<uint64_t>& things);
  Status RemoveThings(uint64_t id, const std::vector<uint64_t>& things);
  Status AllowThings(uint64_t id);
  Status DenyThings(uint64_t id);
  // "debug" (false unless stored), the stored settings, then "token", "id" and "gateway".
  Result<nlohmann::json> GetConfiguration(uint64_t id) const;
  // The configuration as the YAML text of "config.yml": one key per line, texts quoted.
  Result<std::string> GetConfigurationFile(uint64_t id) const;
  // Lays the members of the JSON object `body` over the configuration (null removes a key),
  // checks the result against the technology's agent schema and stores it.
  Status SetConfig(uint64_t id, std::string_view body);
  Result<types::Agent> RefreshToken(uint64_t id);
  Result<ControllerAcknowledgment> Enable(uint64_t id);
  Result<ControllerAcknowledgment> Disable(uint64_t id);
  // The assigned controller's id; empty when none is.
  Result<std::string> GetAssignedController(uint64_t id) const;
  // Hands the reported state to the operations that wait for the agent, then stores it through
  // the state filter.
  Status SetAgentStateNotify(uint64_t id, const models::AgentState& state);
  // Stores the secret a start handed the agent.
  Status SetSecret(uint64_t id, const std::string& secret);

  // Controllers.
  Result<controller::ControllerToken> RequestAssociation(std::optional<Duration> duration,
                                                         uint64_t tenant);
  Result<controller::Metadata> GetController(const std::string& id, uint64_t tenant) const;
  Result<std::vector<controller::Metadata>> GetControllers(uint64_t tenant) const;
  Status AssignController(uint64_t id, const std::string& controller);
  // Without `hard`, an agent still installed on a connected controller's host is deleted there
  // first; when that fails the agent keeps its controller.
  Status RemoveController(uint64_t id, bool hard);
  // Deletes the stored controller, ends its stream and unassigns its agents.
  Status DeleteController(const std::string& controller, uint64_t tenant);

  // Work on the agent's host through its connected controller.
  Result<ControllerAcknowledgment> InstallAgent(uint64_t id, const InstallCredentials& creds);
  Result<ControllerAcknowledgment> StartAgent(uint64_t id);
  Result<ControllerAcknowledgment> StopAgent(uint64_t id);
  Result<ControllerAcknowledgment> StatusAgent(uint64_t id);
  Result<std::string> LogsAgent(uint64_t id);
  Result<ControllerAcknowledgment> RestartAgent(uint64_t id);
  Result<ControllerAcknowledgment> ResetAgent(uint64_t id);

  std::shared_ptr<agent::AgentCache> AgentCache() const { return cache_; }
  const Controllers& ControllerParts() const { return controllers_; }
  // Empties the cache and ends the subscriber.
  Status Close();

 private:
  Repository(boot::Logger logger, std::shared_ptr<agent::AgentCache> cache,
             std::function<std::string()> gateway, std::unique_ptr<events::Subscriber> subscriber,
             Controllers controllers);
  nlohmann::json ConfigurationOf(const types::Agent& agent) const;
  // The agent's connected controller; kErrControllerNotFound without one.
  Result<std::shared_ptr<controller::Controller>> ControllerOf(const types::Agent& agent) const;
  Result<std::shared_ptr<controller::Associator>> Associator() const;

  std::mutex mu_;  // Close
  boot::Logger logger_;
  std::shared_ptr<agent::AgentCache> cache_;
  std::function<std::string()> gateway_;
  std::unique_ptr<events::Subscriber> subscriber_;
  Controllers controllers_;
};

// "host:port" for the gateway address of agent configurations; an IPv6 literal in brackets.
std::string GatewayAddress(std::string_view host, uint16_t port);

}  // namespace veyra::module::agency::agency
