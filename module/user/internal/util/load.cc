/*
 * Reads the links between users, groups and roles within the caller's transaction. Memberships go
 * through Linked, which selects ids from a join table, while scopes are found by their role_id.
 * Nested lists cost further queries for each record, and the first query that fails ends the load
 * with its error instead of a partial list.
 */
#include "module/user/internal/util/load.h"

namespace veyra::module::user::util {

Result<std::vector<models::RoleScopes>> ScopesOfRole(sql::Tx& tx, uint64_t role) {
  return sql::Find<models::RoleScopes>(tx, "role_id = ?", {role});
}

Result<std::vector<models::Roles>> RolesOfUser(sql::Tx& tx, uint64_t user, bool with_scopes) {
  auto roles = Linked<models::Roles>(tx, models::UserHasRoles(), "users_id", "roles_id", user);
  // A failed read also returns here, so the loop can dereference `roles`.
  if (!roles || !with_scopes) return roles;
  for (auto& role : *roles) {
    auto scopes = ScopesOfRole(tx, role.ID);
    if (!scopes) return Fail(scopes.error());
    role.RoleScopeList = std::move(*scopes);
  }
  return roles;
}

Result<std::vector<models::Groups>> GroupsOfUser(sql::Tx& tx, uint64_t user, bool with_roles,
                                                 bool with_scopes) {
  auto groups = Linked<models::Groups>(tx, models::GroupHasUsers(), "users_id", "groups_id", user);
  // Without `with_roles` the flag `with_scopes` has no effect. With both, three groups of two
  // roles each take 1 + 3 + 6 = 10 queries.
  if (!groups || !with_roles) return groups;
  for (auto& group : *groups) {
    auto roles = RolesOfGroup(tx, group.ID);
    if (!roles) return Fail(roles.error());
    group.RoleList = std::move(*roles);
    if (!with_scopes) continue;
    for (auto& role : group.RoleList) {
      auto scopes = ScopesOfRole(tx, role.ID);
      if (!scopes) return Fail(scopes.error());
      role.RoleScopeList = std::move(*scopes);
    }
  }
  return groups;
}

Result<std::vector<models::Roles>> RolesOfGroup(sql::Tx& tx, uint64_t group) {
  return Linked<models::Roles>(tx, models::GroupHasRoles(), "groups_id", "roles_id", group);
}

Result<std::vector<models::Users>> UsersOfGroup(sql::Tx& tx, uint64_t group) {
  return Linked<models::Users>(tx, models::GroupHasUsers(), "groups_id", "users_id", group);
}

// Finds direct holders only; users who have the role through a group are not included.
Result<std::vector<models::Users>> UsersOfRole(sql::Tx& tx, uint64_t role) {
  return Linked<models::Users>(tx, models::UserHasRoles(), "roles_id", "users_id", role);
}

Result<std::vector<models::Groups>> GroupsOfRole(sql::Tx& tx, uint64_t role) {
  return Linked<models::Groups>(tx, models::GroupHasRoles(), "roles_id", "groups_id", role);
}

}  // namespace veyra::module::user::util
