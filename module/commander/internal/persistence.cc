/*
 * Stores what one command did to a thing as SQL rows. UpdateDatabase opens a transaction, or a
 * savepoint when InGroup has one running, and Write picks the rows by command type; the helpers
 * work in the transaction they are given. The rows are derived from the thing in the request, so
 * the command must already have been applied to it. For create and clone the database assigns the
 * id, which then flows back into the thing, the command and the events.
 */
#include "module/commander/internal/persistence.h"

#include <algorithm>
#include <set>
#include <string>

#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/database/models/transform.h"
#include "platform/sql/model.h"

namespace veyra::module::commander::internal {
namespace {

namespace models = database::models;
using sql::Tx;

// kErrAlreadyFound when another thing of the tenant than `self` has the name.
Status NameFree(Tx& tx, const std::string& name, uint64_t tenant, uint64_t self = 0) {
  // A new thing has no row yet and passes 0 for `self`; a rename passes its own id, so its own row
  // does not count. Finding nothing is the good outcome here, and other errors are passed on.
  auto taken = sql::First<models::Things>(tx, "name = ? AND tenant_id = ? AND id <> ?",
                                          {name, tenant, self});
  if (taken) return Fail(kErrAlreadyFound);
  if (!taken.error().Is(sql::kErrNotFound)) return Fail(taken.error());
  return Ok();
}

Status CreateThingRows(Tx& tx, wot::Thing& thing, uint64_t tenant) {
  models::Things row;
  models::TransformThingToGorm(row, thing);
  // Whatever id came over from the thing is dropped, so the database assigns one.
  row.ID = 0;
  row.TenantID = tenant;
  VEYRA_TRY(NameFree(tx, row.Name, tenant));
  VEYRA_TRY(models::CreateThing(tx, row));
  // After the insert, because row.ID holds the new id only then.
  models::writes::ResourceChanged(tx, "things", row.ID);
  thing.Id = row.ID;
  return Ok();
}

// Brings the attribute rows of one owner in line with `wanted`: rows of names that hold a value
// are rewritten, rows of names that are gone are deleted, and new names get rows.
template <typename Row>
Status ReconcileAttributes(Tx& tx, const std::vector<Row>& wanted, const wot::Attributes& held,
                           std::string_view where, const sql::Params& key,
                           const std::function<sql::Params(const Row&)>& row_key) {
  // `wanted` holds the rows to write and `held` the names the owner still has; the two can differ.
  // With rows a and b stored, and a and c held with values, a is rewritten, b deleted and c
  // created.
  auto stored = sql::Find<Row>(tx, where, key);
  if (!stored) return Fail(stored.error());
  std::set<std::string, std::less<>> seen;
  for (auto& row : *stored) {
    seen.insert(row.Name);
    auto it = held.find(row.Name);
    if (it == held.end()) {
      // row_key must give the values for the placeholders of `where` in their order, then the name
      // for the one added below.
      sql::Params params = row_key(row);
      std::string cond = std::string(where) + " AND name = ?";
      if (auto d = sql::Delete<Row>(tx, cond, params); !d) return Fail(d.error());
      continue;
    }
    // The name is held without a value, so its row stays as stored.
    if (it->second.kind_case() == google::protobuf::Value::KIND_NOT_SET) continue;
    auto w = std::find_if(wanted.begin(), wanted.end(),
                          [&](const Row& r) { return r.Name == row.Name; });
    if (w == wanted.end()) continue;
    row.Value = w->Value;
    if (auto u = sql::Update(tx, row, {"value"}); !u) return Fail(u.error());
  }
  for (auto row : wanted) {
    // Its row was dealt with above; an insert would store the name twice.
    if (seen.contains(row.Name)) continue;
    VEYRA_TRY(sql::Create(tx, row));
  }
  return Ok();
}

Status UpdateThingRows(Tx& tx, const wot::Thing& thing) {
  models::Things row;
  models::TransformThingToGorm(row, thing);
  // Permission questions name things by their names: only a rename changes an answer.
  auto stored = sql::First<models::Things>(tx, "id = ?", {row.ID});
  // A thing without a row is not refused at this point; the code goes on to the update.
  if (!stored && !stored.error().Is(sql::kErrNotFound)) return Fail(stored.error());
  if (stored && stored->Name != row.Name) {
    // Names are unique within the tenant: a rename to a taken one is the caller's mistake.
    VEYRA_TRY(NameFree(tx, row.Name, stored->TenantID, row.ID));
    models::writes::ResourceChanged(tx, "things", row.ID);
  }
  // Only the named columns are written. The tenant is not one of them, so an update cannot move a
  // thing to another tenant.
  if (auto u = sql::Update(tx, row, {"name", "thing_types", "version", "title", "description"});
      !u) {
    return Fail(u.error());
  }
  // Parts that are not stored yet are added; stored parts keep their rows.
  for (auto& p : row.PropertyList) {
    // Only a clear not-found leads to an insert. Nothing here removes the row of a property the
    // thing no longer has.
    auto found = sql::First<models::Properties>(tx, "thing_id = ? AND name = ?", {row.ID, p.Name});
    if (found) continue;
    if (!found.error().Is(sql::kErrNotFound)) return Fail(found.error());
    VEYRA_TRY(models::CreatePropertyRows(tx, row.ID, p));
  }
  for (auto& a : row.ActionList) {
    auto found = sql::First<models::Actions>(tx, "thing_id = ? AND name = ?", {row.ID, a.Name});
    if (found) continue;
    if (!found.error().Is(sql::kErrNotFound)) return Fail(found.error());
    VEYRA_TRY(models::CreateActionRows(tx, row.ID, a));
  }
  for (auto& e : row.EventList) {
    auto found = sql::First<models::Events>(tx, "thing_id = ? AND name = ?", {row.ID, e.Name});
    if (found) continue;
    if (!found.error().Is(sql::kErrNotFound)) return Fail(found.error());
    VEYRA_TRY(models::CreateEventRows(tx, row.ID, e));
  }
  // ReconcileAttributes inserts new rows as they are, so the owner's id must be set first.
  for (auto& a : row.AttributeList) a.ThingID = row.ID;
  return ReconcileAttributes<models::ThingAttributes>(tx, row.AttributeList, thing.Attributes,
                                                      "thing_id = ?", {row.ID},
                                                      [](const models::ThingAttributes& r) {
                                                        return sql::Params{r.ThingID, r.Name};
                                                      });
}

Status UpdatePropertyRows(Tx& tx, uint64_t thing_id, const wot::Property& property,
                          const std::string& name) {
  // Updates the property's row or creates it when there is none. The key comes from the arguments,
  // not from the property.
  models::Properties row;
  models::TransformPropertyToGorm(row, property);
  row.ThingID = thing_id;
  row.Name = name;
  auto found = sql::First<models::Properties>(tx, "thing_id = ? AND name = ?", {thing_id, name});
  if (found) {
    // Value, intent and measurement times are left out, so a change of the definition keeps what
    // was last stored for them.
    auto u = sql::Update(
        tx, row, {"title", "description", "unit", "read_only", "type", "minimum", "maximum"});
    if (!u) return Fail(u.error());
  } else if (found.error().Is(sql::kErrNotFound)) {
    // The attributes are taken off the row to insert and left to the reconciling below, which
    // serves new and existing properties alike.
    models::Properties bare = row;
    bare.Attributes.clear();
    VEYRA_TRY(sql::Create(tx, bare));
  } else {
    return Fail(found.error());
  }
  for (auto& a : row.Attributes) {
    a.ThingID = thing_id;
    a.PropertyName = name;
  }
  return ReconcileAttributes<models::PropertyAttributes>(
      tx, row.Attributes, property.Attributes(), "thing_id = ? AND property_name = ?",
      {thing_id, name}, [](const models::PropertyAttributes& r) {
        return sql::Params{r.ThingID, r.PropertyName, r.Name};
      });
}

Status StoreActionItem(Tx& tx, const CommandRequest& request, const event::Event& first) {
  const api::ID& id = request.Command.id();
  // The item's id comes from the event, which must be read in the form that fits its type: as a
  // request when scheduled, otherwise as an execution.
  std::string action_id = first.Type() == ::event::ActionScheduledType
                              ? first.AsActionRequested().action_id()
                              : first.AsActionExecuted().action_id();
  auto action = request.Thing.Action(id.name());
  if (!action) return Fail(kErrNotFound);
  const wot::ActionItem* item = nullptr;
  // Searched from the back, so the entry nearest the end wins if an id occurs twice.
  for (auto it = (*action)->Queue.rbegin(); it != (*action)->Queue.rend(); ++it) {
    if (it->Id == action_id) {
      item = &*it;
      break;
    }
  }
  if (item == nullptr) return Fail(kErrNotFound);
  models::ActionItems row;
  models::TransformActionItemToGorm(row, *item, id.thingid());
  row.ActionName = id.name();
  // One row per item: scheduling inserts it, and a later cancel finds it by the same key and
  // rewrites it.
  auto found =
      sql::First<models::ActionItems>(tx, "thing_id = ? AND action_name = ? AND item_id = ?",
                                      {row.ThingID, row.ActionName, row.ItemID});
  if (found) {
    auto u = sql::Update(tx, row);
    return u ? Status() : Status(Fail(u.error()));
  }
  if (!found.error().Is(sql::kErrNotFound)) return Fail(found.error());
  return sql::Create(tx, row);
}

void SetThingId(CommandRequest& request, std::vector<event::Event>& events, uint64_t id) {
  // The worker answers the caller with the command's id, so this is how the creator of a thing
  // learns its new id.
  request.Command.mutable_id()->set_thingid(id);
  for (auto& e : events) {
    if (auto* core = e.MutableCore()) core->mutable_id()->set_thingid(id);
  }
}

}  // namespace

Status WotDatabase::InGroup(const std::function<Status()>& body) {
  if (!db_) return Fail(sql::kErrNoConnection);
  // Commands stored from within `body` share this transaction, and group_ points to it only while
  // `body` runs.
  return db_->Transaction([&](Tx& tx) -> Status {
    // Also when `body` throws: a later command must not find the ended transaction.
    struct Open {
      sql::Tx*& group;
      ~Open() { group = nullptr; }
    } open{group_};
    group_ = &tx;
    return body();
  });
}

Status WotDatabase::UpdateDatabase(CommandRequest& request, std::vector<event::Event>& events) {
  if (!db_) return Fail(sql::kErrNoConnection);
  auto write = [&](Tx& tx) { return Write(tx, request, events); };
  // A savepoint lets one failing command of a group be undone while those stored before it stay in
  // the group's transaction.
  Status result = group_ ? group_->Savepoint(write) : db_->Transaction(write);
  if (!result && result.error().Is(sql::kErrNotFound)) return Fail(kErrNotFound);
  // Done only after the write succeeded, so a failed create leaves the ids in the command and its
  // events alone. Until then a clone's command still names the source, which Write needs to look
  // up.
  if (result && (request.Command.type() == ::cmd::CreateThingType ||
                 request.Command.type() == ::cmd::CloneThingType)) {
    SetThingId(request, events, request.Thing.Id);
  }
  return result;
}

Status WotDatabase::Write(Tx& tx, CommandRequest& request,
                          std::vector<event::Event>& events) const {
  const api::ID& id = request.Command.id();
  const uint64_t thing_id = id.thingid();
  const std::string& name = id.name();
  wot::Thing& thing = request.Thing;

  switch (request.Command.type()) {
    case ::cmd::CreateThingType:
      return CreateThingRows(tx, thing, request.Command.metadata().tenantid());
    case ::cmd::CloneThingType: {
      auto source = sql::First<models::Things>(tx, "id = ?", {thing_id});
      if (!source) return Fail(source.error());
      // The copy belongs to the source's tenant, whatever the command's metadata says.
      return CreateThingRows(tx, thing, source->TenantID);
    }
    case ::cmd::DeleteThingType: {
      auto stored = sql::First<models::Things>(tx, "id = ?", {thing_id});
      // Deleting a thing that has no row succeeds, so a delete can be repeated.
      if (!stored) return stored.error().Is(sql::kErrNotFound) ? Ok() : Fail(stored.error());
      models::writes::ResourceChanged(tx, "things", thing_id);
      auto d = sql::Delete<models::Things>(tx, "id = ?", {thing_id});
      return d ? Ok() : Fail(d.error());
    }
    case ::cmd::ChangeConfigPropertiesType: {
      // An empty name means the change is for the thing itself, not for one property.
      if (name.empty()) return UpdateThingRows(tx, thing);
      auto property = thing.Property(name);
      if (!property) return Fail(kErrNotFound);
      return UpdatePropertyRows(tx, thing_id, **property, name);
    }
    case ::cmd::CreatePropertyType: {
      auto property = thing.Property(name);
      if (!property) return Fail(kErrNotFound);
      models::Properties row;
      models::TransformPropertyToGorm(row, **property);
      return models::CreatePropertyRows(tx, thing_id, row);
    }
    case ::cmd::DeletePropertyType: {
      auto stored =
          sql::First<models::Properties>(tx, "thing_id = ? AND name = ?", {thing_id, name});
      // Unlike for a thing, a missing row is an error here, which UpdateDatabase turns into
      // kErrNotFound.
      if (!stored) return Fail(stored.error());
      auto d = sql::Delete<models::Properties>(tx, "thing_id = ? AND name = ?", {thing_id, name});
      return d ? Ok() : Fail(d.error());
    }
    case ::cmd::WritePropertyType: {
      auto property = thing.Property(name);
      // Without such a property there is nothing to store, and the write counts as done.
      if (!property) return Ok();
      models::Properties row;
      models::TransformPropertyToGorm(row, **property);
      row.ThingID = thing_id;
      row.Name = name;
      // A thing without a device (virtual) takes the write at once: its events also set the
      // value and clear the intent, and the row keeps what they left. Other things keep the
      // intent alone until their agent reports the written value.
      const bool taken = std::any_of(events.begin(), events.end(), [](const event::Event& e) {
        return e.Type() == ::event::PropertyWroteType;
      });
      auto u = taken ? sql::Update(
                           tx, row,
                           {"value", "value_intent", "last_measurement_time", "last_received_time"})
                     : sql::Update(tx, row, {"value_intent"});
      return u ? Ok() : Fail(u.error());
    }
    case ::cmd::ScheduleActionType:
    case ::cmd::CancelActionType:
      // The item's id is read from the first event, so without events there is no item to look
      // for.
      if (events.empty()) return Fail(kErrNotFound);
      return StoreActionItem(tx, request, events.front());
    default:
      // Other command types leave the database as it is.
      return Ok();
  }
}

}  // namespace veyra::module::commander::internal
