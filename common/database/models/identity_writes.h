// Every change of the identity tables goes through here: users with their passwords and app
// tokens, groups, roles with their scopes and scope entries, tenants, and the three membership
// tables. The permission answers are read from these tables, so whatever has to follow a change
// of them has this one place to hook into.
//
// This is also the one owner of the permission generation: a number that every committed write
// deciding a permission answer moves (the identity writes below on their own; the writes of
// things, agents, scripts and apps that create, rename or delete them by calling
// PermissionsChanged, or ResourceChanged where readers follow the rows themselves). The authority
// remembers answers with the generation they were read at and uses none of an older one.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/database/models/identity.h"
#include "platform/sql/model.h"

namespace veyra::database::models::writes {

template <typename R>
concept IdentityRecord = std::same_as<R, Users> || std::same_as<R, Passwords> ||
    std::same_as<R, AppTokens> || std::same_as<R, Groups> || std::same_as<R, Roles> ||
    std::same_as<R, RoleScopes> || std::same_as<R, ScopeThings> || std::same_as<R, ScopeAgents> ||
    std::same_as<R, ScopeWorkflows> || std::same_as<R, ScopeTenants> || std::same_as<R, Tenant>;

// Inserts one row (see sql::Create for the insert rule); `r` holds what was stored.
// The permission generation now.
uint64_t PermissionGeneration();
// Moves the permission generation once `tx` has committed (before its writer answers anybody);
// a rolled-back `tx` moves nothing.
void PermissionsChanged(sql::Tx& tx);

// Permission questions name resources (rows of things, agents, ...) by name or by id. A writer
// that creates, renames or deletes such a row, or moves it to another tenant, says so here once
// it knows the row's id; this moves the permission generation too. Once `tx` has committed the
// change is numbered and kept (the last 4,096 of them), before the generation moves, so that a
// reader who keeps the ids, tenants and names of a table finds every change it has to apply
// before any answer of the new generation.
void ResourceChanged(sql::Tx& tx, std::string_view table, uint64_t id);
// The same for every row of every resource table (deleting a tenant deletes its resources).
void ResourcesChanged(sql::Tx& tx);
// The number of the last committed resource change (0 before the first).
uint64_t ResourceSequence();
// The changes of `table` numbered after `since`, each id once, and the number of the last one
// kept; false when some of them are no longer kept or one was of every row (read the whole
// table again).
bool ResourceChangesSince(uint64_t since, std::string_view table, std::vector<uint64_t>* ids,
                          uint64_t* last);

template <IdentityRecord R>
Status Insert(sql::Tx& tx, R& r) {
  PermissionsChanged(tx);
  return sql::Create(tx, r);
}

// Writes the named columns of the row with r's key.
template <IdentityRecord R>
Status Change(sql::Tx& tx, R& r, const std::vector<std::string>& columns) {
  PermissionsChanged(tx);
  auto changed = sql::Update(tx, r, columns);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Deletes the rows that match `where`; the schema's cascades take what depends on them.
template <IdentityRecord R>
Status Remove(sql::Tx& tx, std::string_view where, const sql::Params& params) {
  PermissionsChanged(tx);
  if constexpr (std::same_as<R, Tenant>) ResourcesChanged(tx);
  auto removed = sql::Delete<R>(tx, where, params);
  if (!removed) return Fail(removed.error());
  return Ok();
}

// Adds the pair to a membership table (UserHasRoles, GroupHasRoles, GroupHasUsers: the
// table's first column, then its second) unless it is there already.
Status Link(sql::Tx& tx, const sql::Table& join, uint64_t first, uint64_t second);
// Removes the pair from a membership table; a pair that is not there changes nothing.
Status Unlink(sql::Tx& tx, const sql::Table& join, uint64_t first, uint64_t second);

}  // namespace veyra::database::models::writes
