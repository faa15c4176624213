/*
 * Maps the identity records to their tables and answers simple questions about records already in
 * memory. A record's M() builds its Model on the first call and returns the same object
 * afterwards; the language makes that first construction thread-safe. JoinTable describes the
 * tables that link users, groups and roles. The App hooks swap the secret between its plain and
 * its scrambled form around saves and loads. The lookup methods at the end run no query: they walk
 * the relation lists, so a relation that was not loaded looks the same as an empty one.
 */
#include "common/database/models/identity.h"

#include <algorithm>
#include <cctype>

#include "common/database/models/encoding.h"
#include "common/database/models/table_helpers.h"

namespace veyra::database::models {

namespace {

using namespace table;

// Works byte by byte, so "ADMIN" becomes "admin" while the result keeps its length. The cast to
// unsigned char matters: std::tolower has undefined behaviour for a negative char, which bytes
// above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lowers a copy of both sides for each comparison; neither argument is changed.
bool SameIgnoringCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Keeps the list's order and its repeats; an empty list gives an empty result. T needs a member
// called Name.
template <typename T>
std::vector<std::string> Names(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.Name);
  return out;
}

// A linear scan that stops at the first match and returns false for an empty list.
template <typename T>
bool HasName(const std::vector<T>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const T& x) { return SameIgnoringCase(x.Name, name); });
}

// Both columns form the primary key, so a pair can be stored once. The left column comes first,
// and writes::Link and writes::Unlink bind their ids by that position, so swapping left and right
// would swap the meaning of those ids. Constraint names join the table and its target:
// "user_has_roles" with "users" gives "fk_user_has_roles_users".
Table JoinTable(std::string name, std::string left, std::string left_table, std::string right,
                std::string right_table) {
  Table t;
  t.name = name;
  t.columns = {U64(left).Pk(), U64(right).Pk()};
  t.foreign_keys = {
      Fk("fk_" + name + "_" + left_table, {left}, left_table, {"id"}, kRestrict, kCascade),
      Fk("fk_" + name + "_" + right_table, {right}, right_table, {"id"}, kRestrict, kCascade)};
  return t;
}

}  // namespace

// The key is user_id alone, so a user has at most one password row. Deleting the user removes it
// through the cascade.
const Model<Passwords>& Passwords::M() {
  static const Model<Passwords> m(
      "passwords",
      {Bind(&Passwords::UserID, U64("user_id").Pk()), Bind(&Passwords::Token, Str("token", 768)),
       Bind(&Passwords::ExpirationTime, I64("expiration_time")),
       Bind(&Passwords::PasswordHash, Str("password_hash", 100).NotNull())},
      {}, {Fk("fk_users_passwords", {"user_id"}, "users", {"id"}, kRestrict, kCascade)});
  return m;
}

// The key is the pair of id and user_id, so the same id may occur under two users. The index on
// token serves lookups by token, which the key does not cover.
const Model<AppTokens>& AppTokens::M() {
  static const Model<AppTokens> m(
      "app_tokens",
      {Bind(&AppTokens::ID, Str("id", 100).Pk()),
       Bind(&AppTokens::UserID, U64("user_id").Pk().NotNull()),
       Bind(&AppTokens::Token, Str("token", 768).NotNull()),
       Bind(&AppTokens::CreatedAt, I64("created_at").CreatedAt())},
      {{"idx_app_tokens_token", {"token"}, false}},
      {Fk("fk_users_app_tokens", {"user_id"}, "users", {"id"}, kRestrict, kCascade)});
  return m;
}

// Rows have a generated id of their own, so one user can hold several refresh tokens at once.
const Model<RefreshTokens>& RefreshTokens::M() {
  static const Model<RefreshTokens> m(
      "refresh_tokens",
      {Bind(&RefreshTokens::ID, U64("id").Pk().AutoIncrement()),
       Bind(&RefreshTokens::UserID, U64("user_id").NotNull()),
       Bind(&RefreshTokens::Token, Str("token", 768).NotNull()),
       Bind(&RefreshTokens::ExpiresAt, I64("expires_at").NotNull())},
      {{"idx_refresh_tokens_token", {"token"}, false}},
      {Fk("fk_users_refresh_tokens", {"user_id"}, "users", {"id"}, kRestrict, kCascade)});
  return m;
}

// One row of flags per role and scope name: the pair is the key, so changing a flag means updating
// the row and not adding a second one.
const Model<RoleScopes>& RoleScopes::M() {
  static const Model<RoleScopes> m(
      "role_scopes",
      {Bind(&RoleScopes::RoleID, U64("role_id").Pk()),
       Bind(&RoleScopes::Scope, Str("scope", 100).Pk()),
       Bind(&RoleScopes::EnableCreation, Bool("enable_creation")),
       Bind(&RoleScopes::EnableDeletion, Bool("enable_deletion")),
       Bind(&RoleScopes::IsAdmin, Bool("is_admin"))},
      {}, {Fk("fk_roles_role_scopes", {"role_id"}, "roles", {"id"}, kRestrict, kCascade)});
  return m;
}

// Keyed by thing and role, with a cascade from both sides: the entry goes when either the thing or
// the role is deleted. EnableAlarmAck is stored as enable_acknowledgement, so hand-written SQL
// must use the column name.
const Model<ScopeThings>& ScopeThings::M() {
  static const Model<ScopeThings> m(
      "scope_things",
      {Bind(&ScopeThings::Reference, U64("reference").Pk()),
       Bind(&ScopeThings::RoleID, U64("role_id").Pk()),
       Bind(&ScopeThings::EnableRead, Bool("enable_read")),
       Bind(&ScopeThings::EnableWrite, Bool("enable_write")),
       Bind(&ScopeThings::EnableConfiguration, Bool("enable_configuration")),
       Bind(&ScopeThings::EnableActions, Bool("enable_actions")),
       Bind(&ScopeThings::EnableAlarmConfig, Bool("enable_alarm_config")),
       Bind(&ScopeThings::EnableAlarmAck, Bool("enable_acknowledgement"))},
      {},
      {Fk("fk_roles_things", {"role_id"}, "roles", {"id"}, kRestrict, kCascade),
       Fk("fk_scope_things_thing", {"reference"}, "things", {"id"}, kRestrict, kCascade)});
  return m;
}

// Same shape as ScopeThings, with reference pointing at agents; the flags differ.
const Model<ScopeAgents>& ScopeAgents::M() {
  static const Model<ScopeAgents> m(
      "scope_agents",
      {Bind(&ScopeAgents::Reference, U64("reference").Pk()),
       Bind(&ScopeAgents::RoleID, U64("role_id").Pk()),
       Bind(&ScopeAgents::EnableRead, Bool("enable_read")),
       Bind(&ScopeAgents::EnableWrite, Bool("enable_write")),
       Bind(&ScopeAgents::EnableDeployment, Bool("enable_deployment")),
       Bind(&ScopeAgents::EnableControl, Bool("enable_control"))},
      {},
      {Fk("fk_roles_agents", {"role_id"}, "roles", {"id"}, kRestrict, kCascade),
       Fk("fk_scope_agents_agent", {"reference"}, "agents", {"id"}, kRestrict, kCascade)});
  return m;
}

// Here reference points at workflows. EnableExecution is stored in the column enable_execute.
const Model<ScopeWorkflows>& ScopeWorkflows::M() {
  static const Model<ScopeWorkflows> m(
      "scope_workflows",
      {Bind(&ScopeWorkflows::Reference, U64("reference").Pk()),
       Bind(&ScopeWorkflows::RoleID, U64("role_id").Pk()),
       Bind(&ScopeWorkflows::EnableRead, Bool("enable_read")),
       Bind(&ScopeWorkflows::EnableWrite, Bool("enable_write")),
       Bind(&ScopeWorkflows::EnableExecution, Bool("enable_execute"))},
      {},
      {Fk("fk_roles_workflows", {"role_id"}, "roles", {"id"}, kRestrict, kCascade),
       Fk("fk_scope_workflows_workflow", {"reference"}, "workflows", {"id"}, kRestrict, kCascade)});
  return m;
}

// Here reference is the id of a tenant, so the entry disappears with that tenant as well as with
// its role.
const Model<ScopeTenants>& ScopeTenants::M() {
  static const Model<ScopeTenants> m(
      "scope_tenants",
      {Bind(&ScopeTenants::Reference, U64("reference").Pk()),
       Bind(&ScopeTenants::RoleID, U64("role_id").Pk()),
       Bind(&ScopeTenants::EnableRead, Bool("enable_read")),
       Bind(&ScopeTenants::EnableWrite, Bool("enable_write")),
       Bind(&ScopeTenants::EnableConfiguration, Bool("enable_configuration"))},
      {},
      {Fk("fk_roles_tenants", {"role_id"}, "roles", {"id"}, kRestrict, kCascade),
       Fk("fk_scope_tenants_tenant", {"reference"}, "tenants", {"id"}, kRestrict, kCascade)});
  return m;
}

// Name is marked Unique by itself, so two tenants cannot share one.
const Model<Tenant>& Tenant::M() {
  static const Model<Tenant> m(
      "tenants",
      {Bind(&Tenant::ID, U64("id").Pk().AutoIncrement()),
       Bind(&Tenant::Name, Str("name", 100).NotNull().Unique()),
       Bind(&Tenant::Title, Str("title", 100)),
       Bind(&Tenant::Description, Str("description", 1000)), Bind(&Tenant::Logo, Bytes("logo")),
       Bind(&Tenant::Management, Bool("management").DefaultBool(false))});
  return m;
}

// The members of Info are stored as plain columns of this table. Email is unique over all tenants,
// whereas name has no such mark and is indexed together with tenant_id. With tenant_id first, that
// index can also serve a search by tenant alone.
const Model<Users>& Users::M() {
  static const Model<Users> m(
      "users",
      {Bind(&Users::ID, U64("id").Pk().AutoIncrement()),
       Bind(&Users::Name, Str("name", 100).NotNull()),
       Bind(&Users::CreatedAt, I64("created_at").CreatedAt()),
       Bind(&Users::Info, &UserInfo::Forename, Str("forename", 100)),
       Bind(&Users::Info, &UserInfo::Lastname, Str("lastname", 100)),
       Bind(&Users::Info, &UserInfo::Email, Str("email", 100).NotNull().Unique()),
       Bind(&Users::TenantID, U64("tenant_id").NotNull()),
       Bind(&Users::Initial, Bool("initial").DefaultBool(false))},
      {{"idx_tenant_user", {"tenant_id", "name"}, true}}, {TenantFk("users")});
  return m;
}

// The table is called "groupz", not "groups". The same text is repeated in TenantFk below, in the
// JoinTable calls and in Groups::TableName, and all of them have to agree.
const Model<Groups>& Groups::M() {
  static const Model<Groups> m("groupz",
                               {Bind(&Groups::ID, U64("id").Pk().AutoIncrement()),
                                Bind(&Groups::Name, Str("name", 100).NotNull()),
                                Bind(&Groups::Description, Str("description", 1000)),
                                Bind(&Groups::CreatedAt, I64("created_at").CreatedAt()),
                                Bind(&Groups::TenantID, U64("tenant_id").NotNull())},
                               {{"idx_tenant_group", {"tenant_id", "name"}, true}},
                               {TenantFk("groupz")});
  return m;
}

// Role names are indexed together with the tenant, as user and group names are; the name column
// has no Unique mark of its own.
const Model<Roles>& Roles::M() {
  static const Model<Roles> m("roles",
                              {Bind(&Roles::ID, U64("id").Pk().AutoIncrement()),
                               Bind(&Roles::Name, Str("name", 100).NotNull()),
                               Bind(&Roles::Description, Str("description", 1000)),
                               Bind(&Roles::CreatedAt, I64("created_at").CreatedAt()),
                               Bind(&Roles::TenantID, U64("tenant_id").NotNull()),
                               Bind(&Roles::Initial, Bool("initial").DefaultBool(false))},
                              {{"idx_tenant_role", {"tenant_id", "name"}, true}},
                              {TenantFk("roles")});
  return m;
}

// Neither the name nor its pairing with the tenant is declared unique, so a tenant may have two
// entries of the same name.
const Model<Metas>& Metas::M() {
  static const Model<Metas> m(
      "metas",
      {Bind(&Metas::Name, Str("name", 100).NotNull()), Bind(&Metas::Sort, U64("sort").NotNull()),
       Bind(&Metas::Url, Text("url")), Bind(&Metas::Icon, Text("icon")),
       Bind(&Metas::TenantID, U64("tenant_id").NotNull())},
      {}, {TenantFk("metas")});
  return m;
}

// The secret column receives the scrambled text that BeforeSave produces, not the bytes the record
// holds in memory.
const Model<App>& App::M() {
  static const Model<App> m(
      "apps", {Bind(&App::ID, U64("id").Pk().AutoIncrement()), Bind(&App::Secret, Text("secret")),
               Bind(&App::Version, I64("version")),
               Bind(&App::SingleTenancy, Bool("single_tenancy").DefaultBool(false))});
  return m;
}

// Overwrites Secret in place, so from here until AfterSave the record holds the scrambled text.
// Running it twice without AfterSave in between would scramble the secret twice.
Status App::BeforeSave() {
  Secret = ScrambleSecret(Secret);
  return Ok();
}

// The save left the scrambled text in Secret; undoing that is the same step as after a load, so
// the caller can go on using the record with its plain secret.
Status App::AfterSave() { return AfterLoad(); }

// On failure the error is passed on and Secret keeps the stored, scrambled text.
Status App::AfterLoad() {
  auto plain = UnscrambleSecret(Secret);
  if (!plain) return Fail(plain.error());
  Secret = std::move(*plain);
  return Ok();
}

// Users first, roles second: Link(tx, UserHasRoles(), 7, 3) gives role 3 to user 7.
const Table& UserHasRoles() {
  static const Table t = JoinTable("user_has_roles", "users_id", "users", "roles_id", "roles");
  return t;
}
// The group id comes first, then the role id.
const Table& GroupHasRoles() {
  static const Table t = JoinTable("group_has_roles", "groups_id", "groupz", "roles_id", "roles");
  return t;
}
// The group id comes first here too: Link(tx, GroupHasUsers(), 3, 7) puts user 7 into group 3.
const Table& GroupHasUsers() {
  static const Table t = JoinTable("group_has_users", "groups_id", "groupz", "users_id", "users");
  return t;
}

// --- operations on loaded records -------------------------------------------------------------

std::vector<std::string> Users::RolesToString() const { return Names(RoleList); }
std::vector<std::string> Users::GroupsToString() const { return Names(GroupList); }

// Copies whole Roles records together with their own lists, so the result stays valid apart from
// this user. Group roles appear only if the RoleList of each group was loaded too.
std::vector<Roles> Users::CompileAllRoles() const {
  std::vector<Roles> out = RoleList;
  for (const auto& g : GroupList) out.insert(out.end(), g.RoleList.begin(), g.RoleList.end());
  return out;
}

// Direct roles Admin and Viewer plus a group with Viewer and Editor give Admin, Viewer, Editor.
// Names are compared exactly here, unlike in ContainsRole, so "Admin" and "admin" would both stay.
std::vector<std::string> Users::AllRolesToString() const {
  std::vector<std::string> out;
  for (const auto& r : CompileAllRoles()) {
    if (std::find(out.begin(), out.end(), r.Name) == out.end()) out.push_back(r.Name);
  }
  return out;
}

// Looks at the direct roles and ignores letter case; roles that come through a group are left to
// ContainsGroupRole.
bool Users::ContainsRole(std::string_view name) const { return HasName(RoleList, name); }
bool Users::ContainsGroup(std::string_view name) const { return HasName(GroupList, name); }
// Needs the groups and the RoleList inside each of them to be loaded. A direct role does not count
// here.
bool Users::ContainsGroupRole(std::string_view name) const {
  return std::any_of(GroupList.begin(), GroupList.end(),
                     [&](const Groups& g) { return HasName(g.RoleList, name); });
}
// Accepts either the id or the token text of an entry. Both comparisons are exact, letter case
// included, and CreatedAt plays no part.
bool Users::HasAppToken(std::string_view text) const {
  return std::any_of(AppTokenList.begin(), AppTokenList.end(),
                     [&](const AppTokens& t) { return t.ID == text || t.Token == text; });
}
// An exact match on the token text; ExpiresAt is not looked at, so an expired token still counts
// as present.
bool Users::HasRefreshToken(std::string_view text) const {
  return std::any_of(RefreshTokenList.begin(), RefreshTokenList.end(),
                     [&](const RefreshTokens& t) { return t.Token == text; });
}

std::vector<std::string> Groups::RolesToString() const { return Names(RoleList); }
std::vector<std::string> Groups::UsersToString() const { return Names(UserList); }
bool Groups::ContainsRole(std::string_view name) const { return HasName(RoleList, name); }
bool Groups::ContainsUser(std::string_view name) const { return HasName(UserList, name); }

std::vector<std::string> Roles::GroupsToString() const { return Names(GroupList); }
std::vector<std::string> Roles::UsersToString() const { return Names(UserList); }
// RoleScopes has no Name member, so the Names helper cannot be used for this list.
std::vector<std::string> Roles::ScopesToString() const {
  std::vector<std::string> out;
  for (const auto& s : RoleScopeList) out.push_back(s.Scope);
  return out;
}
// Tells whether the role has an entry for the scope, ignoring letter case; the entry's flags do
// not matter.
bool Roles::ContainsScope(std::string_view name) const {
  return std::any_of(RoleScopeList.begin(), RoleScopeList.end(),
                     [&](const RoleScopes& s) { return SameIgnoringCase(s.Scope, name); });
}
bool Roles::ContainsGroup(std::string_view name) const { return HasName(GroupList, name); }
bool Roles::ContainsUser(std::string_view name) const { return HasName(UserList, name); }

}  // namespace veyra::database::models
