// The roles of a tenant in the shared database: their scopes with three rights each, their
// direct members (users and groups) and their scope entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/authorization/credentials/token.h"
#include "common/database/models/identity.h"
#include "module/user/internal/model/objects.h"
#include "module/user/internal/roles/scope_entries.h"

namespace veyra::module::user::roles {

class Repository : public ScopeEntries {
 public:
  explicit Repository(std::shared_ptr<database::Connector> db);

  Result<std::vector<model::Role>> FindAll(const std::vector<uint64_t>& ids) const;
  Result<model::Role> Find(uint64_t id) const;
  Result<model::Role> Create(const model::NamedRequest& request, uint64_t tenant) const;
  Result<model::Role> Update(uint64_t id, const model::NamedRequest& request) const;
  Status Delete(uint64_t id) const;
  Result<std::vector<database::models::RoleScopes>> FindScopes(uint64_t id) const;
  Status UpdateScope(uint64_t id, const database::models::RoleScopes& scope) const;
  Result<std::vector<std::string>> FindUsers(uint64_t id) const;
  Status AddUsers(uint64_t id, const std::vector<std::string>& names) const;
  Status RemoveUsers(uint64_t id, const std::vector<std::string>& names) const;
  Result<std::vector<std::string>> FindGroups(uint64_t id) const;
  Status AddGroups(uint64_t id, const std::vector<std::string>& names) const;
  Status RemoveGroups(uint64_t id, const std::vector<std::string>& names) const;

  // Entries on tenants grant rights on other tenants: only a caller who administers the scope
  // "tenants" in a management tenant may add or change them ("access denied" otherwise).
  Status MayGrantTenants(const authorization::credentials::Information& caller) const;

 private:
  enum class Kind { kUsers, kGroups };
  Status ChangeMembers(uint64_t id, const std::vector<std::string>& names, Kind kind,
                       bool add) const;

  std::shared_ptr<database::Connector> db_;
};

}  // namespace veyra::module::user::roles
