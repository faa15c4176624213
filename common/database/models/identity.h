// The persistent records of users, passwords, tokens, groups, roles, scope rights, tenants,
// navigation entries and the application row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/model.h"

namespace veyra::database::models {

using sql::Model;
using sql::Table;

// Users, Groups and Roles hold vectors of one another, so two of them must be declared ahead. A
// std::vector member may have an incomplete element type, as long as the type is complete before
// the vector's members are used.
struct Groups;
struct Roles;

// Has no table of its own: Users::M() binds these members as columns of the users table.
struct UserInfo {
  std::string Forename;
  std::string Lastname;
  std::string Email;
};

struct Passwords {
  // Both the primary key and the link to the user.
  uint64_t UserID = 0;
  std::string Token;
  int64_t ExpirationTime = 0;
  std::string PasswordHash;
  static const Model<Passwords>& M();
};

struct AppTokens {
  // Part of the key together with UserID; Users::HasAppToken accepts it as well as Token.
  std::string ID;
  uint64_t UserID = 0;
  std::string Token;
  int64_t CreatedAt = 0;
  static const Model<AppTokens>& M();
};

struct RefreshTokens {
  uint64_t ID = 0;
  uint64_t UserID = 0;
  std::string Token;
  // Stored as a plain number; HasRefreshToken does not compare it with anything.
  int64_t ExpiresAt = 0;
  static const Model<RefreshTokens>& M();
};

struct RoleScopes {
  uint64_t RoleID = 0;
  // The scope's name, which completes the key together with RoleID.
  std::string Scope;
  bool EnableCreation = false;
  bool EnableDeletion = false;
  bool IsAdmin = false;
  static const Model<RoleScopes>& M();
};

struct ScopeThings {
  // The id of the row in things that these rights are about.
  uint64_t Reference = 0;
  uint64_t RoleID = 0;
  bool EnableRead = false;
  bool EnableWrite = false;
  bool EnableConfiguration = false;
  bool EnableActions = false;
  bool EnableAlarmConfig = false;
  bool EnableAlarmAck = false;
  static const Model<ScopeThings>& M();
};

struct ScopeAgents {
  // The id of the row in agents.
  uint64_t Reference = 0;
  uint64_t RoleID = 0;
  bool EnableRead = false;
  bool EnableWrite = false;
  bool EnableDeployment = false;
  bool EnableControl = false;
  static const Model<ScopeAgents>& M();
};

struct ScopeWorkflows {
  // The id of the row in workflows.
  uint64_t Reference = 0;
  uint64_t RoleID = 0;
  bool EnableRead = false;
  bool EnableWrite = false;
  bool EnableExecution = false;
  static const Model<ScopeWorkflows>& M();
};

struct ScopeTenants {
  // The id of the tenant these rights are about; it names the target, while the role is named by
  // RoleID.
  uint64_t Reference = 0;
  uint64_t RoleID = 0;
  bool EnableRead = false;
  bool EnableWrite = false;
  bool EnableConfiguration = false;
  static const Model<ScopeTenants>& M();
};

struct Tenant {
  uint64_t ID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Logo;  // image bytes
  bool Management = false;
  static const Model<Tenant>& M();
};

struct Users {
  uint64_t ID = 0;
  std::string Name;
  int64_t CreatedAt = 0;
  UserInfo Info;
  uint64_t TenantID = 0;
  bool Initial = false;

  // Relations, filled only where a caller loads them.
  std::optional<Passwords> Password;
  // Holds copies, not shared objects: changing a role inside one group does not change the same
  // role in RoleList. CompileAllRoles and ContainsGroupRole also read the RoleList of each entry.
  std::vector<Groups> GroupList;
  // Direct roles only; the roles of the groups stay in their own lists.
  std::vector<Roles> RoleList;
  std::vector<RefreshTokens> RefreshTokenList;
  std::vector<AppTokens> AppTokenList;

  std::vector<std::string> RolesToString() const;
  std::vector<std::string> GroupsToString() const;
  // The direct roles, then the roles of each group in group order; repeats kept.
  std::vector<Roles> CompileAllRoles() const;
  // The names of `CompileAllRoles`, each once, in order of first occurrence.
  std::vector<std::string> AllRolesToString() const;
  bool ContainsRole(std::string_view name) const;
  bool ContainsGroup(std::string_view name) const;
  bool ContainsGroupRole(std::string_view name) const;
  bool HasAppToken(std::string_view text) const;
  bool HasRefreshToken(std::string_view text) const;

  static const Model<Users>& M();
};

struct Groups {
  uint64_t ID = 0;
  std::string Name;
  std::string Description;
  int64_t CreatedAt = 0;
  uint64_t TenantID = 0;

  // Users::CompileAllRoles reads this list, so leaving it unloaded drops the group's roles from
  // the user's result without an error.
  std::vector<Roles> RoleList;
  std::vector<Users> UserList;

  std::vector<std::string> RolesToString() const;
  std::vector<std::string> UsersToString() const;
  bool ContainsRole(std::string_view name) const;
  bool ContainsUser(std::string_view name) const;
  // Must stay equal to the table name given in Groups::M().
  static std::string TableName() { return "groupz"; }

  static const Model<Groups>& M();
};

struct Roles {
  uint64_t ID = 0;
  std::string Name;
  std::string Description;
  int64_t CreatedAt = 0;
  uint64_t TenantID = 0;
  bool Initial = false;

  // The source for ScopesToString and ContainsScope; both see an empty list until it is loaded.
  std::vector<RoleScopes> RoleScopeList;
  std::vector<Users> UserList;
  std::vector<Groups> GroupList;

  std::vector<std::string> GroupsToString() const;
  std::vector<std::string> UsersToString() const;
  std::vector<std::string> ScopesToString() const;
  bool ContainsScope(std::string_view name) const;
  bool ContainsGroup(std::string_view name) const;
  bool ContainsUser(std::string_view name) const;

  static const Model<Roles>& M();
};

struct Metas {
  std::string Name;
  uint64_t Sort = 0;
  std::string Url;
  std::string Icon;
  uint64_t TenantID = 0;
  static const Model<Metas>& M();
};

// The one application row (id 1). In memory `Secret` holds the plain secret bytes; the row keeps
// them scrambled.
struct App {
  uint64_t ID = 0;
  // Any bytes are possible here, so it should not be treated as printable text.
  std::string Secret;
  int64_t Version = 0;
  bool SingleTenancy = false;

  // The hooks belong together: BeforeSave scrambles Secret in place, and AfterSave must follow
  // before the record is used or saved again.
  Status BeforeSave();
  Status AfterSave();
  Status AfterLoad();

  static const Model<App>& M();
};

// The join tables of the many-to-many relations.
const Table& UserHasRoles();
// The column order fixes the order of the ids in writes::Link and writes::Unlink: the group is
// first in both group tables.
const Table& GroupHasRoles();
const Table& GroupHasUsers();

}  // namespace veyra::database::models
