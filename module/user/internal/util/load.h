// Reading users, groups and roles with the records they are linked to. Lists come in the order
// of the records' ids.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/database/models/identity_writes.h"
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

// Links `owner` with the records of R in `tenant` named by `names` through the membership table
// `join`, or unlinks them; `owner_first` tells whether the owner's column is the table's first.
template <typename R>
Status ChangeLinks(sql::Tx& tx, const sql::Table& join, bool owner_first, uint64_t owner,
                   uint64_t tenant, const std::vector<std::string>& names, bool add) {
  auto found = Associates<R>(tx, tenant, names);
  if (!found) return Fail(found.error());
  for (const auto& r : *found) {
    const uint64_t first = owner_first ? owner : r.ID;
    const uint64_t second = owner_first ? r.ID : owner;
    VEYRA_TRY(add ? models::writes::Link(tx, join, first, second)
                  : models::writes::Unlink(tx, join, first, second));
  }
  return Ok();
}

// kErrNothingToRemove when `current` holds nothing.
template <typename R>
Status RequireAny(const Result<std::vector<R>>& current) {
  if (!current) return Fail(current.error());
  if (current->empty()) return Fail(model::kErrNothingToRemove);
  return Ok();
}

// The names of the records `linked` finds for the Owner with `id` (kErrNotFound without one), in
// one simple database call.
template <typename Owner, typename R>
Result<std::vector<std::string>> LinkedNames(
    database::Connector& db, uint64_t id,
    const std::function<Result<std::vector<R>>(sql::Tx&, uint64_t)>& linked) {
  std::vector<std::string> out;
  Status st = db.Simple([&](sql::Tx& tx) -> Status {
    VEYRA_TRY(sql::First<Owner>(tx, "id = ?", {id}));
    auto list = linked(tx, id);
    if (!list) return Fail(list.error());
    for (const auto& r : *list) out.push_back(r.Name);
    return Ok();
  });
  if (!st) return Fail(model::ToModelError(st.error()));
  return out;
}

}  // namespace veyra::module::user::util
