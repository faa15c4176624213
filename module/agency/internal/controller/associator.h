// Registration of controllers: one-time tokens a tenant asks for (kept in memory only), turned
// into a stored controller by the first connection that presents one; and the stored
// controllers' rows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/database/models/records.h"
#include "module/agency/internal/persistence/database.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::agency::controller {

namespace models = ::veyra::database::models;

struct ControllerToken {
  Duration duration{};
  std::string token;
};

class Associator {
 public:
  static constexpr size_t kRequestLimit = 100;
  static constexpr Duration kDefaultDuration = std::chrono::minutes(15);

  Associator(boot::Logger logger, std::shared_ptr<persistence::Database> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}

  // A token valid for `duration` (15 minutes when none), 1 to 60 minutes; a tenant holds at most
  // 100 open requests (expired ones count until the limit is reached).
  Result<ControllerToken> RequestAssociation(std::optional<Duration> duration, uint64_t tenant);
  // Uses the token up; a valid one stores the controller `id` in the token's tenant.
  Status VerifyToken(const std::string& token, const std::string& id);

  // kErrControllerNotFound when the lookup finds no row.
  Result<models::Controllers> FindController(const std::string& id);
  Result<std::vector<models::Controllers>> GetControllers(uint64_t tenant);
  Status DeleteController(const std::string& id, uint64_t tenant);
  // kErrControllerNotFound for a controller that is not stored in the agent's tenant.
  Status AssignController(uint64_t agent, const std::string& id);
  Status UnassignController(uint64_t agent);
  Result<std::vector<uint64_t>> GetAssignedAgents(const std::string& id, uint64_t tenant);

 private:
  struct Association {
    int64_t expiry = 0;  // Unix seconds
    uint64_t tenant = 0;
  };
  // With mu_ held.
  Result<std::string> IssueToken();
  void PurgeRequests(uint64_t tenant);
  void RemoveRequest(const std::string& token, uint64_t tenant);

  boot::Logger logger_;
  std::shared_ptr<persistence::Database> db_;
  std::mutex mu_;
  std::map<std::string, Association> requests_;
  std::map<uint64_t, std::map<std::string, int64_t>> tenants_;
};

}  // namespace veyra::module::agency::controller
