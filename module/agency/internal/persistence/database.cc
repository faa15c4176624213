/*
 * Implements the agency's store operations as short bodies run inside a transaction of the
 * connector. A body that returns a failure hands it to the caller through the transaction's
 * result, and reads fill a local list that is returned only on success. Assigning and freeing
 * things share one UPDATE builder, after a check in the same transaction that the agent exists.
 * Writes that can change which agent a name finds also report a permission change on that
 * transaction.
 */
#include "module/agency/internal/persistence/database.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/database/models/identity_writes.h"
#include "platform/sql/model.h"

namespace veyra::module::agency::persistence {
namespace {

// The values are given by position, so their order must follow the fields of types::Thing.
types::Thing ThingOf(const models::Things& row) {
  return types::Thing{row.ID,    row.Name,        row.ThingTypes, row.Version,
                      row.Title, row.Description, row.TenantID};
}

// "id IN (?, ...)" with the ids bound; `ids` is not empty.
Result<std::string> IdsIn(const std::vector<uint64_t>& ids, sql::Params& params) {
  auto list = sql::InList(ids.size());
  if (!list) return Fail(list.error());
  // The ids go behind what `params` already holds, so placeholders bound earlier must stand before
  // this condition in the statement.
  for (uint64_t id : ids) params.emplace_back(id);
  return "id IN " + *list;
}

std::vector<uint64_t> IdsOf(const std::vector<types::Thing>& things) {
  std::vector<uint64_t> ids;
  ids.reserve(things.size());
  for (const auto& t : things) ids.push_back(t.ID);
  return ids;
}

// Fails with sql::kErrNotFound for an unknown agent. Without it, freeing things of a missing agent
// would match no row and look like a success.
Status AgentExists(sql::Tx& tx, uint64_t agent) {
  auto row = sql::First<models::Agents>(tx, "id = ?", {agent});
  if (!row) return Fail(row.error());
  return Ok();
}

// Sets agent_id of the listed things to `value`, for those that match `extra` as well.
Status SetAgentOf(sql::Tx& tx, const std::vector<types::Thing>& things, sql::Value value,
                  std::string_view extra, sql::Params extra_params) {
  // An empty IN list cannot be built, so nothing to do is a success here. Callers check the agent
  // first, so an unknown agent fails even with no things.
  if (things.empty()) return Ok();
  // Parameters must follow the order of the placeholders: new value, ids, extras. Freeing things 4
  // and 9 of agent 7 runs "SET agent_id = ? WHERE id IN (?, ?) AND agent_id = ?" with NULL, 4, 9,
  // 7. `extra` is pasted in as SQL text, so its values belong in `extra_params`.
  sql::Params params{std::move(value)};
  VEYRA_TRY_ASSIGN(in, IdsIn(IdsOf(things), params));
  for (auto& p : extra_params) params.push_back(std::move(p));
  auto done = tx.Exec("UPDATE things SET agent_id = ? WHERE " + in + std::string(extra), params);
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace

Status Database::AddThings(uint64_t agent, const std::vector<types::Thing>& things) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY(AgentExists(tx, agent));
    // Matches by id alone, so a thing that another agent holds moves to this one. Ids that are not
    // stored are skipped without a failure.
    return SetAgentOf(tx, things, sql::Value(agent), "", {});
  });
}

Status Database::Create(models::Agents& record) {
  // An empty controller id means none and must be stored as NULL, not as a reference to a
  // controller named "". This changes the caller's record even if the insert fails.
  if (record.ControllerID && record.ControllerID->empty()) record.ControllerID.reset();
  // The insert fills in a copy, so a failed transaction leaves no id or defaults in the caller's
  // record.
  models::Agents stored = record;
  auto st = db_->Transaction([&](sql::Tx& tx) {
    models::writes::PermissionsChanged(tx);
    return sql::Create(tx, stored);
  });
  if (!st) return st;
  record = std::move(stored);
  return Ok();
}

Status Database::Delete(uint64_t agent) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    models::writes::PermissionsChanged(tx);
    // Matching no row is no failure, so deleting an agent twice succeeds.
    auto done = sql::Delete<models::Agents>(tx, "id = ?", {agent});
    if (!done) return Fail(done.error());
    return Ok();
  });
}

Result<std::vector<types::Agent>> Database::Load() {
  std::vector<types::Agent> out;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(rows, sql::Find<models::Agents>(tx));
    VEYRA_TRY_ASSIGN(tenants, sql::Find<models::Tenant>(tx));
    // The condition guarantees that AgentID is set, which the dereference below relies on.
    VEYRA_TRY_ASSIGN(things, sql::Find<models::Things>(tx, "agent_id IS NOT NULL"));
    std::map<uint64_t, const models::Tenant*> tenant_of;
    // Points into `tenants`, which must not change while the map is in use. The two maps join the
    // three tables in memory, without a query per agent.
    for (const auto& t : tenants) tenant_of[t.ID] = &t;
    std::map<uint64_t, std::vector<types::Thing>> things_of;
    for (const auto& t : things) things_of[*t.AgentID].push_back(ThingOf(t));
    // Starting from an empty list keeps the result right even if the body runs more than once.
    out.clear();
    out.reserve(rows.size());
    for (auto& row : rows) {
      types::Agent a;
      // `row` is moved from here on, so the lookups below read the ids from `a.record`.
      a.record = std::move(row);
      if (auto it = tenant_of.find(a.record.TenantID); it != tenant_of.end()) {
        // Copied, since several agents can share a tenant, whereas the things below are moved
        // because each belongs to one agent. An agent without a match keeps an empty tenant or
        // list.
        a.tenant = *it->second;
      }
      if (auto it = things_of.find(a.record.ID); it != things_of.end()) {
        a.things = std::move(it->second);
      }
      out.push_back(std::move(a));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Database::RemoveThings(uint64_t agent, const std::vector<types::Thing>& things) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY(AgentExists(tx, agent));
    return SetAgentOf(tx, things, sql::Value(), " AND agent_id = ?", {sql::Value(agent)});
  });
}

Result<std::vector<types::Thing>> Database::Things(const std::vector<uint64_t>& ids) {
  std::vector<types::Thing> out;
  // `IdsIn` needs at least one id. Otherwise ids that are not stored are simply missing from the
  // result, a repeated id gives one thing, and the order of `ids` is not kept.
  if (ids.empty()) return out;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    sql::Params params;
    VEYRA_TRY_ASSIGN(in, IdsIn(ids, params));
    VEYRA_TRY_ASSIGN(rows, sql::Find<models::Things>(tx, in, params));
    out.clear();
    for (const auto& row : rows) out.push_back(ThingOf(row));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Database::Update(uint64_t agent, const models::Agents& record) {
  // Built once from the model, so a column added there is updated too. controller_id is left out
  // because `AddController` and `RemoveController` write it.
  static const std::vector<std::string> kColumns = [] {
    std::vector<std::string> cols;
    for (const auto& f : models::Agents::M().fields()) {
      if (!f.column.primary_key && f.column.name != "controller_id") cols.push_back(f.column.name);
    }
    return cols;
  }();
  models::Agents row = record;
  // The `agent` argument decides which row is written, whatever id the record carries.
  row.ID = agent;
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // Permission questions find agents by name within their tenant: other columns (state,
    // configuration, title) change no answer.
    auto stored = sql::First<models::Agents>(tx, "id = ?", {agent});
    // A missing row is no failure yet; the update below then decides the result. Other read errors
    // end the transaction.
    if (!stored && !stored.error().Is(sql::kErrNotFound)) return Fail(stored.error());
    if (stored && (stored->Name != row.Name || stored->TenantID != row.TenantID)) {
      models::writes::PermissionsChanged(tx);
    }
    auto done = sql::Update(tx, row, kColumns);
    if (!done) return Fail(done.error());
    return Ok();
  });
}

Status Database::AddController(uint64_t agent, const std::string& controller) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(c, sql::First<models::Controllers>(tx, "id = ?", {controller}));
    // The controller's tenant becomes a condition on the agent: a controller of tenant 1 and an
    // agent of tenant 2 find no row, and nothing is written.
    auto row = sql::First<models::Agents>(tx, "id = ? AND tenant_id = ?", {agent, c.TenantID});
    if (!row) return Fail(row.error());
    auto done =
        tx.Exec("UPDATE agents SET controller_id = ? WHERE id = ?", {sql::Value(c.ID), agent});
    if (!done) return Fail(done.error());
    return Ok();
  });
}

Status Database::CreateController(const models::Controllers& controller) {
  // The insert writes into the row it is given, so it gets a copy of the const argument.
  models::Controllers row = controller;
  return db_->Transaction([&](sql::Tx& tx) { return sql::Create(tx, row); });
}

Status Database::DeleteController(const models::Controllers& controller) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    auto done = sql::Delete<models::Controllers>(tx, "id = ? AND tenant_id = ?",
                                                 {controller.ID, controller.TenantID});
    if (!done) return Fail(done.error());
    return Ok();
  });
}

Result<models::Controllers> Database::FindController(const std::string& id) {
  models::Controllers out;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // Searches all tenants; a caller that cares whose controller it is must look at the TenantID
    // of the result.
    VEYRA_TRY_ASSIGN(row, sql::First<models::Controllers>(tx, "id = ?", {id}));
    out = row;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<uint64_t>> Database::GetAgents(const models::Controllers& controller) {
  std::vector<uint64_t> out;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // Read first so that a controller missing from this tenant fails with sql::kErrNotFound, while
    // an empty list means that it exists but has no agents.
    VEYRA_TRY_ASSIGN(c, sql::First<models::Controllers>(tx, "id = ? AND tenant_id = ?",
                                                        {controller.ID, controller.TenantID}));
    VEYRA_TRY_ASSIGN(rows, sql::Find<models::Agents>(tx, "controller_id = ? AND tenant_id = ?",
                                                     {c.ID, c.TenantID}));
    out.clear();
    for (const auto& r : rows) out.push_back(r.ID);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<models::Controllers>> Database::GetControllers(uint64_t tenant) {
  std::vector<models::Controllers> out;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(rows, sql::Find<models::Controllers>(tx, "tenant_id = ?", {tenant}));
    out = std::move(rows);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Database::RemoveController(uint64_t agent) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // Does not check the agent: an unknown one, or one without a controller, also succeeds.
    auto done = tx.Exec("UPDATE agents SET controller_id = NULL WHERE id = ?", {agent});
    if (!done) return Fail(done.error());
    return Ok();
  });
}

}  // namespace veyra::module::agency::persistence
