// Conversions between the thing rows and the in-memory thing, and the loading of a thing's rows
// with their parts. Decoding and encoding failures are not reported: a member whose text does not
// decode keeps what was decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/database/models/records.h"
#include "common/model/wot/thing.h"
#include "platform/sql/sql.h"

namespace veyra::database::models {

namespace wot = veyra::model::wot;

// The property definitions made from the rows of one load, by the rows' texts: properties whose
// rows agree share one definition object, and its texts are decoded once. Not for concurrent use.
class DefinitionTable {
 public:
  std::shared_ptr<const wot::PropertyDefinition> Definition(const Properties& row);
  size_t size() const { return by_key_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<const wot::PropertyDefinition>> by_key_;
  std::string key_;
};

// With a table, the things' properties take their definitions from it.
wot::Thing TransformThingFromGorm(const Things& row, DefinitionTable* definitions = nullptr);
Things& TransformThingToGorm(Things& row, const wot::Thing& thing);

wot::PropertyDefinition TransformPropertyDefinitionFromGorm(const Properties& row);
// Sets the definition (from `definitions` when given) and the values of `property`.
void TransformPropertyFromGorm(const Properties& row, wot::Property& property,
                               DefinitionTable* definitions = nullptr);
void TransformPropertyToGorm(Properties& row, const wot::Property& property);
wot::Action TransformActionFromGorm(const Actions& row);
void TransformActionToGorm(Actions& row, const wot::Action& action, uint64_t thing_id);
wot::ActionItem TransformActionItemFromGorm(const ActionItems& row);
void TransformActionItemToGorm(ActionItems& row, const wot::ActionItem& item, uint64_t thing_id);
wot::Event TransformEventFromGorm(const Events& row);
void TransformEventToGorm(Events& row, const wot::Event& event, uint64_t thing_id);
wot::EventItem TransformEventItemFromGorm(const EventItems& row);
void TransformEventItemToGorm(EventItems& row, const wot::EventItem& item, uint64_t thing_id);

// The things whose rows match `where` (empty: all), each with its properties (with their
// attributes), actions and events (with their items) and attributes, parts in key order and
// items in row order.
Result<std::vector<Things>> LoadThings(sql::Tx& tx, std::string_view where = {},
                                       const sql::Params& params = {});
// The ids of every stored thing in ascending order.
Result<std::vector<uint64_t>> ThingIds(sql::Tx& tx);
// The highest id the database has given a thing, deleted ones included (ids are never given
// twice); 0 when it gave none. It never says more than the database gave: a counter it cannot
// read counts as none.
Result<uint64_t> HighestThingIdGiven(sql::Tx& tx);
// The things with ids from `first` to `last` (both included) as LoadThings gives them; their
// parts are read by the range of their key.
Result<std::vector<Things>> LoadThingRange(sql::Tx& tx, uint64_t first, uint64_t last);

// Inserts a thing row with all its parts; a thing without id gets one, which its parts take.
Status CreateThing(sql::Tx& tx, Things& row);

// Insert one part of the thing `thing_id` with what hangs on it: a property with its
// attributes, an action or an event with its queue items. The rows take the thing's id (and
// attributes the property's name).
Status CreatePropertyRows(sql::Tx& tx, uint64_t thing_id, Properties& row);
Status CreateActionRows(sql::Tx& tx, uint64_t thing_id, Actions& row);
Status CreateEventRows(sql::Tx& tx, uint64_t thing_id, Events& row);

}  // namespace veyra::database::models
