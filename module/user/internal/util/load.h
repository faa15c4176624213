// Reading users, groups and roles with the records they are linked to. Lists come in the order
// of the records' ids.
#pragma once

#include <cstdint>
#include <vector>

#include "common/database/models/identity.h"
#include "module/user/internal/model/errors.h"
#include "module/user/internal/util/presenter.h"
#include "platform/sql/model.h"

namespace veyra::module::user::util {

namespace models = database::models;

// The records of R whose ids the membership table `join` pairs with `id`: `own` is the
// table's column of `id`, `other` the column of R's ids.
template <typename R>
Result<std::vector<R>> Linked(sql::Tx& tx, const sql::Table& join, std::string_view own,
                              std::string_view other, uint64_t id) {
  return sql::Find<R>(tx,
                      "id IN (SELECT " + std::string(other) + " FROM " + join.name + " WHERE " +
                          std::string(own) + " = ?)",
                      {id});
}

Result<std::vector<models::RoleScopes>> ScopesOfRole(sql::Tx& tx, uint64_t role);
// The user's direct roles, each with its scopes when asked.
Result<std::vector<models::Roles>> RolesOfUser(sql::Tx& tx, uint64_t user, bool with_scopes);
// The user's groups, each with its roles (with their scopes when asked).
Result<std::vector<models::Groups>> GroupsOfUser(sql::Tx& tx, uint64_t user, bool with_roles,
                                                 bool with_scopes);
Result<std::vector<models::Roles>> RolesOfGroup(sql::Tx& tx, uint64_t group);
Result<std::vector<models::Users>> UsersOfGroup(sql::Tx& tx, uint64_t group);
Result<std::vector<models::Users>> UsersOfRole(sql::Tx& tx, uint64_t role);
Result<std::vector<models::Groups>> GroupsOfRole(sql::Tx& tx, uint64_t role);

// The records of R in `tenant` named by `names` without regard to case; kErrAssociateNotFound
// unless there is one for every name given (a name listed twice finds one record).
template <typename R>
Result<std::vector<R>> Associates(sql::Tx& tx, uint64_t tenant,
                                  const std::vector<std::string>& names) {
  Filter f = LowerCaseNames(names);
  sql::Params params{tenant};
  params.insert(params.end(), f.params.begin(), f.params.end());
  auto found = sql::Find<R>(tx, "tenant_id = ? AND " + f.sql, params);
  if (!found) return Fail(found.error());
  if (found->size() != names.size()) return Fail(model::kErrAssociateNotFound);
  return found;
}

// kErrNameAlreadyExists when a record of R in `tenant` other than `except` has `name` without
// regard to case.
template <typename R>
Status RefuseTakenName(sql::Tx& tx, uint64_t tenant, uint64_t except, const std::string& name) {
  Filter f = LowerCaseName(name);
  auto found =
      sql::Find<R>(tx, "tenant_id = ? AND id <> ? AND " + f.sql, {tenant, except, f.params[0]}, 1);
  if (!found) return Fail(found.error());
  if (!found->empty()) return Fail(model::kErrNameAlreadyExists);
  return Ok();
}

}  // namespace veyra::module::user::util
