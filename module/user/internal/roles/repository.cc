/*
 * Stores a tenant's roles and their links to scopes, users and groups. Find and FindAll load the
 * role row, fill its lists through LoadMembers and convert it with ToRest. A change to an existing
 * role runs in one transaction that loads the role first, so an unknown id ends the work before
 * anything is written. Failures inside that work go through ToModelError on the way out, while
 * checks made outside it return their module failure directly.
 */
#include "module/user/internal/roles/repository.h"

#include <algorithm>

#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/utils/clock.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"
#include "module/user/internal/model/errors.h"
#include "module/user/internal/util/load.h"
#include "module/user/internal/util/presenter.h"

namespace veyra::module::user::roles {
namespace {

namespace models = database::models;
namespace writes = database::models::writes;
using model::ToModelError;

// Takes the scope, group and user names from the lists held by `r`, so these must be loaded first
// for the names to appear.
model::Role ToRest(const models::Roles& r) {
  return {r.Name,
          r.Description,
          r.CreatedAt,
          r.ScopesToString(),
          r.GroupsToString(),
          r.UsersToString(),
          r.Initial};
}

Result<models::Roles> LoadRole(sql::Tx& tx, uint64_t id) {
  return sql::First<models::Roles>(tx, "id = ?", {id});
}

// Looks the lists up by r.ID, so the row itself must be loaded already. The first failure ends the
// work and leaves the later lists unfilled.
Status LoadMembers(sql::Tx& tx, models::Roles& r) {
  auto scopes = util::ScopesOfRole(tx, r.ID);
  if (!scopes) return Fail(scopes.error());
  r.RoleScopeList = std::move(*scopes);
  auto users = util::UsersOfRole(tx, r.ID);
  if (!users) return Fail(users.error());
  r.UserList = std::move(*users);
  auto groups = util::GroupsOfRole(tx, r.ID);
  if (!groups) return Fail(groups.error());
  r.GroupList = std::move(*groups);
  return Ok();
}

}  // namespace

// Copies `db` instead of moving it, because ScopeEntries is initialised first and `db_` still
// needs the pointer.
Repository::Repository(std::shared_ptr<database::Connector> db) : ScopeEntries(db), db_(db) {}

Result<std::vector<model::Role>> Repository::FindAll(const std::vector<uint64_t>& ids) const {
  std::vector<model::Role> out;
  // Without ids there is nothing to find, and no IN list has to be built for zero values.
  if (ids.empty()) return out;
  auto in = sql::InList(ids.size());
  if (!in) return Fail(in.error());
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // An id without a role is just absent from the result, and an id given twice yields its role
    // once.
    auto roles = sql::Find<models::Roles>(tx, "id IN " + *in, sql::Params(ids.begin(), ids.end()));
    if (!roles) return Fail(roles.error());
    for (auto& r : *roles) {
      VEYRA_TRY(LoadMembers(tx, r));
      out.push_back(ToRest(r));
    }
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::Role> Repository::Find(uint64_t id) const {
  model::Role out;
  Status st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto r = LoadRole(tx, id);
    if (!r) return Fail(r.error());
    VEYRA_TRY(LoadMembers(tx, *r));
    out = ToRest(*r);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::Role> Repository::Create(const model::NamedRequest& request, uint64_t tenant) const {
  // Checked before the transaction, so a bad name costs no database work.
  if (!utils::MatchString(utils::RExpName(), request.name)) return Fail(model::kErrInvalidName);
  models::Roles role;
  role.Name = request.name;
  role.Description = request.description;
  role.CreatedAt = utils::Unix();
  role.TenantID = tenant;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // The 0 stands where Update passes the role's own id; the new role has none yet.
    VEYRA_TRY(util::RefuseTakenName<models::Roles>(tx, tenant, 0, role.Name));
    // Must come before the copies, which need role.ID. It also means the lookup below finds at
    // least this role, so in a tenant without other roles there are simply no scopes to copy.
    VEYRA_TRY(writes::Insert(tx, role));
    // A new role starts with the scope names of the tenant's first role, without any right.
    auto first = sql::First<models::Roles>(tx, "tenant_id = ?", {tenant});
    if (!first) return Fail(first.error());
    auto scopes = util::ScopesOfRole(tx, first->ID);
    if (!scopes) return Fail(scopes.error());
    for (const auto& s : *scopes) {
      models::RoleScopes copy;
      copy.RoleID = role.ID;
      copy.Scope = s.Scope;
      VEYRA_TRY(writes::Insert(tx, copy));
    }
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return ToRest(role);
}

Result<model::Role> Repository::Update(uint64_t id, const model::NamedRequest& request) const {
  model::Role out;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    auto r = LoadRole(tx, id);
    if (!r) return Fail(r.error());
    // Sending the stored name again is no rename, so it skips both the pattern and the search for
    // a taken name.
    if (!request.name.empty() && request.name != r->Name) {
      if (!utils::MatchString(utils::RExpName(), request.name)) {
        return Fail(model::kErrInvalidName);
      }
      VEYRA_TRY(util::RefuseTakenName<models::Roles>(tx, r->TenantID, id, request.name));
    }
    // Collects the columns to write. An empty text means "keep": for a role "ops", a request with
    // name "" and description "night shift" writes the description alone, and one with two empty
    // texts writes nothing and returns the role as stored.
    std::vector<std::string> columns;
    if (!request.name.empty()) {
      r->Name = request.name;
      columns.push_back("name");
    }
    if (!request.description.empty()) {
      r->Description = request.description;
      columns.push_back("description");
    }
    if (!columns.empty()) VEYRA_TRY(writes::Change(tx, *r, columns));
    out = ToRest(*r);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Status Repository::Delete(uint64_t id) const {
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto r = LoadRole(tx, id);
    if (!r) return Fail(r.error());
    // Needs the loaded row, which is why the role is read before it is removed. The refusal also
    // ends the transaction as a failure.
    if (r->Initial) return Fail(model::kErrStaticNotAllowed);
    return writes::Remove<models::Roles>(tx, "id = ?", {id});
  }));
}

Result<std::vector<models::RoleScopes>> Repository::FindScopes(uint64_t id) const {
  std::vector<models::RoleScopes> out;
  Status st = db_->Simple([&](sql::Tx& tx) -> Status {
    VEYRA_TRY(LoadRole(tx, id));
    auto scopes = util::ScopesOfRole(tx, id);
    if (!scopes) return Fail(scopes.error());
    out = std::move(*scopes);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Status Repository::UpdateScope(uint64_t id, const models::RoleScopes& scope) const {
  // Refused before any database work, whether or not the role exists.
  if (scope.Scope == "noscope") return Fail(model::kErrUndefinedScope);
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto r = LoadRole(tx, id);
    if (!r) return Fail(r.error());
    auto same = sql::Find<models::RoleScopes>(tx, "role_id = ? AND scope = ?", {id, scope.Scope});
    if (!same) return Fail(same.error());
    // Comes before the count, so on a predefined role even an unknown scope gets this refusal.
    if (r->Initial) return Fail(model::kErrStaticNotAllowed);
    // Only a scope the role already has can be changed; no match is a failure, not an insert.
    if (same->size() != 1) return Fail(model::kErrUndefinedScope);
    // The request supplies the three rights alone. Role and scope name, which identify the entry,
    // come from the argument and the stored row, whatever the request's record holds.
    models::RoleScopes stored = scope;
    stored.RoleID = id;
    stored.Scope = same->front().Scope;
    return writes::Change(tx, stored, {"enable_creation", "enable_deletion", "is_admin"});
  }));
}

Result<std::vector<std::string>> Repository::FindUsers(uint64_t id) const {
  return util::LinkedNames<models::Roles, models::Users>(*db_, id, util::UsersOfRole);
}

Result<std::vector<std::string>> Repository::FindGroups(uint64_t id) const {
  return util::LinkedNames<models::Roles, models::Groups>(*db_, id, util::GroupsOfRole);
}

Status Repository::AddUsers(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembers(id, names, Kind::kUsers, true);
}
Status Repository::RemoveUsers(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembers(id, names, Kind::kUsers, false);
}
Status Repository::AddGroups(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembers(id, names, Kind::kGroups, true);
}
Status Repository::RemoveGroups(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembers(id, names, Kind::kGroups, false);
}

// Does the work of the four methods above. Names are resolved with the tenant of the loaded role,
// not one given by the caller, and removing requires that the role has links of that kind at all.
Status Repository::ChangeMembers(uint64_t id, const std::vector<std::string>& names, Kind kind,
                                 bool add) const {
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto r = LoadRole(tx, id);
    if (!r) return Fail(r.error());
    if (kind == Kind::kUsers) {
      if (!add) {
        auto current = util::UsersOfRole(tx, id);
        VEYRA_TRY(util::RequireAny(current));
        // Looks at the users now linked, not at `names`: as long as one of them is predefined, a
        // predefined role refuses any removal of users. `current` may be read here because the
        // line above has already returned if loading failed.
        if (r->Initial && std::any_of(current->begin(), current->end(),
                                      [](const models::Users& u) { return u.Initial; })) {
          return Fail(model::kErrStaticNotAllowed);
        }
      }
      return util::ChangeLinks<models::Users>(tx, models::UserHasRoles(), false, id, r->TenantID,
                                              names, add);
    }
    if (!add) VEYRA_TRY(util::RequireAny(util::GroupsOfRole(tx, id)));
    return util::ChangeLinks<models::Groups>(tx, models::GroupHasRoles(), false, id, r->TenantID,
                                             names, add);
  }));
}

// Passes when the caller's tenant is a management tenant and the caller holds, directly or through
// a group, a role of that tenant with admin right on the scope "tenants".
Status Repository::MayGrantTenants(const authorization::credentials::Information& caller) const {
  bool allowed = false;
  Status st = db_->Simple([&](sql::Tx& tx) -> Status {
    // Only the existence of a row counts. The values follow the order of the placeholders, and the
    // caller's id is given twice: for the direct roles and for those of the groups.
    auto rows = tx.Query(
        "SELECT 1 AS one FROM tenants AS t"
        " JOIN roles AS r ON r.tenant_id = t.id"
        " JOIN role_scopes AS rs ON rs.role_id = r.id"
        " WHERE t.id = ? AND t.management = ? AND rs.scope = ? AND rs.is_admin = ?"
        " AND (r.id IN (SELECT roles_id FROM user_has_roles WHERE users_id = ?)"
        " OR r.id IN (SELECT gr.roles_id FROM group_has_roles AS gr"
        " JOIN group_has_users AS gu ON gu.groups_id = gr.groups_id WHERE gu.users_id = ?))",
        {caller.tenant, true, "tenants", true, caller.id, caller.id});
    if (!rows) return Fail(rows.error());
    allowed = !rows->empty();
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  // Returned outside the database work on purpose of the status: ToModelError does not know
  // kErrAccessDenied and would turn it into a database failure. A failed query has returned its
  // own error above, so it is never reported as a denial.
  if (!allowed) return Fail(model::kErrAccessDenied);
  return Ok();
}

}  // namespace veyra::module::user::roles
