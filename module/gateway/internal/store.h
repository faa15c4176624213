// The gateway's SQL store: the stored agents with their things at start, and the agents' write
// confirmations, action results and thing events before they are published.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "module/gateway/internal/agent.h"
#include "module/gateway/internal/service.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::gateway::internal {

class Store final : public ThingsDatabase {
 public:
  explicit Store(std::shared_ptr<database::Connector> db) : db_(std::move(db)) {}

  // Every stored agent with the ids of its things.
  Result<std::vector<std::pair<Identity, std::vector<uint64_t>>>> Load();
  // Clears the stored value intent when the written value equals it; "not found" for a property
  // that is not stored.
  Status SavePropertyWrote(const ::event::Event& e) override;
  // Closes the pending action item the result names.
  Status SaveActionExecution(const ::event::Event& e) override;
  // Adds an item to the thing's event of that name.
  Status SaveThingEvent(const ::event::Event& e) override;
  Result<bool> AgentExists(uint64_t agent) override;

 private:
  std::shared_ptr<database::Connector> db_;
};

}  // namespace veyra::module::gateway::internal
