/*
 * Keeps users in the database together with their password hash, their links to roles and groups,
 * and their app tokens. Each public method runs its reads and writes in one database call, checks
 * that the user exists before touching what belongs to it, and turns failures into model errors on
 * the way out. Find and FindAll build the full answer through LoadRest, while Create and Update
 * answer without admin scopes and management flag. The four methods that add or remove roles and
 * groups share ChangeMembership, and the token methods share TokensOf.
 */
#include "module/user/internal/users/repository.h"

#include <algorithm>

#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/utils/clock.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"
#include "module/user/internal/model/errors.h"
#include "module/user/internal/util/load.h"

namespace veyra::module::user::users {
namespace {

namespace models = database::models;
namespace writes = database::models::writes;
using model::ToModelError;

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Needs the scope lists of the roles to be loaded, as LoadRest does; without them the result is
// empty. A scope that two roles both administer is listed once, in the order it is first met.
std::vector<std::string> AdminScopes(const models::Users& u) {
  std::vector<std::string> out;
  for (const auto& role : u.CompileAllRoles()) {
    for (const auto& scope : role.RoleScopeList) {
      if (scope.IsAdmin && !Contains(out, scope.Scope)) out.push_back(scope.Scope);
    }
  }
  return out;
}

// Reads only what the caller has put into `u`: role or group lists that were not loaded come out
// as empty names. The management flag belongs to the tenant, so it is passed in.
model::User ToRest(const models::Users& u, bool management) {
  model::User out;
  out.username = u.Name;
  out.userinfo = {u.Info.Forename, u.Info.Lastname, u.Info.Email};
  out.created_at = u.CreatedAt;
  out.roles = u.RolesToString();
  out.groups = u.GroupsToString();
  out.all_roles = u.AllRolesToString();
  out.admin = AdminScopes(u);
  out.management = management;
  out.initial = u.Initial;
  return out;
}

// The answer of a stored user: its roles and groups (with their roles), the scopes of all those
// roles, and its tenant's management flag.
Result<model::User> LoadRest(sql::Tx& tx, models::Users u) {
  auto roles = util::RolesOfUser(tx, u.ID, true);
  if (!roles) return Fail(roles.error());
  u.RoleList = std::move(*roles);
  auto groups = util::GroupsOfUser(tx, u.ID, true, true);
  if (!groups) return Fail(groups.error());
  u.GroupList = std::move(*groups);
  auto tenant = sql::First<models::Tenant>(tx, "id = ?", {u.TenantID});
  bool management = false;
  if (tenant) {
    management = tenant->Management;
  } else if (!tenant.error().Is(sql::kErrNotFound)) {
    // A missing tenant row is tolerated and leaves management false; a look-up that failed for
    // another reason must not pass for that, so it fails the call.
    return Fail(tenant.error());
  }
  return ToRest(u, management);
}

Result<models::Users> LoadUser(sql::Tx& tx, uint64_t id) {
  return sql::First<models::Users>(tx, "id = ?", {id});
}

// Fails with `err` when a row matches `where`; a failing look-up fails with its own error.
Status RefuseIfAny(sql::Tx& tx, const std::string& where, const sql::Params& params,
                   const Error& err) {
  // The limit of 1 is enough, since only the existence of a match matters.
  auto found = sql::Find<models::Users>(tx, where, params, 1);
  if (!found) return Fail(found.error());
  if (!found->empty()) return Fail(err);
  return Ok();
}

model::AppToken TokenToRest(const models::AppTokens& t) { return {t.ID, t.Token, t.CreatedAt}; }

// The app tokens of the user with `id`; kErrNotFound without such a user.
Result<std::vector<models::AppTokens>> TokensOf(sql::Tx& tx, uint64_t id) {
  // Without this check an unknown user would look like a user who has no tokens.
  VEYRA_TRY(LoadUser(tx, id));
  return sql::Find<models::AppTokens>(tx, "user_id = ?", {id});
}

}  // namespace

Repository::Repository(std::shared_ptr<database::Connector> db,
                       std::shared_ptr<const util::Tokenizer> tokens, HashFunc hash, MailFunc mail)
    : db_(std::move(db)),
      tokens_(std::move(tokens)),
      hash_(std::move(hash)),
      mail_(std::move(mail)) {}

Result<std::vector<model::User>> Repository::FindAll(const std::vector<uint64_t>& ids) const {
  std::vector<model::User> out;
  // Returns before any SQL is built, because a condition "id IN ()" with nothing in it is not
  // valid in standard SQL.
  if (ids.empty()) return out;
  auto in = sql::InList(ids.size());
  if (!in) return Fail(in.error());
  sql::Params params(ids.begin(), ids.end());
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // Ids without a user are left out of the result without a failure, and an id given twice
    // yields one user. The order of `ids` is not restored afterwards.
    auto users = sql::Find<models::Users>(tx, "id IN " + *in, params);
    if (!users) return Fail(users.error());
    for (auto& u : *users) {
      auto rest = LoadRest(tx, std::move(u));
      if (!rest) return Fail(rest.error());
      out.push_back(std::move(*rest));
    }
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::User> Repository::Find(uint64_t id) const {
  model::User out;
  Status st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto u = LoadUser(tx, id);
    if (!u) return Fail(u.error());
    auto rest = LoadRest(tx, std::move(*u));
    if (!rest) return Fail(rest.error());
    out = std::move(*rest);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::User> Repository::Create(const Context& ctx, const model::UserRequest& request,
                                       uint64_t tenant) const {
  if (!utils::MatchString(utils::RExpName(), request.username)) {
    return Fail(model::kErrInvalidName);
  }
  if (!request.userinfo || !utils::MatchString(utils::RExpMail(), request.userinfo->email)) {
    return Fail(model::kErrInvalidEmail);
  }
  // Hashed before the transaction opens, so a failing hash writes nothing and the work does not
  // hold the transaction open.
  auto hash = hash_(ctx, request.password);
  if (!hash) return Fail(hash.error());

  models::Users user;
  user.Name = request.username;
  user.Info = {request.userinfo->forename, request.userinfo->lastname, request.userinfo->email};
  user.CreatedAt = utils::Unix();
  user.TenantID = tenant;
  models::Passwords password;
  password.PasswordHash = std::move(*hash);

  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // Excludes the id 0, as there is no user of this name yet that the check should ignore; Update
    // passes its own id here.
    VEYRA_TRY(util::RefuseTakenName<models::Users>(tx, tenant, 0, user.Name));
    util::Filter email = util::LowerCaseName(user.Info.Email, "email");
    // No tenant is added to this condition, whereas the check of the name above is given one. A
    // taken address is reported with the same error as a malformed one.
    VEYRA_TRY(RefuseIfAny(tx, email.sql, email.params, model::kErrInvalidEmail));
    auto role_names = utils::LowerAllStrings(request.roles);
    if (!role_names.empty()) {
      // Roles and groups are resolved before the first insert, so a name that fails to resolve
      // ends the call before any row is written.
      auto roles = util::Associates<models::Roles>(tx, tenant, role_names);
      if (!roles) return Fail(roles.error());
      user.RoleList = std::move(*roles);
    }
    auto group_names = utils::LowerAllStrings(request.groups);
    if (!group_names.empty()) {
      auto groups = util::Associates<models::Groups>(tx, tenant, group_names);
      if (!groups) return Fail(groups.error());
      user.GroupList = std::move(*groups);
    }
    VEYRA_TRY(writes::Insert(tx, user));
    // The id exists only once the user has been inserted, which is why the password and the links
    // have to follow.
    password.UserID = user.ID;
    VEYRA_TRY(writes::Insert(tx, password));
    for (const auto& role : user.RoleList) {
      VEYRA_TRY(writes::Link(tx, models::UserHasRoles(), user.ID, role.ID));
    }
    for (const auto& group : user.GroupList) {
      // The group's id comes first here, while the link to a role above starts with the user's id.
      // ChangeMembership passes a matching flag to ChangeLinks.
      VEYRA_TRY(writes::Link(tx, models::GroupHasUsers(), group.ID, user.ID));
    }
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));

  // Runs after the transaction has succeeded, so no mail announces a user that was not stored. The
  // task copies what it needs, since it may run after Create has returned. Without a mail function
  // the step is skipped.
  if (mail_) {
    // The mail client logs its own failures; nothing else about this mail is logged, since it
    // carries a password.
    (void)mails_.Submit(  // refused only at stop
        [send = mail_, receiver = user.Info.Email, username = user.Name,
         password = request.password] {
          (void)send(receiver, username, password);  // logged by the mail client
        });
  }
  model::User out = ToRest(user, false);
  // This answer carries neither admin scopes nor the tenant's management flag; Find works them out
  // from the stored data.
  out.admin.clear();
  return out;
}

Result<model::User> Repository::Update(uint64_t id, const model::UserUpdateRequest& request) const {
  model::User out;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    auto u = LoadUser(tx, id);
    if (!u) return Fail(u.error());
    // Loaded without scopes, unlike in LoadRest, because the answer below clears the admin list
    // anyway and needs only names.
    auto roles = util::RolesOfUser(tx, id, false);
    if (!roles) return Fail(roles.error());
    u->RoleList = std::move(*roles);
    auto groups = util::GroupsOfUser(tx, id, true, false);
    if (!groups) return Fail(groups.error());
    u->GroupList = std::move(*groups);

    // Checked after the user is loaded, so an unknown id is reported ahead of an empty request. A
    // userinfo that is present but has only empty fields passes; it then changes nothing, and the
    // stored user is returned.
    if (request.username.empty() && !request.userinfo) return Fail(model::kErrInvalidRequest);
    std::vector<std::string> columns;
    // Sending the current name again skips the pattern and the uniqueness check.
    if (!request.username.empty() && request.username != u->Name) {
      if (!utils::MatchString(utils::RExpName(), request.username)) {
        return Fail(model::kErrInvalidName);
      }
      VEYRA_TRY(util::RefuseTakenName<models::Users>(tx, u->TenantID, id, request.username));
    }
    if (request.userinfo && !request.userinfo->email.empty() &&
        request.userinfo->email != u->Info.Email) {
      if (!utils::MatchString(utils::RExpMail(), request.userinfo->email)) {
        return Fail(model::kErrInvalidEmail);
      }
      util::Filter email = util::LowerCaseName(request.userinfo->email, "email");
      // Leaving out the user's own row lets a user change just the letter case of the address. The
      // id stands first in the parameters because its placeholder comes first.
      VEYRA_TRY(RefuseIfAny(tx, "id <> ? AND " + email.sql, {id, email.params[0]},
                            model::kErrInvalidEmail));
    }
    // An empty value means "not given", so a field can be replaced but not emptied through this
    // method. Field and column are recorded together, which keeps the row and the list for Change
    // in step.
    auto set = [&](const std::string& value, std::string& field, const char* column) {
      if (value.empty()) return;
      field = value;
      columns.push_back(column);
    };
    set(request.username, u->Name, "name");
    if (request.userinfo) {
      set(request.userinfo->forename, u->Info.Forename, "forename");
      set(request.userinfo->lastname, u->Info.Lastname, "lastname");
      set(request.userinfo->email, u->Info.Email, "email");
    }
    // Skipped without columns, as there would be nothing to write.
    if (!columns.empty()) VEYRA_TRY(writes::Change(tx, *u, columns));
    out = ToRest(*u, false);
    out.admin.clear();
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Status Repository::Delete(uint64_t id) const {
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto u = LoadUser(tx, id);
    if (!u) return Fail(u.error());
    return writes::Remove<models::Users>(tx, "id = ?", {id});
  }));
}

Result<std::vector<std::string>> Repository::FindGroups(uint64_t id) const {
  return util::LinkedNames<models::Users, models::Groups>(*db_, id, [](sql::Tx& tx, uint64_t user) {
    // Both flags are false because only the names of the groups are wanted, not their roles or
    // scopes.
    return util::GroupsOfUser(tx, user, false, false);
  });
}

Result<std::vector<std::string>> Repository::FindRoles(uint64_t id) const {
  return util::LinkedNames<models::Users, models::Roles>(
      *db_, id, [](sql::Tx& tx, uint64_t user) { return util::RolesOfUser(tx, user, false); });
}

Status Repository::AddGroups(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembership(id, names, Kind::kGroups, true);
}
Status Repository::RemoveGroups(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembership(id, names, Kind::kGroups, false);
}
Status Repository::AddRoles(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembership(id, names, Kind::kRoles, true);
}
Status Repository::RemoveRoles(uint64_t id, const std::vector<std::string>& names) const {
  return ChangeMembership(id, names, Kind::kRoles, false);
}

Status Repository::ChangeMembership(uint64_t id, const std::vector<std::string>& names, Kind kind,
                                    bool add) const {
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto u = LoadUser(tx, id);
    if (!u) return Fail(u.error());
    if (kind == Kind::kGroups) {
      // Removing from a user without groups fails right here; adding has no such condition, since
      // a first group is normal.
      if (!add) VEYRA_TRY(util::RequireAny(util::GroupsOfUser(tx, id, false, false)));
      return util::ChangeLinks<models::Groups>(tx, models::GroupHasUsers(), false, id, u->TenantID,
                                               names, add);
    }
    if (!add) {
      auto current = util::RolesOfUser(tx, id, false);
      // Also has to return on a failed look-up, because the next condition dereferences `current`.
      VEYRA_TRY(util::RequireAny(current));
      // An initial user who directly holds an initial role cannot lose any direct role through
      // this method. The test looks at the roles held, not at the names given, and roles that come
      // through groups are not considered.
      if (u->Initial && std::any_of(current->begin(), current->end(),
                                    [](const models::Roles& r) { return r.Initial; })) {
        return Fail(model::kErrStaticNotAllowed);
      }
    }
    // The flag is true here and false for groups, in line with the link tables: the user's id
    // comes first in UserHasRoles and second in GroupHasUsers.
    return util::ChangeLinks<models::Roles>(tx, models::UserHasRoles(), true, id, u->TenantID,
                                            names, add);
  }));
}

Result<std::vector<model::AppToken>> Repository::FindTokens(uint64_t id) const {
  std::vector<model::AppToken> out;
  Status st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto tokens = TokensOf(tx, id);
    if (!tokens) return Fail(tokens.error());
    for (const auto& t : *tokens) out.push_back(TokenToRest(t));
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::AppToken> Repository::FindToken(uint64_t id, const std::string& identifier) const {
  model::AppToken out;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    auto tokens = TokensOf(tx, id);
    if (!tokens) return Fail(tokens.error());
    for (const auto& t : *tokens) {
      if (t.ID == identifier) {
        out = TokenToRest(t);
        return Ok();
      }
    }
    // Reached when the user exists but has no token with this identifier; an unknown user has
    // already failed in TokensOf with a different error.
    return Fail(model::kErrAssociateNotFound);
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

Result<model::AppToken> Repository::CreateToken(uint64_t id,
                                                const model::AppTokenRequest& request) const {
  if (!utils::MatchString(utils::RExpName(), request.app_identifier)) {
    return Fail(model::kErrInvalidName);
  }
  models::AppTokens record;
  // Stored in lower case, so after "MyApp" has been created as "myapp", a request for "MYAPP" by
  // the same user fails with kErrNameAlreadyExists.
  record.ID = utils::ToLower(request.app_identifier);
  record.CreatedAt = utils::Unix();
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    auto u = LoadUser(tx, id);
    if (!u) return Fail(u.error());
    auto tokens = TokensOf(tx, id);
    if (!tokens) return Fail(tokens.error());
    for (const auto& t : *tokens) {
      if (t.ID == record.ID) return Fail(model::kErrNameAlreadyExists);
    }
    record.UserID = u->ID;
    util::credentials::Information info;
    info.id = u->ID;
    // Ties the signed token to its identifier as well as to the user and tenant. Signing happens
    // before the insert, so a failure to sign leaves no record behind.
    info.claim = record.ID;
    info.tenant = u->TenantID;
    auto signed_token = tokens_->Tokenize(info, util::credentials::kAppToken);
    if (!signed_token) return Fail(signed_token.error());
    record.Token = signed_token->token;
    return writes::Insert(tx, record);
  });
  if (!st) return Fail(ToModelError(st.error()));
  return TokenToRest(record);
}

Status Repository::DeleteToken(uint64_t id, const std::string& identifier) const {
  return ToModelError(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto tokens = TokensOf(tx, id);
    if (!tokens) return Fail(tokens.error());
    // Separates two failures: a user without tokens gets kErrNothingToRemove, while one who has
    // tokens, but not this one, gets kErrAssociateNotFound.
    if (tokens->empty()) return Fail(model::kErrNothingToRemove);
    auto it = std::find_if(tokens->begin(), tokens->end(),
                           [&](const models::AppTokens& t) { return t.ID == identifier; });
    if (it == tokens->end()) return Fail(model::kErrAssociateNotFound);
    // The user's id is part of the condition because identifiers are checked for duplicates per
    // user, so two users may each have a token called "myapp".
    return writes::Remove<models::AppTokens>(tx, "id = ? AND user_id = ?", {identifier, id});
  }));
}

}  // namespace veyra::module::user::users
