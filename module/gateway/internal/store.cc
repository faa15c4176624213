/*
 * Keeps the gateway's view of agents and the traces of their reports in the SQL database. Load
 * supplies the agents with their things, and AgentExists answers authentication's final check.
 * Each save decodes the event first, then finds the matching row and applies the change in a
 * single transaction, so a malformed event or an unknown target writes nothing.
 */
#include "module/gateway/internal/store.h"

#include <map>

#include "common/database/connector.h"
#include "common/database/models/records.h"
#include "common/database/models/transform.h"
#include "common/event/event.h"
#include "common/model/wot/errors.h"
#include "common/utils/random.h"
#include "platform/sql/model.h"

namespace veyra::module::gateway::internal {

namespace models = database::models;
namespace wot = model::wot;

namespace {

// Copies the event into shared ownership, as NewEvent takes it by shared pointer.
Result<event::Event> Decode(const ::event::Event& e) {
  return event::NewEvent(std::make_shared<const ::event::Event>(e));
}

}  // namespace

Result<std::vector<std::pair<Identity, std::vector<uint64_t>>>> Store::Load() {
  std::vector<std::pair<Identity, std::vector<uint64_t>>> out;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(rows, sql::Find<models::Agents>(tx));
    // The filter makes it valid to dereference AgentID in the loop below.
    VEYRA_TRY_ASSIGN(things, sql::Find<models::Things>(tx, "agent_id IS NOT NULL"));
    std::map<uint64_t, std::vector<uint64_t>> things_of;
    for (const auto& t : things) things_of[*t.AgentID].push_back(t.ID);
    // Starts from an empty list, so running this body again would not leave agents in it twice.
    out.clear();
    for (const auto& row : rows) {
      Identity i;
      i.id = row.ID;
      i.type = row.Type;
      i.token = row.Token;
      // An empty controller makes Authenticate skip the controller checks.
      i.controller = row.ControllerID.value_or("");
      i.secret = row.SecretKey;
      i.enabled = row.Enabled;
      i.deny_thing = row.DenyThing;
      i.tenant = row.TenantID;
      // An agent without things gets an empty list here and is still loaded.
      out.emplace_back(std::move(i), things_of[row.ID]);
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Store::SavePropertyWrote(const ::event::Event& core) {
  VEYRA_TRY_ASSIGN(e, Decode(core));
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    auto rows = sql::Find<models::Properties>(
        tx, "thing_id = ? AND name = ?",
        {sql::Value(core.id().thingid()), sql::Value(core.id().name())});
    // A failed query is reported as not found too, the same as a missing property.
    if (!rows || rows->empty()) return Fail(wot::kErrNotFound);
    auto& row = rows->front();
    auto property = wot::NewProperty(row.ThingID, row.Name);
    models::TransformPropertyFromGorm(row, property);
    // Without a pending intent there is nothing to settle, and the report succeeds without a
    // write.
    if (!property.ValueIntent) return Ok();
    VEYRA_TRY(property.Apply(e));
    // The event did not settle the intent, so the row stays as it is.
    if (property.ValueIntent) return Ok();
    row.ValueIntent.clear();
    // Only the intent column is named, so the row's other columns are not part of the update.
    VEYRA_TRY(sql::Update(tx, row, {"value_intent"}));
    return Ok();
  });
}

Status Store::SaveActionExecution(const ::event::Event& core) {
  VEYRA_TRY_ASSIGN(e, Decode(core));
  const auto& result = e.AsActionExecuted();
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    auto rows = sql::Find<models::ActionItems>(
        tx, "item_id = ? AND thing_id = ? AND action_name = ?",
        {sql::Value(result.action_id()), sql::Value(core.id().thingid()),
         sql::Value(core.id().name())});
    if (!rows || rows->empty() || rows->front().ItemID.empty()) return Fail(wot::kErrNotFound);
    auto item = models::TransformActionItemFromGorm(rows->front());
    VEYRA_TRY(item.Apply(e));
    // Starts from the stored row, so columns the transform does not set keep their values.
    models::ActionItems row = rows->front();
    models::TransformActionItemToGorm(row, item, core.id().thingid());
    VEYRA_TRY(sql::Update(tx, row));
    return Ok();
  });
}

Status Store::SaveThingEvent(const ::event::Event& core) {
  VEYRA_TRY_ASSIGN(e, Decode(core));
  const auto& value = e.AsValueUpdated();
  VEYRA_TRY_ASSIGN(id, utils::Uuid());
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    auto rows =
        sql::Find<models::Events>(tx, "thing_id = ? AND name = ?",
                                  {sql::Value(core.id().thingid()), sql::Value(core.id().name())});
    // The thing must have an event of this name; otherwise no item is recorded.
    if (!rows || rows->empty()) return Fail(wot::kErrNotFound);
    wot::EventItem item;
    item.Id = id;
    item.Name = rows->front().Name;
    // An event without a value is stored with its data left unset.
    if (value.has_value()) item.Data = wot::OptionalValue(value.value());
    item.Timestamp = value.timestamp();
    models::EventItems row;
    models::TransformEventItemToGorm(row, item, core.id().thingid());
    return sql::Create(tx, row);
  });
}

Result<bool> Store::AgentExists(uint64_t agent) {
  bool found = false;
  VEYRA_TRY(db_->Simple([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(rows, tx.Query("SELECT agents.id FROM agents JOIN tenants ON "
                                    "tenants.id = agents.tenant_id WHERE agents.id = ?",
                                    {sql::Value(agent)}));
    // The join yields no row when either the agent or its tenant is gone; a failed query is
    // returned as an error, not as false.
    found = !rows.empty();
    return Ok();
  }));
  return found;
}

}  // namespace veyra::module::gateway::internal
