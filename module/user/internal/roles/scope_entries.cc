/*
 * Stores, lists, changes and removes the scope entries of a role with four templates that serve
 * all kinds of resource. What differs between kinds sits in a Kind value: the table to search, how
 * a request names its resource, and how flags are copied in and out. Each public method passes its
 * Kind to one template, which opens a transaction, loads the role first, finds the resources and
 * then reads or writes entries by the pair of role id and resource id. Failures leave through
 * ToModelError, so callers see model errors instead of database errors.
 */
#include "module/user/internal/roles/scope_entries.h"

#include <charconv>
#include <functional>

#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/utils/strings.h"
#include "module/user/internal/model/errors.h"

namespace veyra::module::user::roles {
namespace {

namespace models = database::models;
namespace writes = database::models::writes;
using model::ToModelError;

// The resource an entry refers to.
struct Resource {
  uint64_t id = 0;
  std::string name;
  // Stays empty for kinds whose table has no title; ReadResource fills it only when has_title is
  // set.
  std::string title;
};

// How one kind finds its resources.
struct ResourceTable {
  const char* table;
  // Decides whether the title column is selected, and also which way UpdateEntry takes to find the
  // entry.
  bool has_title;
  // Named by name (without regard to case) instead of by decimal id.
  bool by_name;
  // Additions, changes and removals look only at the resources of the role's tenant, so that
  // another tenant's resource is answered as an unknown one.
  bool tenant_bound;
  // The failure AddEntry returns for a second entry on the same resource. It is dereferenced
  // without a null check, so every kind has to set it, and to an object that outlives the kind.
  const Error* exists;
};

// Accepts digits only, so an empty text, a sign, a space or "12a" gives no id. Leading zeros are
// allowed: "007" gives 7. The largest accepted value is 18446744073709551615; one more makes
// from_chars report an out-of-range result, which gives no id either.
std::optional<uint64_t> DecimalId(const std::string& text) {
  uint64_t id = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The table name and `where` become part of the SQL text, so they have to be fixed strings from
// this code; values from a request belong in `params`, in the order of the placeholders.
Result<Resource> ReadResource(sql::Tx& tx, const ResourceTable& t, const std::string& where,
                              const sql::Params& params) {
  std::string columns = t.has_title ? "id, name, title" : "id, name";
  auto row = tx.QueryOne("SELECT " + columns + " FROM " + std::string(t.table) + " WHERE " + where,
                         params);
  if (!row) return Fail(row.error());
  Resource out;
  out.id = (*row)["id"].Uint();
  out.name = (*row)["name"].Text();
  if (t.has_title) out.title = (*row)["title"].Text();
  return out;
}

// The resource that `key` names; with `tenant` only among the resources of that tenant.
Result<Resource> Lookup(sql::Tx& tx, const ResourceTable& t, const std::string& key,
                        std::optional<uint64_t> tenant) {
  std::string where;
  sql::Params params;
  if (t.by_name) {
    where = "LOWER(name) = ?";
    // Lower-casing the key to match LOWER(name) makes "Pump-A" and "pump-a" name the same
    // resource.
    params.emplace_back(utils::ToLower(key));
  } else {
    auto id = DecimalId(key);
    // A key that is not a number is answered like an id that does not exist, so the caller needs
    // no separate case for malformed ids.
    if (!id) return Fail(sql::kErrNotFound);
    where = "id = ?";
    params.emplace_back(*id);
  }
  if (tenant) {
    where += " AND tenant_id = ?";
    // Appended second, because its placeholder follows the one for the name or id in the finished
    // condition.
    params.emplace_back(*tenant);
  }
  return ReadResource(tx, t, where, params);
}

// Describes one kind of entry for the templates below. Entry is the stored row and Rest the form
// used in requests and answers; a new kind needs one such value and no change to the templates.
template <typename Entry, typename Rest>
struct Kind {
  ResourceTable table;
  // The request's name or id of the resource.
  std::function<std::string(const Rest&)> key;
  std::function<void(Entry&, const Rest&)> set_flags;
  // The columns UpdateEntry asks Change to write. They have to cover every flag that set_flags
  // sets, or a changed flag would appear in the answer without being among the columns written.
  std::vector<std::string> flag_columns;
  std::function<Rest(const Entry&, const Resource&)> to_rest;
};

Result<models::Roles> LoadRoleById(sql::Tx& tx, uint64_t id) {
  return sql::First<models::Roles>(tx, "id = ?", {id});
}

template <typename Entry, typename Rest>
Result<std::vector<Rest>> FindEntries(database::Connector& db, const Kind<Entry, Rest>& kind,
                                      uint64_t role) {
  std::vector<Rest> out;
  Status st = db.Transaction([&](sql::Tx& tx) -> Status {
    // Loaded only to check that the role exists: an unknown role fails, while a known role without
    // entries gives an empty list.
    VEYRA_TRY(LoadRoleById(tx, role));
    auto entries = sql::Find<Entry>(tx, "role_id = ?", {role});
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      // Entries hold the resource's id for every kind, even for agents, which requests address by
      // name. One resource is read per entry, so five entries mean five reads, and a single
      // missing resource fails the whole list.
      auto resource = ReadResource(tx, kind.table, "id = ?", {e.Reference});
      if (!resource) return Fail(resource.error());
      out.push_back(kind.to_rest(e, *resource));
    }
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

template <typename Entry, typename Rest>
Result<Rest> AddEntry(database::Connector& db, const Kind<Entry, Rest>& kind, uint64_t role,
                      const Rest& req) {
  Entry entry;
  kind.set_flags(entry, req);
  Rest out;
  Status st = db.Transaction([&](sql::Tx& tx) -> Status {
    auto r = LoadRoleById(tx, role);
    if (!r) return Fail(r.error());
    // Left empty for kinds that are not tenant bound, which makes Lookup search the whole table
    // instead of the resources of the role's tenant.
    std::optional<uint64_t> tenant;
    if (kind.table.tenant_bound) tenant = r->TenantID;
    auto resource = Lookup(tx, kind.table, kind.key(req), tenant);
    if (!resource) return Fail(resource.error());
    // Compared by the resource's id and not by the request's key, so "Pump-A" and "pump-a", or "7"
    // and "007", count as the same entry.
    auto existing = sql::Find<Entry>(tx, "role_id = ? AND reference = ?", {role, resource->id});
    if (!existing) return Fail(existing.error());
    if (!existing->empty()) return Fail(*kind.table.exists);
    entry.RoleID = role;
    entry.Reference = resource->id;
    VEYRA_TRY(writes::Insert(tx, entry));
    out = kind.to_rest(entry, *resource);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

template <typename Entry, typename Rest>
Result<Rest> UpdateEntry(database::Connector& db, const Kind<Entry, Rest>& kind, uint64_t role,
                         const Rest& req) {
  Rest out;
  Status st = db.Transaction([&](sql::Tx& tx) -> Status {
    auto r = LoadRoleById(tx, role);
    if (!r) return Fail(r.error());
    uint64_t reference = 0;
    if (kind.table.has_title) {
      // Things: the entry is looked up by the id alone.
      auto id = DecimalId(kind.key(req));
      if (!id) return Fail(sql::kErrNotFound);
      reference = *id;
    } else {
      std::optional<uint64_t> tenant;
      if (kind.table.tenant_bound) tenant = r->TenantID;
      auto resource = Lookup(tx, kind.table, kind.key(req), tenant);
      if (!resource) return Fail(resource.error());
      reference = resource->id;
    }
    // Fails when the role has no entry for this resource, even if the resource itself exists; an
    // update does not create entries.
    auto entry = sql::First<Entry>(tx, "role_id = ? AND reference = ?", {role, reference});
    if (!entry) return Fail(entry.error());
    // The branch for titled kinds has only an id so far, and the answer also needs the name and
    // title.
    auto resource = ReadResource(tx, kind.table, "id = ?", {reference});
    if (!resource) return Fail(resource.error());
    // Replaces all flags of the entry, not just those that differ: a flag that is false in the
    // request is switched off.
    kind.set_flags(*entry, req);
    VEYRA_TRY(writes::Change(tx, *entry, kind.flag_columns));
    out = kind.to_rest(*entry, *resource);
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  return out;
}

template <typename Entry, typename Rest>
Status RemoveEntries(database::Connector& db, const Kind<Entry, Rest>& kind, uint64_t role,
                     const std::vector<std::string>& keys) {
  // One transaction covers all keys, so an unknown third key fails the call and the removals for
  // the first two are not kept. An empty list of keys succeeds once the role has been found.
  return ToModelError(db.Transaction([&](sql::Tx& tx) -> Status {
    auto r = LoadRoleById(tx, role);
    if (!r) return Fail(r.error());
    std::optional<uint64_t> tenant;
    if (kind.table.tenant_bound) tenant = r->TenantID;
    for (const auto& key : keys) {
      auto resource = Lookup(tx, kind.table, key, tenant);
      if (!resource) return Fail(resource.error());
      VEYRA_TRY(writes::Remove<Entry>(tx, "role_id = ? AND reference = ?", {role, resource->id}));
    }
    return Ok();
  }));
}

// The table's values are, in order: table, has_title, by_name, tenant_bound, exists. The static is
// built on the first call and lives until the program ends, so the returned reference stays valid
// for the callers.
const Kind<models::ScopeThings, model::ThingsScope>& Things() {
  static const Kind<models::ScopeThings, model::ThingsScope> k{
      {"things", true, false, true, &model::kErrNameAlreadyExists},
      [](const model::ThingsScope& r) { return r.thing_id; },
      [](models::ScopeThings& e, const model::ThingsScope& r) {
        e.EnableRead = r.enable_read;
        e.EnableWrite = r.enable_write;
        e.EnableConfiguration = r.enable_configuration;
        e.EnableActions = r.enable_actions;
        e.EnableAlarmConfig = r.enable_alarm_configuration;
        e.EnableAlarmAck = r.enable_alarm_acknowledgment;
      },
      {"enable_read", "enable_write", "enable_configuration", "enable_actions",
       "enable_alarm_config", "enable_acknowledgement"},
      [](const models::ScopeThings& e, const Resource& res) {
        // Filled by position, so the order has to follow the members of ThingsScope; two swapped
        // flags would still compile.
        return model::ThingsScope{std::to_string(res.id),
                                  res.name,
                                  res.title,
                                  e.EnableRead,
                                  e.EnableWrite,
                                  e.EnableConfiguration,
                                  e.EnableActions,
                                  e.EnableAlarmConfig,
                                  e.EnableAlarmAck};
      }};
  return k;
}

// The one kind that sets by_name: requests carry an agent's name, and answers give back the name
// as stored, without an id.
const Kind<models::ScopeAgents, model::AgentsScope>& Agents() {
  static const Kind<models::ScopeAgents, model::AgentsScope> k{
      {"agents", false, true, true, &model::kErrNameAlreadyExists},
      [](const model::AgentsScope& r) { return r.agent_name; },
      [](models::ScopeAgents& e, const model::AgentsScope& r) {
        e.EnableRead = r.enable_read;
        e.EnableWrite = r.enable_write;
      },
      {"enable_read", "enable_write"},
      [](const models::ScopeAgents& e, const Resource& res) {
        return model::AgentsScope{res.name, e.EnableRead, e.EnableWrite};
      }};
  return k;
}

const Kind<models::ScopeWorkflows, model::WorkflowsScope>& Workflows() {
  static const Kind<models::ScopeWorkflows, model::WorkflowsScope> k{
      {"workflows", false, false, true, &model::kErrNameAlreadyExists},
      [](const model::WorkflowsScope& r) { return r.workflow_id; },
      [](models::ScopeWorkflows& e, const model::WorkflowsScope& r) {
        e.EnableRead = r.enable_read;
        e.EnableWrite = r.enable_write;
        // Stored in the column "enable_execute", so the column list cannot be derived from the
        // field names.
        e.EnableExecution = r.enable_execution;
      },
      {"enable_read", "enable_write", "enable_execute"},
      [](const models::ScopeWorkflows& e, const Resource& res) {
        return model::WorkflowsScope{std::to_string(res.id), res.name, e.EnableRead, e.EnableWrite,
                                     e.EnableExecution};
      }};
  return k;
}

// The one kind that is not tenant bound, since its entries point at tenants themselves; it also
// reports a duplicate as kErrAlreadyAssigned.
const Kind<models::ScopeTenants, model::TenantsScope>& Tenants() {
  static const Kind<models::ScopeTenants, model::TenantsScope> k{
      {"tenants", false, false, false, &model::kErrAlreadyAssigned},
      [](const model::TenantsScope& r) { return r.tenant_id; },
      [](models::ScopeTenants& e, const model::TenantsScope& r) {
        e.EnableRead = r.enable_read;
        e.EnableWrite = r.enable_write;
        e.EnableConfiguration = r.enable_configuration;
      },
      {"enable_read", "enable_write", "enable_configuration"},
      [](const models::ScopeTenants& e, const Resource& res) {
        return model::TenantsScope{std::to_string(res.id), res.name, e.EnableRead, e.EnableWrite,
                                   e.EnableConfiguration};
      }};
  return k;
}

}  // namespace

Result<std::vector<model::ThingsScope>> ScopeEntries::FindThingsScope(uint64_t role) const {
  return FindEntries(*db_, Things(), role);
}
Result<model::ThingsScope> ScopeEntries::AddThingsScope(uint64_t role,
                                                        const model::ThingsScope& req) const {
  return AddEntry(*db_, Things(), role, req);
}
Result<model::ThingsScope> ScopeEntries::UpdateThingsScope(uint64_t role,
                                                           const model::ThingsScope& req) const {
  return UpdateEntry(*db_, Things(), role, req);
}
Status ScopeEntries::RemoveThingsScope(uint64_t role, const std::vector<std::string>& ids) const {
  return RemoveEntries(*db_, Things(), role, ids);
}

Result<std::vector<model::AgentsScope>> ScopeEntries::FindAgentsScope(uint64_t role) const {
  return FindEntries(*db_, Agents(), role);
}
Result<model::AgentsScope> ScopeEntries::AddAgentsScope(uint64_t role,
                                                        const model::AgentsScope& req) const {
  return AddEntry(*db_, Agents(), role, req);
}
Result<model::AgentsScope> ScopeEntries::UpdateAgentsScope(uint64_t role,
                                                           const model::AgentsScope& req) const {
  return UpdateEntry(*db_, Agents(), role, req);
}
// Takes names in any letter case, where the removals of the other kinds take decimal ids.
Status ScopeEntries::RemoveAgentsScope(uint64_t role, const std::vector<std::string>& names) const {
  return RemoveEntries(*db_, Agents(), role, names);
}

Result<std::vector<model::WorkflowsScope>> ScopeEntries::FindWorkflowsScope(uint64_t role) const {
  return FindEntries(*db_, Workflows(), role);
}
Result<model::WorkflowsScope> ScopeEntries::AddWorkflowsScope(
    uint64_t role, const model::WorkflowsScope& req) const {
  return AddEntry(*db_, Workflows(), role, req);
}
Result<model::WorkflowsScope> ScopeEntries::UpdateWorkflowsScope(
    uint64_t role, const model::WorkflowsScope& req) const {
  return UpdateEntry(*db_, Workflows(), role, req);
}
Status ScopeEntries::RemoveWorkflowsScope(uint64_t role,
                                          const std::vector<std::string>& ids) const {
  return RemoveEntries(*db_, Workflows(), role, ids);
}

Result<std::vector<model::TenantsScope>> ScopeEntries::FindTenantsScope(uint64_t role) const {
  return FindEntries(*db_, Tenants(), role);
}
// Does not look at the caller; the route that adds tenant entries asks MayGrantTenants before it
// calls this.
Result<model::TenantsScope> ScopeEntries::AddTenantsScope(uint64_t role,
                                                          const model::TenantsScope& req) const {
  return AddEntry(*db_, Tenants(), role, req);
}
Result<model::TenantsScope> ScopeEntries::UpdateTenantsScope(uint64_t role,
                                                             const model::TenantsScope& req) const {
  return UpdateEntry(*db_, Tenants(), role, req);
}
Status ScopeEntries::RemoveTenantsScope(uint64_t role, const std::vector<std::string>& ids) const {
  return RemoveEntries(*db_, Tenants(), role, ids);
}

}  // namespace veyra::module::user::roles
