// The agency's only way into the SQL database: agent rows, the things they manage, an agent's
// controller reference and the controller rows. Every operation is one transaction of the shared
// connector; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/database/models/records.h"
#include "module/agency/internal/types/agent.h"
#include "platform/base/error.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::agency::persistence {

namespace models = ::veyra::database::models;

// What the agent cache needs of the store. A single-row read that finds nothing fails with
// sql::kErrNotFound; every other failure passes unchanged.
class DataSource {
 public:
  virtual ~DataSource() = default;
  // Sets agent_id of every given thing to the agent's id.
  virtual Status AddThings(uint64_t agent, const std::vector<types::Thing>& things) = 0;
  // Inserts the row; the record takes the id and the column defaults.
  virtual Status Create(models::Agents& record) = 0;
  virtual Status Delete(uint64_t agent) = 0;
  // Every agent of every tenant with its things (ascending id) and its tenant.
  virtual Result<std::vector<types::Agent>> Load() = 0;
  // Clears agent_id of the given things that the agent manages; others keep theirs.
  virtual Status RemoveThings(uint64_t agent, const std::vector<types::Thing>& things) = 0;
  // The stored things among `ids`.
  virtual Result<std::vector<types::Thing>> Things(const std::vector<uint64_t>& ids) = 0;
  // Every column of the row but controller_id.
  virtual Status Update(uint64_t agent, const models::Agents& record) = 0;
};

class Database : public DataSource {
 public:
  explicit Database(std::shared_ptr<database::Connector> db) : db_(std::move(db)) {}

  Status AddThings(uint64_t agent, const std::vector<types::Thing>& things) override;
  Status Create(models::Agents& record) override;
  Status Delete(uint64_t agent) override;
  Result<std::vector<types::Agent>> Load() override;
  Status RemoveThings(uint64_t agent, const std::vector<types::Thing>& things) override;
  Result<std::vector<types::Thing>> Things(const std::vector<uint64_t>& ids) override;
  Status Update(uint64_t agent, const models::Agents& record) override;

  // Controllers. An agent only gets a controller of its own tenant: anything else, like a
  // controller that is not stored, fails with sql::kErrNotFound.
  Status AddController(uint64_t agent, const std::string& controller);
  Status CreateController(const models::Controllers& controller);
  // Deletes the row only within the record's tenant.
  Status DeleteController(const models::Controllers& controller);
  Result<models::Controllers> FindController(const std::string& id);
  // The ids of the tenant's agents that name the controller.
  Result<std::vector<uint64_t>> GetAgents(const models::Controllers& controller);
  Result<std::vector<models::Controllers>> GetControllers(uint64_t tenant);
  Status RemoveController(uint64_t agent);

 private:
  std::shared_ptr<database::Connector> db_;
};

}  // namespace veyra::module::agency::persistence
