/*
 * Reads and changes groups and their links to users and roles. Each operation runs its database
 * work in a single callback, where the first failing step ends the work, and errors from that
 * callback pass through ToModelError on the way out. Changes start from the stored row, which also
 * supplies the tenant for name checks and link changes. Adding and removing users or roles all
 * meet in ChangeLinks.
 */
#include "module/user/internal/groups/repository.h"

#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/utils/clock.h"
#include "common/utils/patterns.h"
#include "module/user/internal/model/errors.h"
#include "module/user/internal/util/load.h"
#include "module/user/internal/util/presenter.h"

namespace veyra::module::user::groups {
namespace {

namespace models = database::models;
namespace writes = database::models::writes;
using model::ToModelError;

// The fields are filled by position, so their order here must follow the declaration of
// model::Group.
model::Group ToRest(const models::Groups& g) {
  return {g.Name, g.Description, g.CreatedAt, g.RolesToString(), g.UsersToString()};
}

Result<models::Groups> LoadGroup(sql::Tx& tx, uint64_t id) {
  return sql::First<models::Groups>(tx, "id = ?", {id});
}

// Fills the group in place. When the users fail to load, the roles are already set, so a caller
// must drop the group on an error, as FindAll and Find do.
Status LoadLinks(sql::Tx& tx, models::Groups& g) {
  auto roles = util::RolesOfGroup(tx, g.ID);
  if (!roles) return Fail(roles.error());
  g.RoleList = std::move(*roles);
  auto users = util::UsersOfGroup(tx, g.ID);
  if (!users) return Fail(users.error());
  g.UserList = std::move(*users);
  return Ok();
}

}  // namespace

Result<std::vector<model::Group>> Repository::FindAll(const std::vector<uint64_t>& ids) const {
  std::vector<model::Group> out;
  // Without ids the database is not touched, as SQL has no portable form for an empty IN list.
  if (ids.empty()) return out;
  auto in = sql::InList(ids.size());
  if (!in) return Fail(in.error());
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // An id without a row is simply missing from the result, and a repeated id yields one group:
    // {7, 7, 9} with only 7 stored gives a single entry. The order is the query's, not that of the
    // ids.
    auto groups =
        sql::Find<models::Groups>(tx, "id IN " + *in, sql::Params(ids.begin(), ids.end()));
    if (!groups) return Fail(groups.error());
    for (auto& g : *groups) {
      VEYRA_TRY(LoadLinks(tx, g));
      out.push_back(ToRest(g));
    }
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::Group> Repository::Find(uint64_t id) const {
  model::Group out;
  Status st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto g = LoadGroup(tx, id);
    if (!g) return Fail(g.error());
    VEYRA_TRY(LoadLinks(tx, *g));
    out = ToRest(*g);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::Group> Repository::Create(const model::NamedRequest& request, uint64_t tenant) const {
  if (!utils::MatchString(utils::RExpName(), request.name)) return Fail(model::kErrInvalidName);
  models::Groups group;
  group.Name = request.name;
  group.Description = request.description;
  group.CreatedAt = utils::Unix();
  group.TenantID = tenant;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // The 0 stands where Update passes the group's own id, as a new group has no row yet that the
    // check could mistake for another holder of the name.
    VEYRA_TRY(util::RefuseTakenName<models::Groups>(tx, tenant, 0, group.Name));
    return writes::Insert(tx, group);
  });
  if (!st) return Fail(ToModelError(st.error()));
  // A group just created has no links, so LoadLinks is not needed before the conversion.
  return ToRest(group);
}

// An empty field means "leave as it is", so a description can be replaced here but not cleared. A
// request with name "" and description "Lab" writes the description column alone.
Result<model::Group> Repository::Update(uint64_t id, const model::NamedRequest& request) const {
  model::Group out;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    auto g = LoadGroup(tx, id);
    if (!g) return Fail(g.error());
    // Sending the group's present name again skips both the pattern and the taken-name check, so a
    // client may return the whole group with only its description changed.
    if (!request.name.empty() && request.name != g->Name) {
      if (!utils::MatchString(utils::RExpName(), request.name)) {
        return Fail(model::kErrInvalidName);
      }
      VEYRA_TRY(util::RefuseTakenName<models::Groups>(tx, g->TenantID, id, request.name));
    }
    std::vector<std::string> columns;
    if (!request.name.empty()) {
      g->Name = request.name;
      columns.push_back("name");
    }
    if (!request.description.empty()) {
      g->Description = request.description;
      columns.push_back("description");
    }
    // With no field given nothing is written, and the stored group is still the answer.
    if (!columns.empty()) VEYRA_TRY(writes::Change(tx, *g, columns));
    out = ToRest(*g);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Status Repository::Delete(uint64_t id) const {
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    // The loaded row itself is not used; the load is there so that its failure ends the
    // transaction before Remove runs.
    VEYRA_TRY(LoadGroup(tx, id));
    return writes::Remove<models::Groups>(tx, "id = ?", {id});
  }));
}

Result<std::vector<std::string>> Repository::FindUsers(uint64_t id) const {
  return util::LinkedNames<models::Groups, models::Users>(*db_, id, util::UsersOfGroup);
}

Result<std::vector<std::string>> Repository::FindRoles(uint64_t id) const {
  return util::LinkedNames<models::Groups, models::Roles>(*db_, id, util::RolesOfGroup);
}

Status Repository::AddUsers(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeLinks(id, names, Kind::kUsers, true);
}
Status Repository::RemoveUsers(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeLinks(id, names, Kind::kUsers, false);
}
Status Repository::AddRoles(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeLinks(id, names, Kind::kRoles, true);
}
Status Repository::RemoveRoles(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeLinks(id, names, Kind::kRoles, false);
}

// The names are resolved with the tenant of the stored group, not with one from the caller. All
// names of a call are handled in one transaction, so a failure leaves no part of the change
// behind.
Status Repository::ChangeLinks(uint64_t id, const std::vector<std::string>& names, Kind kind,
                               bool add) const {
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto g = LoadGroup(tx, id);
    if (!g) return Fail(g.error());
    if (kind == Kind::kUsers) {
      // Only a removal looks at the present links first, so that an error from RequireAny ends it
      // before any link is touched. An addition skips this, since a group without users is an
      // ordinary target for its first ones.
      if (!add) VEYRA_TRY(util::RequireAny(util::UsersOfGroup(tx, id)));
      return util::ChangeLinks<models::Users>(tx, models::GroupHasUsers(), true, id, g->TenantID,
                                              names, add);
    }
    if (!add) VEYRA_TRY(util::RequireAny(util::RolesOfGroup(tx, id)));
    return util::ChangeLinks<models::Roles>(tx, models::GroupHasRoles(), true, id, g->TenantID,
                                            names, add);
  }));
}

}  // namespace veyra::module::user::groups
