/*
 * Converts things and their parts between database rows and the wot objects used in memory, and
 * reads and writes those rows. On the way in, the things are selected first, LoadParts hangs the
 * rows of the part tables on them, and the FromGorm functions turn the result into objects. On the
 * way out, the ToGorm functions build the rows and CreateThing inserts them, the thing first,
 * because its new ID goes into the rows of its parts. Loading and inserting run in the caller's
 * transaction and stop at the first database error.
 */
#include "common/database/models/transform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>

#include "common/database/models/encoding.h"

namespace veyra::database::models {
namespace {

// Empty text and text that cannot be decoded both give an absent value, so a damaged value does
// not stop the load of its thing.
wot::OptionalValue Decoded(const std::string& text) {
  wot::OptionalValue out;
  if (text.empty()) return out;
  auto v = DecodeValue(text);
  if (v && v->has_value()) out.Set(**v);
  return out;
}

// An attribute stored with the empty text is an empty value, not an absent one.
google::protobuf::Value DecodedAttribute(const std::string& text) {
  // Decoding the empty text succeeds without a value, so it reaches the last line just as
  // undecodable text does. Either way the attribute keeps its name in the map.
  auto v = DecodeValue(text);
  if (v && v->has_value()) return **v;
  return google::protobuf::Value();
}

// Absence is written as the empty text, which Decoded reads back as absent. A value without a kind
// is encoded as the empty text too, so it also comes back absent.
std::string Encoded(const wot::OptionalValue& v) {
  if (!v) return "";
  return EncodeValue(*v);
}

// An action or event row, then its queue items.
template <typename Row>
Status CreateRowWithItems(sql::Tx& tx, uint64_t thing_id, Row& row) {
  // Only the thing's ID is written into the rows here. The items must already carry the name of
  // their action or event, since LoadParts joins them by it.
  row.ThingID = thing_id;
  VEYRA_TRY(sql::Create(tx, row));
  for (auto& i : row.Items) {
    i.ThingID = thing_id;
    VEYRA_TRY(sql::Create(tx, i));
  }
  return Ok();
}

// Returns null for empty or undecodable text, so callers have to test the pointer before they use
// it.
std::shared_ptr<const google::protobuf::Struct> DecodedStruct(const std::string& text) {
  if (text.empty()) return nullptr;
  auto s = DecodeStruct(text);
  if (!s || !s->has_value()) return nullptr;
  return std::make_shared<const google::protobuf::Struct>(std::move(**s));
}

}  // namespace

wot::PropertyDefinition TransformPropertyDefinitionFromGorm(const Properties& row) {
  wot::PropertyDefinition d;
  d.Name = row.Name;
  d.Title = row.Title;
  d.Description = row.Description;
  d.Unit = row.Unit;
  d.ReadOnly = row.ReadOnly;
  // A type name that the lookup does not know becomes kNil instead of failing the load.
  d.Type = wot::LookupDataType(row.Type).value_or(wot::DataType::kNil);
  d.Minimum = Decoded(row.Minimum);
  d.Maximum = Decoded(row.Maximum);
  for (const auto& a : row.Attributes) d.Attributes[a.Name] = DecodedAttribute(a.Value);
  return d;
}

std::shared_ptr<const wot::PropertyDefinition> DefinitionTable::Definition(const Properties& row) {
  // Each text with its length before it, so that no two different rows give one key.
  key_.clear();
  // Without the lengths, "ab" followed by "c" and "a" followed by "bc" would give the same key.
  // The length goes in as raw bytes of this machine, which is fine for a key that stays in memory.
  auto add = [this](const std::string& text) {
    const uint32_t size = text.size();
    key_.append(reinterpret_cast<const char*>(&size), sizeof size);
    key_.append(text);
  };
  for (const std::string* text : {&row.Name, &row.Title, &row.Description, &row.Unit, &row.Type,
                                  &row.Minimum, &row.Maximum}) {
    add(*text);
  }
  // One character is enough, as the flag has a fixed place after the seven texts.
  key_.push_back(row.ReadOnly ? '1' : '0');
  // The number of attributes varies, so they come last. They are taken in row order: the same
  // attributes in another order make a second, equal definition.
  for (const auto& a : row.Attributes) {
    add(a.Name);
    add(a.Value);
  }
  // One lookup both finds and inserts. A new entry starts with a null pointer, which is filled at
  // once, and the row is decoded only in that case.
  auto [it, fresh] = by_key_.try_emplace(key_);
  if (fresh) {
    it->second =
        std::make_shared<const wot::PropertyDefinition>(TransformPropertyDefinitionFromGorm(row));
  }
  return it->second;
}

void TransformPropertyFromGorm(const Properties& row, wot::Property& p,
                               DefinitionTable* definitions) {
  p.ThingId = row.ThingID;
  // With a table, equal properties point to one shared definition. Without one, each property gets
  // its own.
  if (definitions != nullptr) {
    p.Define(definitions->Definition(row));
  } else {
    p.Define(TransformPropertyDefinitionFromGorm(row));
  }
  p.LastMeasurementTime = row.LastMeasurementTime;
  p.LastReceivedTime = row.LastReceivedTime;
  p.Value = Decoded(row.Value);
  p.ValueIntent = Decoded(row.ValueIntent);
}

void TransformPropertyToGorm(Properties& row, const wot::Property& p) {
  // The thing's ID comes from the property itself here, not from an argument as for actions and
  // events. CreatePropertyRows replaces it at the insert.
  row.ThingID = p.ThingId;
  row.Name = p.Name();
  row.Title = p.Title();
  row.Description = p.Description();
  row.Unit = p.Unit();
  row.ReadOnly = p.ReadOnly();
  row.Type = std::string(wot::DataTypeName(p.Type()));
  row.Value = Encoded(p.Value);
  row.ValueIntent = Encoded(p.ValueIntent);
  row.Minimum = Encoded(p.Minimum());
  row.Maximum = Encoded(p.Maximum());
  row.LastMeasurementTime = p.LastMeasurementTime;
  row.LastReceivedTime = p.LastReceivedTime;
  // A row that is used again must not keep the attributes of its last property.
  row.Attributes.clear();
  for (const auto& [name, value] : p.Attributes()) {
    PropertyAttributes a;
    a.ThingID = p.ThingId;
    a.PropertyName = p.Name();
    a.Name = name;
    a.Value = EncodeValue(value);
    row.Attributes.push_back(std::move(a));
  }
}

wot::ActionItem TransformActionItemFromGorm(const ActionItems& row) {
  wot::ActionItem i;
  i.Id = row.ItemID;
  i.ThingId = row.ThingID;
  i.Name = row.ActionName;
  i.Status = row.Status;
  i.RequestTime = row.RequestTime;
  i.CompletionTime = row.CompletionTime;
  i.Input = Decoded(row.Input);
  i.Output = Decoded(row.Output);
  return i;
}

void TransformActionItemToGorm(ActionItems& row, const wot::ActionItem& i, uint64_t thing_id) {
  row.ItemID = i.Id;
  row.ThingID = thing_id;
  row.ActionName = i.Name;
  row.Status = i.Status;
  row.RequestTime = i.RequestTime;
  row.CompletionTime = i.CompletionTime;
  // An absent input or output leaves the row's text as it was, so the row passed in should be a
  // fresh one.
  if (i.Input) row.Input = EncodeValue(*i.Input);
  if (i.Output) row.Output = EncodeValue(*i.Output);
}

wot::Action TransformActionFromGorm(const Actions& row) {
  wot::Action a;
  a.Name = row.Name;
  a.Title = row.Title;
  a.Description = row.Description;
  a.Input = DecodedStruct(row.Input);
  a.Output = DecodedStruct(row.Output);
  // The queue takes over the order of the row's items, which LoadParts has sorted by request time.
  for (const auto& item : row.Items) a.Queue.push_back(TransformActionItemFromGorm(item));
  return a;
}

void TransformActionToGorm(Actions& row, const wot::Action& a, uint64_t thing_id) {
  row.ThingID = thing_id;
  row.Name = a.Name;
  row.Title = a.Title;
  row.Description = a.Description;
  // As with the items, an absent struct leaves the text that is already in the row.
  if (a.Input) row.Input = EncodeStruct(*a.Input);
  if (a.Output) row.Output = EncodeStruct(*a.Output);
  row.Items.clear();
  for (const auto& item : a.Queue) {
    ActionItems r;
    TransformActionItemToGorm(r, item, thing_id);
    row.Items.push_back(std::move(r));
  }
}

wot::EventItem TransformEventItemFromGorm(const EventItems& row) {
  wot::EventItem i;
  i.Id = row.ItemID;
  i.Name = row.EventName;
  i.Timestamp = row.Timestamp;
  i.Data = Decoded(row.Data);
  return i;
}

void TransformEventItemToGorm(EventItems& row, const wot::EventItem& i, uint64_t thing_id) {
  row.ItemID = i.Id;
  row.ThingID = thing_id;
  row.EventName = i.Name;
  row.Timestamp = i.Timestamp;
  if (i.Data) row.Data = EncodeValue(*i.Data);
}

wot::Event TransformEventFromGorm(const Events& row) {
  wot::Event e;
  e.ThingId = row.ThingID;
  e.Name = row.Name;
  e.Title = row.Title;
  e.Description = row.Description;
  e.Unit = row.Unit;
  e.Type = row.Type;
  e.ContextType = row.ContextType;
  e.Minimum = Decoded(row.Minimum);
  e.Maximum = Decoded(row.Maximum);
  e.MultipleOf = Decoded(row.MultipleOf);
  for (const auto& item : row.Items) e.Queue.push_back(TransformEventItemFromGorm(item));
  return e;
}

void TransformEventToGorm(Events& row, const wot::Event& e, uint64_t thing_id) {
  row.ThingID = thing_id;
  row.Name = e.Name;
  row.Title = e.Title;
  row.Description = e.Description;
  row.Unit = e.Unit;
  row.Type = e.Type;
  row.ContextType = e.ContextType;
  // The three limits are written only when present, so a row used again would keep its old ones.
  if (e.Maximum) row.Maximum = EncodeValue(*e.Maximum);
  if (e.Minimum) row.Minimum = EncodeValue(*e.Minimum);
  if (e.MultipleOf) row.MultipleOf = EncodeValue(*e.MultipleOf);
  row.Items.clear();
  for (const auto& item : e.Queue) {
    EventItems r;
    TransformEventItemToGorm(r, item, thing_id);
    row.Items.push_back(std::move(r));
  }
}

wot::Thing TransformThingFromGorm(const Things& row, DefinitionTable* definitions) {
  wot::Thing t;
  t.Id = row.ID;
  t.Name = row.Name;
  t.Version = row.Version;
  t.Title = row.Title;
  t.Description = row.Description;
  t.Type = SplitThingTypes(row.ThingTypes);
  // The thing's parts are kept in maps by name. If two rows had the same name, the later one would
  // win.
  for (const auto& p : row.PropertyList) {
    wot::Property prop;
    TransformPropertyFromGorm(p, prop, definitions);
    t.Properties[p.Name] = std::move(prop);
  }
  for (const auto& a : row.ActionList) t.Actions[a.Name] = TransformActionFromGorm(a);
  for (const auto& a : row.AttributeList) t.Attributes[a.Name] = DecodedAttribute(a.Value);
  for (const auto& e : row.EventList) t.Events[e.Name] = TransformEventFromGorm(e);
  return t;
}

// Fills the caller's row and returns it. TenantID and AgentID are not touched, so the caller has
// to set them.
Things& TransformThingToGorm(Things& row, const wot::Thing& t) {
  row.ID = t.Id;
  row.Name = t.Name;
  row.Version = t.Version;
  row.Title = t.Title;
  row.Description = t.Description;
  row.ThingTypes = JoinThingTypes(t.Type);
  row.PropertyList.clear();
  for (const auto& [_, p] : t.Properties) {
    Properties r;
    TransformPropertyToGorm(r, p);
    row.PropertyList.push_back(std::move(r));
  }
  row.ActionList.clear();
  for (const auto& [_, a] : t.Actions) {
    Actions r;
    // For a thing that was not stored before, this ID may not be the final one. CreateThing puts
    // the right one into the rows.
    TransformActionToGorm(r, a, t.Id);
    row.ActionList.push_back(std::move(r));
  }
  row.AttributeList.clear();
  for (const auto& [name, value] : t.Attributes) {
    ThingAttributes a;
    a.ThingID = t.Id;
    a.Name = name;
    a.Value = EncodeValue(value);
    row.AttributeList.push_back(std::move(a));
  }
  row.EventList.clear();
  for (const auto& [_, e] : t.Events) {
    Events r;
    TransformEventToGorm(r, e, t.Id);
    row.EventList.push_back(std::move(r));
  }
  return row;
}

namespace {

// A part of a thing (property, action, event) by its thing and name.
struct PartKey {
  uint64_t thing;
  // This is a view of the text in the row, so the row must neither go away nor have its name moved
  // out while a key refers to it.
  std::string_view name;
  bool operator==(const PartKey&) const = default;
};
struct PartKeyHash {
  size_t operator()(const PartKey& k) const {
    // Multiplying the thing's hash before the XOR spreads things with nearby IDs, whose parts
    // often have the same names.
    return std::hash<uint64_t>{}(k.thing) * 1000003u ^ std::hash<std::string_view>{}(k.name);
  }
};
template <typename Part>
using PartIndex = std::unordered_map<PartKey, Part*, PartKeyHash>;

template <typename Part>
PartIndex<Part> IndexParts(std::vector<Part>& parts) {
  // The index points into the vector, which must not grow while the index is in use. Of two parts
  // with the same key the first one stays.
  PartIndex<Part> index;
  index.reserve(parts.size());
  for (auto& p : parts) index.emplace(PartKey{p.ThingID, p.Name}, &p);
  return index;
}

// Reads the parts of `things` table by table, those whose rows match `cond` (empty: all rows)
// with `ids` bound, and hangs them on their things.
Status LoadParts(sql::Tx& tx, std::vector<Things>& things, const std::string& cond,
                 const sql::Params& ids) {
  // These pointers lead into `things`, so the vector must keep its size until the function ends.
  std::unordered_map<uint64_t, Things*> by_id;
  by_id.reserve(things.size());
  for (auto& t : things) by_id.emplace(t.ID, &t);
  // Find and Each take the bare condition, while the two queries written out below need the word
  // WHERE before it, or nothing at all.
  const std::string where_cond = cond.empty() ? "" : " WHERE " + cond;

  // Properties are most of the rows: each goes straight to its thing.
  VEYRA_TRY(sql::Each<Properties>(tx, cond, ids, [&by_id](Properties&& p) {
    if (auto it = by_id.find(p.ThingID); it != by_id.end()) {
      it->second->PropertyList.push_back(std::move(p));
    }
    return Ok();
  }));
  // The attributes wait here until all properties are in place, because they are joined through
  // pointers to the properties.
  auto pattrs = sql::Find<PropertyAttributes>(tx, cond, ids);
  if (!pattrs) return Fail(pattrs.error());
  auto actions = sql::Find<Actions>(tx, cond, ids);
  if (!actions) return Fail(actions.error());
  // Queues are oldest first: by their times, then (where the back-end keeps one) by row order.
  std::string row_order = tx.dialect() == sql::Dialect::kSqlite ? ", rowid" : "";
  auto aitems =
      tx.Query("SELECT " + ActionItems::M().ColumnList(tx.dialect()) + " FROM action_items" +
                   where_cond + " ORDER BY request_time" + row_order,
               ids);
  if (!aitems) return Fail(aitems.error());
  auto events = sql::Find<Events>(tx, cond, ids);
  if (!events) return Fail(events.error());
  // The column is quoted because its name is also a type name in SQL.
  auto eitems = tx.Query("SELECT " + EventItems::M().ColumnList(tx.dialect()) +
                             " FROM event_items" + where_cond + " ORDER BY " +
                             sql::QuoteIdent(tx.dialect(), "timestamp") + row_order,
                         ids);
  if (!eitems) return Fail(eitems.error());
  auto tattrs = sql::Find<ThingAttributes>(tx, cond, ids);
  if (!tattrs) return Fail(tattrs.error());

  // Each row is decoded once and joined through an index, in the order the rows came; rows of
  // things that are not loaded are left out.
  if (!pattrs->empty()) {
    // The pointers are taken after the last property was added. Adding another could move a list's
    // elements and leave the index pointing at freed memory.
    PartIndex<Properties> index;
    for (auto& t : things) {
      for (auto& p : t.PropertyList) index.emplace(PartKey{p.ThingID, p.Name}, &p);
    }
    for (auto& a : *pattrs) {
      if (auto it = index.find({a.ThingID, a.PropertyName}); it != index.end()) {
        it->second->Attributes.push_back(std::move(a));
      }
    }
  }
  {
    // The items have to be joined before place() moves the actions away. The index, which looks
    // into these rows, ends with this block.
    auto index = IndexParts(*actions);
    for (const auto& r : *aitems) {
      auto item = ActionItems::M().FromRow(r);
      if (auto it = index.find({item.ThingID, item.ActionName}); it != index.end()) {
        it->second->Items.push_back(std::move(item));
      }
    }
  }
  {
    auto index = IndexParts(*events);
    for (const auto& r : *eitems) {
      auto item = EventItems::M().FromRow(r);
      if (auto it = index.find({item.ThingID, item.EventName}); it != index.end()) {
        it->second->Items.push_back(std::move(item));
      }
    }
  }
  // Moves each row into the chosen list of its thing and leaves `rows` with emptied elements, so
  // nothing may read them afterwards.
  auto place = [&](auto& rows, auto member) {
    for (auto& r : rows) {
      if (auto it = by_id.find(r.ThingID); it != by_id.end()) {
        (it->second->*member).push_back(std::move(r));
      }
    }
  };
  place(*actions, &Things::ActionList);
  place(*events, &Things::EventList);
  place(*tattrs, &Things::AttributeList);
  return Ok();
}

}  // namespace

Result<std::vector<Things>> LoadThings(sql::Tx& tx, std::string_view where,
                                       const sql::Params& params) {
  auto things = sql::Find<Things>(tx, where, params);
  if (!things) return Fail(things.error());
  // Without things there are no parts to read, and the list of IDs below would be empty.
  if (things->empty()) return things;
  // A chosen set of things names its ids.
  std::string cond;
  sql::Params ids;
  if (!where.empty()) {
    // The caller's condition speaks of the columns of `things` and cannot be used on the part
    // tables, so these are searched by the IDs found. Without a condition the part tables are read
    // whole.
    for (auto& t : *things) ids.push_back(t.ID);
    auto in = sql::InList(ids.size());
    if (!in) return Fail(in.error());
    cond = "thing_id IN " + *in;
  }
  VEYRA_TRY(LoadParts(tx, *things, cond, ids));
  return things;
}

// The IDs come in ascending order, so a caller can cut them into ranges for LoadThingRange.
Result<std::vector<uint64_t>> ThingIds(sql::Tx& tx) {
  auto rows = tx.Query("SELECT id FROM things ORDER BY id");
  if (!rows) return Fail(rows.error());
  std::vector<uint64_t> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row.at(0).Uint());
  return out;
}

// Gives the highest ID ever handed out, which may belong to a thing since deleted, so it can be
// above the largest ID in the table. The back-end's own counter is read for this, and 0 means that
// none was given.
Result<uint64_t> HighestThingIdGiven(sql::Tx& tx) {
  const char* query = nullptr;
  switch (tx.dialect()) {
    case sql::Dialect::kSqlite:
      // Made with the first table of AUTOINCREMENT; the row of a table with its first insert.
      query = "SELECT seq FROM sqlite_sequence WHERE name = 'things'";
      break;
    case sql::Dialect::kMysql:
      // The next id to give.
      query =
          "SELECT AUTO_INCREMENT - 1 FROM information_schema.TABLES "
          "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'things'";
      break;
    case sql::Dialect::kSqlServer:
      // The catalog holds last_value as a sql_variant, hence the cast. It is NULL until the first
      // insert.
      query =
          "SELECT CAST(last_value AS BIGINT) FROM sys.identity_columns "
          "WHERE object_id = OBJECT_ID('things')";
      break;
  }
  auto rows = tx.Query(query);
  if (!rows) return Fail(rows.error());
  // No row and NULL both mean that the counter has not been used yet.
  if (rows->empty() || rows->front().at(0).IsNull()) return uint64_t{0};
  const int64_t highest = rows->front().at(0).Int();
  // A negative number would turn into a huge one in the unsigned result, so it becomes 0.
  return highest > 0 ? static_cast<uint64_t>(highest) : 0;
}

// Both bounds belong to the range, and gaps between the IDs do no harm. If `first` is above
// `last`, the result is empty.
Result<std::vector<Things>> LoadThingRange(sql::Tx& tx, uint64_t first, uint64_t last) {
  auto things = sql::Find<Things>(tx, "id >= ? AND id <= ?", {first, last});
  if (!things) return Fail(things.error());
  if (things->empty()) return things;
  // The parts are chosen by the same two bounds, so the number of parameters stays at two however
  // many things there are.
  VEYRA_TRY(LoadParts(tx, *things, "thing_id >= ? AND thing_id <= ?", {first, last}));
  return things;
}

Status CreatePropertyRows(sql::Tx& tx, uint64_t thing_id, Properties& row) {
  row.ThingID = thing_id;
  VEYRA_TRY(sql::Create(tx, row));
  for (auto& a : row.Attributes) {
    // Both halves of the link are written again from the parent, so attributes copied from another
    // property or thing end up under this one.
    a.ThingID = thing_id;
    a.PropertyName = row.Name;
    VEYRA_TRY(sql::Create(tx, a));
  }
  return Ok();
}

Status CreateActionRows(sql::Tx& tx, uint64_t thing_id, Actions& row) {
  return CreateRowWithItems(tx, thing_id, row);
}

Status CreateEventRows(sql::Tx& tx, uint64_t thing_id, Events& row) {
  return CreateRowWithItems(tx, thing_id, row);
}

Status CreateThing(sql::Tx& tx, Things& row) {
  // The insert fills in row.ID, which the inserts below depend on. If one of them fails, the rows
  // already written stay in the transaction, and the caller has to roll it back.
  VEYRA_TRY(sql::Create(tx, row));
  for (auto& p : row.PropertyList) {
    VEYRA_TRY(CreatePropertyRows(tx, row.ID, p));
  }
  for (auto& a : row.ActionList) {
    VEYRA_TRY(CreateActionRows(tx, row.ID, a));
  }
  for (auto& e : row.EventList) {
    VEYRA_TRY(CreateEventRows(tx, row.ID, e));
  }
  for (auto& a : row.AttributeList) {
    a.ThingID = row.ID;
    VEYRA_TRY(sql::Create(tx, a));
  }
  return Ok();
}

}  // namespace veyra::database::models
