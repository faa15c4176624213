// A role's scope entries: one entry per thing, agent, workflow or tenant that the role may use,
// with one flag per right. The four kinds are stored and changed alike; they differ in how the
// resource is named and found, in their flags, and in the failure for an entry added twice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/user/internal/model/objects.h"
#include "platform/base/error.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::user::roles {

class ScopeEntries {
 public:
  explicit ScopeEntries(std::shared_ptr<database::Connector> db) : db_(std::move(db)) {}

  Result<std::vector<model::ThingsScope>> FindThingsScope(uint64_t role) const;
  Result<model::ThingsScope> AddThingsScope(uint64_t role, const model::ThingsScope& req) const;
  Result<model::ThingsScope> UpdateThingsScope(uint64_t role, const model::ThingsScope& req) const;
  Status RemoveThingsScope(uint64_t role, const std::vector<std::string>& ids) const;

  Result<std::vector<model::AgentsScope>> FindAgentsScope(uint64_t role) const;
  Result<model::AgentsScope> AddAgentsScope(uint64_t role, const model::AgentsScope& req) const;
  Result<model::AgentsScope> UpdateAgentsScope(uint64_t role, const model::AgentsScope& req) const;
  Status RemoveAgentsScope(uint64_t role, const std::vector<std::string>& names) const;

  Result<std::vector<model::WorkflowsScope>> FindWorkflowsScope(uint64_t role) const;
  Result<model::WorkflowsScope> AddWorkflowsScope(uint64_t role,
                                                  const model::WorkflowsScope& req) const;
  Result<model::WorkflowsScope> UpdateWorkflowsScope(uint64_t role,
                                                     const model::WorkflowsScope& req) const;
  Status RemoveWorkflowsScope(uint64_t role, const std::vector<std::string>& ids) const;

  Result<std::vector<model::TenantsScope>> FindTenantsScope(uint64_t role) const;
  Result<model::TenantsScope> AddTenantsScope(uint64_t role, const model::TenantsScope& req) const;
  Result<model::TenantsScope> UpdateTenantsScope(uint64_t role,
                                                 const model::TenantsScope& req) const;
  Status RemoveTenantsScope(uint64_t role, const std::vector<std::string>& ids) const;

 private:
  std::shared_ptr<database::Connector> db_;
};

}  // namespace veyra::module::user::roles
