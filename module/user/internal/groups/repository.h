// The groups of a tenant in the shared database: users gathered to hold roles together.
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

namespace veyra::module::user::groups {

// The connector is its sole member and the operations are const, so the router can share one
// instance as a pointer to const. Router hands the user methods and the role methods to Members as
// two trios of member pointers, so both trios keep matching signatures.
class Repository {
 public:
  explicit Repository(std::shared_ptr<database::Connector> db) : db_(std::move(db)) {}

  Result<std::vector<model::Group>> FindAll(const std::vector<uint64_t>& ids) const;
  Result<model::Group> Find(uint64_t id) const;
  Result<model::Group> Create(const model::NamedRequest& request, uint64_t tenant) const;
  Result<model::Group> Update(uint64_t id, const model::NamedRequest& request) const;
  Status Delete(uint64_t id) const;
  Result<std::vector<std::string>> FindUsers(uint64_t id) const;
  Status AddUsers(uint64_t id, const std::vector<std::string>& names) const;
  Status RemoveUsers(uint64_t id, const std::vector<std::string>& names) const;
  Result<std::vector<std::string>> FindRoles(uint64_t id) const;
  Status AddRoles(uint64_t id, const std::vector<std::string>& names) const;
  Status RemoveRoles(uint64_t id, const std::vector<std::string>& names) const;

 private:
  // Tells user links from role links in a call of ChangeLinks.
  enum class Kind { kUsers, kRoles };
  Status ChangeLinks(uint64_t id, const std::vector<std::string>& names, Kind kind, bool add) const;

  // Shared ownership keeps the connector alive as long as this repository holds it.
  std::shared_ptr<database::Connector> db_;
};

}  // namespace veyra::module::user::groups
