/*
 * Reads stored properties and keeps two in-memory views current from bus events: Cache holds the
 * last value of each property, EventHandler maps properties to the listeners that follow them.
 * Cache::New enters the names from LoadProperties without values; later events add, set and drop
 * entries. EventHandler turns an event into a state or an update and passes it to the listeners
 * concerned. Each of the two has its own shared mutex, and values are decoded before it is taken,
 * so look-ups do not wait for decoding.
 */
#include "module/appservice/internal/values.h"

#include <algorithm>
#include <mutex>

#include "common.pb.h"
#include "common/event/event.h"
#include "common/model/database_data.h"
#include "module/appservice/internal/errors.h"
#include "platform/sql/sql.h"

namespace veyra::module::appservice {

namespace {

class Database : public PropertyDatabase {
 public:
  Database(std::shared_ptr<database::Connector> db, std::shared_ptr<model::LoadedThings> loaded)
      : db_(std::move(db)), loaded_(std::move(loaded)) {}

  Status FindThing(uint64_t id) override {
    return db_->Transaction([&](sql::Tx& tx) -> Status {
      auto row = tx.QueryOne("SELECT id FROM things WHERE id = ?", {id});
      if (!row) return Fail(row.error());
      return Ok();
    });
  }

  // The type stays empty in these rows; Properties is the query that fills it.
  Result<std::vector<PropertyRow>> LoadProperties() override {
    std::vector<PropertyRow> out;
    // The things the repositories started from are what is stored: no second scan. They are
    // counted first, so that the list is made once.
    size_t count = 0;
    if (loaded_ &&
        loaded_->Visit([&](const model::wot::Thing& t) { count += t.Properties.size(); })) {
      out.reserve(count);
      // The second visit can fail although the count succeeded, since the things may be let go in
      // between; then whatever was gathered is dropped and the table is read instead.
      if (loaded_->Visit([&](const model::wot::Thing& t) {
            for (const auto& [name, property] : t.Properties) out.push_back({t.Id, name, ""});
          })) {
        return out;
      }
      out.clear();
    }
    auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
      auto rows = tx.Query("SELECT thing_id, name FROM properties");
      if (!rows) return Fail(rows.error());
      for (const auto& row : *rows) out.push_back({row["thing_id"].Uint(), row["name"].Text(), ""});
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  // A name that is not stored is no failure: it just has no row in the result, so callers compare
  // the rows with what they asked for.
  Result<std::vector<PropertyRow>> Properties(uint64_t thing_id,
                                              const std::vector<std::string>& names) override {
    std::vector<PropertyRow> out;
    // Without names the IN list would be empty, and the answer is known without a query.
    if (names.empty()) return out;
    auto in = sql::InList(names.size());
    if (!in) return Fail(in.error());
    // The parameters follow the order of the placeholders: for thing 7 and the names a and b they
    // are 7, a, b.
    sql::Params params{thing_id};
    for (const auto& n : names) params.emplace_back(n);
    auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
      auto rows = tx.Query(
          "SELECT p.thing_id, p.name, p.type FROM (SELECT thing_id, name, type FROM properties "
          "WHERE thing_id = ?) AS p WHERE p.name IN " +
              *in,
          params);
      if (!rows) return Fail(rows.error());
      for (const auto& row : *rows) {
        // A database whose comparison ignores letter case may find more than the exact names.
        std::string name = row["name"].Text();
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        out.push_back({row["thing_id"].Uint(), std::move(name), row["type"].Text()});
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

 private:
  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<model::LoadedThings> loaded_;
};

// Where the property of that name is or belongs in a thing's list sorted by name.
template <typename Slots>
auto Position(Slots& slots, const std::string& name) {
  // In [a, c] the name b gives the place of c, where an insert keeps the order; a name after the
  // last gives end(). The caller must still compare the name.
  return std::lower_bound(slots.begin(), slots.end(), name,
                          [](const auto& s, const std::string& n) { return s.name < n; });
}

// The property of that name; null without one.
template <typename Slots>
auto FindSlot(Slots& slots, const std::string& name) -> decltype(slots.data()) {
  // The pointer leads into the list and is good only until the list changes, so callers keep their
  // lock while they use it.
  auto it = Position(slots, name);
  return it != slots.end() && it->name == name ? &*it : nullptr;
}

// The value of a value update: the one published with the event, or decoded from its bytes.
Result<::google::protobuf::Value> DecodeValue(const EventProcessor::EventPtr& event) {
  ::api::ValueUpdated scratch;
  auto updated = veyra::event::ValueUpdateOf(event, scratch);
  if (!updated) return Fail("invalid value update payload");
  // The scratch message is local and can be moved from; the other one belongs to the shared,
  // constant event and has to be copied.
  if (*updated == &scratch) return std::move(*scratch.mutable_value());
  return (*updated)->value();
}

}  // namespace

std::unique_ptr<PropertyDatabase> NewDatabase(std::shared_ptr<database::Connector> db,
                                              std::shared_ptr<model::LoadedThings> loaded) {
  return std::make_unique<Database>(std::move(db), std::move(loaded));
}

Result<std::shared_ptr<Cache>> Cache::New(PropertyDatabase& db) {
  auto rows = db.LoadProperties();
  if (!rows) return Fail(rows.error());
  auto cache = std::make_shared<Cache>();
  // A hint only, one thing per eight rows: 800 rows reserve 100 entries, and the map grows when
  // there are more.
  cache->properties_.reserve(rows->size() / 8);
  // The rows of one thing mostly come together: each run is entered with one look-up and its
  // room made once.
  for (size_t at = 0, end = 0; at < rows->size(); at = end) {
    // Rows of the things 5, 5, 9, 5 make the runs [0,2), [2,3) and [3,4). The last one finds the
    // list of thing 5 again, which is why its room is added to the present size.
    const uint64_t thing_id = (*rows)[at].thing_id;
    end = at + 1;
    while (end < rows->size() && (*rows)[end].thing_id == thing_id) ++end;
    Slots& slots = cache->properties_[thing_id];
    slots.reserve(slots.size() + (end - at));
    for (size_t i = at; i < end; ++i) slots.push_back({std::move((*rows)[i].name), {}});
  }
  rows->clear();
  const auto by_name = [](const Slot& a, const Slot& b) { return a.name < b.name; };
  for (auto& [id, slots] : cache->properties_) {
    // Position searches by halves and needs this order; lists that already come sorted cost just
    // the test.
    if (!std::is_sorted(slots.begin(), slots.end(), by_name)) {
      std::sort(slots.begin(), slots.end(), by_name);
    }
    slots.shrink_to_fit();
  }
  return cache;
}

Result<std::optional<::google::protobuf::Value>> Cache::GetValue(uint64_t thing_id,
                                                                 const std::string& name) const {
  std::shared_lock lock(mtx_);
  auto thing = properties_.find(thing_id);
  if (thing == properties_.end()) return Fail(kErrNotFound);
  const auto* property = FindSlot(thing->second, name);
  if (property == nullptr) return Fail(kErrNotFound);
  // Stored but without a value so far: a success with an empty optional, unlike the two failures
  // above.
  if (!property->value) return std::optional<::google::protobuf::Value>();
  // Copied while the lock is held, as the next event may replace the value and free this one.
  return std::optional<::google::protobuf::Value>(*property->value);
}

Status Cache::ProcessEvent(const EventPtr& e) {
  const ::event::Event& event = *e;
  const uint64_t thing_id = event.id().thingid();
  const std::string& name = event.id().name();
  switch (event.type()) {
    case ::event::ThingDeletedType: {
      std::unique_lock lock(mtx_);
      properties_.erase(thing_id);
      return Ok();
    }
    case ::event::PropertyCreatedType: {
      std::unique_lock lock(mtx_);
      // The first property of a thing makes the thing's entry, so no event for the thing itself is
      // needed.
      auto& slots = properties_[thing_id];
      auto at = Position(slots, name);
      // A repeated creation fails and leaves the value seen so far in place.
      if (at != slots.end() && at->name == name) return Fail(kErrAlreadyExists);
      slots.insert(at, Slot{name, {}});
      return Ok();
    }
    case ::event::PropertyDeletedType: {
      std::unique_lock lock(mtx_);
      auto thing = properties_.find(thing_id);
      if (thing == properties_.end()) return Ok();
      auto& slots = thing->second;
      auto at = Position(slots, name);
      if (at != slots.end() && at->name == name) slots.erase(at);
      // slots refers into the entry erased here and must not be used after it.
      if (slots.empty()) properties_.erase(thing);
      return Ok();
    }
    case ::event::PropertyUpdatedType: {
      // Decoded before the lock is taken, so readers wait only for the pointer swap.
      auto value = DecodeValue(e);
      if (!value) return Fail(value.error());
      std::unique_lock lock(mtx_);
      auto thing = properties_.find(thing_id);
      // An update does not create anything: a value for a thing or property that is not held is
      // refused.
      if (thing == properties_.end()) return Fail(kErrNotFound);
      auto* property = FindSlot(thing->second, name);
      if (property == nullptr) return Fail(kErrNotFound);
      property->value = std::make_unique<const ::google::protobuf::Value>(std::move(*value));
      return Ok();
    }
    default:
      return Ok();
  }
}

// The sets hold strong references, so a listener stays alive until Remove has taken it out of each
// property it was added for. Adding it twice for one property counts once.
void EventHandler::Add(const Things& things, const std::shared_ptr<EventListener>& listener) {
  std::unique_lock lock(mtx_);
  for (const auto& thing : things) {
    for (const auto& property : thing.properties()) {
      listeners_[thing.thing_id()][property.name()].insert(listener);
    }
  }
}

void EventHandler::Remove(const Things& things, const std::shared_ptr<EventListener>& listener) {
  std::unique_lock lock(mtx_);
  for (const auto& thing : things) {
    auto t = listeners_.find(thing.thing_id());
    if (t == listeners_.end()) continue;
    for (const auto& property : thing.properties()) {
      auto p = t->second.find(property.name());
      if (p == t->second.end()) continue;
      p->second.erase(listener);
      // Emptied sets and maps are taken out, because Empty and Listened test only whether an entry
      // is there.
      if (p->second.empty()) t->second.erase(p);
    }
    if (t->second.empty()) listeners_.erase(t);
  }
}

bool EventHandler::Empty() const {
  std::shared_lock lock(mtx_);
  return listeners_.empty();
}

Status EventHandler::ProcessEvent(const EventPtr& e) {
  const ::event::Event& event = *e;
  switch (event.type()) {
    case ::event::ThingDeletedType: {
      ::property::ThingState state;
      // A state without properties concerns the whole thing, and DistributeState sends it to all
      // who follow any property of it. They stay registered until Remove.
      state.set_thing_id(event.id().thingid());
      state.set_status(::property::NOT_FOUND);
      DistributeState(state);
      return Ok();
    }
    case ::event::PropertyDeletedType: {
      ::property::ThingState state;
      state.set_thing_id(event.id().thingid());
      // The thing itself remains, so it is OK and only the property is NOT_FOUND.
      state.set_status(::property::OK);
      auto* p = state.add_properties();
      p->set_name(event.id().name());
      p->set_status(::property::NOT_FOUND);
      DistributeState(state);
      return Ok();
    }
    case ::event::PropertyUpdatedType: {
      // Most values have no listener: those are not decoded at all (the cache's subscription
      // decodes every value and reports one that cannot be).
      if (!Listened(event.id())) return Ok();
      auto value = DecodeValue(e);
      if (!value) return Fail(value.error());
      ::property::Update update;
      *update.mutable_id() = event.id();
      *update.mutable_value() = std::move(*value);
      DistributeUpdate(update);
      return Ok();
    }
    default:
      return Ok();
  }
}

void EventHandler::DistributeState(const ::property::ThingState& state) const {
  // Held during the listener calls, so a listener must not call Add or Remove from within one:
  // these need the mutex exclusively and would block on it.
  std::shared_lock lock(mtx_);
  auto thing = listeners_.find(state.thing_id());
  if (thing == listeners_.end()) return;
  if (state.properties().empty()) {
    // Collected in a set, so that a listener following the properties a and b gets the state once,
    // not twice.
    std::set<std::shared_ptr<EventListener>> all;
    for (const auto& [name, set] : thing->second) all.insert(set.begin(), set.end());
    for (const auto& l : all) l->UpdateDataModel(state);
    return;
  }
  // The first property alone picks the listeners; ProcessEvent puts in exactly one.
  auto property = thing->second.find(state.properties(0).name());
  if (property == thing->second.end()) return;
  for (const auto& l : property->second) l->UpdateDataModel(state);
}

bool EventHandler::Listened(const api::ID& id) const {
  std::shared_lock lock(mtx_);
  auto thing = listeners_.find(id.thingid());
  return thing != listeners_.end() && thing->second.find(id.name()) != thing->second.end();
}

void EventHandler::DistributeUpdate(const ::property::Update& update) const {
  // Looked up again although Listened found an entry: its lock was released for the decoding, and
  // the last listener may have left since.
  std::shared_lock lock(mtx_);
  auto thing = listeners_.find(update.id().thingid());
  if (thing == listeners_.end()) return;
  auto property = thing->second.find(update.id().name());
  if (property == thing->second.end()) return;
  ::property::Notification n;
  *n.mutable_update() = update;
  // Made only once a listener is found, and then shared: ten listeners cost one encoding. One that
  // does not override UpdateEncodedValue gets the plain update through UpdateValue.
  const auto encoded = veyra::grpc::Encode(n);
  for (const auto& l : property->second) l->UpdateEncodedValue(update, encoded);
}

}  // namespace veyra::module::appservice
