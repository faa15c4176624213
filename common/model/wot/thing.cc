/*
 * Applies events to a Thing and answers look-ups on it. Apply first settles the version, then
 * either merges a definition into the thing's own fields or finds the named property, action or
 * event and passes the event on to it. Definitions are merged: members they leave out keep their
 * present values, but an action or event they do name is replaced whole. The look-ups return
 * pointers into the thing's maps, so a pointer is good only while its entry stays there.
 */
#include "common/model/wot/thing.h"

#include <algorithm>
#include <utility>

#include "common/model/wot/definition.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"

namespace veyra::model::wot {

namespace {

using google::protobuf::Value;

// Null for anything but an object, so a definition with "output": 3 ends up without an output
// schema. The copy makes the schema independent of the event it came from.
std::shared_ptr<const Struct> SchemaOf(const Value& v) {
  if (v.kind_case() != Value::kStructValue) return nullptr;
  return std::make_shared<const Struct>(v.struct_value());
}

// Matches the key exactly, unlike ApplyDefinition. The result points into `s` and must not outlive
// it.
const Value* Member(const Struct& s, const char* key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

// A missing member and one that is not a string both give an empty text, so callers cannot tell
// them apart.
std::string StringMember(const Struct& s, const char* key) {
  const Value* v = Member(s, key);
  return v ? internal::StringOr(*v) : std::string();
}

// Each member that is an object defines one action, replacing the one of that name with its
// queue; other members, and a member that is no object at all, define nothing.
void ApplyActions(Thing& t, const Value& actions) {
  if (actions.kind_case() != Value::kStructValue) return;
  for (const auto& [name, v] : actions.struct_value().fields()) {
    if (v.kind_case() != Value::kStructValue) continue;
    const Struct& def = v.struct_value();
    Action a = NewAction(name, StringMember(def, "title"), StringMember(def, "description"));
    if (const Value* input = Member(def, "input")) a.Input = SchemaOf(*input);
    if (const Value* output = Member(def, "output")) a.Output = SchemaOf(*output);
    t.Actions.insert_or_assign(name, std::move(a));
  }
}

// Works like ApplyActions: a redefined event loses its queue with the old record, and for the
// event "state" that queue is what State reads.
void ApplyEvents(Thing& t, const Value& events) {
  if (events.kind_case() != Value::kStructValue) return;
  for (const auto& [name, v] : events.struct_value().fields()) {
    if (v.kind_case() != Value::kStructValue) continue;
    const Struct& def = v.struct_value();
    wot::Event e = NewEvent(name, StringMember(def, "title"), StringMember(def, "description"));
    // NewEvent is given only the name and the texts, so the owner has to be set here.
    e.ThingId = t.Id;
    e.ContextType = StringMember(def, "@type");
    e.Type = StringMember(def, "type");
    if (const Value* unit = Member(def, "unit")) e.Unit = internal::StringOr(*unit);
    // Set for any member that is present, even null, so that "minimum": null stays distinct from
    // no minimum at all.
    if (const Value* m = Member(def, "minimum")) e.Minimum.Set(*m);
    if (const Value* m = Member(def, "maximum")) e.Maximum.Set(*m);
    if (const Value* m = Member(def, "multipleOf")) e.MultipleOf.Set(*m);
    t.Events.insert_or_assign(name, std::move(e));
  }
}

// Nothing here can fail, so whatever must be refused has to be refused before the call. Members of
// an unusable kind are ignored or become empty texts, and the remaining ones are still applied.
void ApplyDefinition(Thing& t, const Struct& definition) {
  for (const auto& [key, member] : definition.fields()) {
    // The lower-case form only picks the branch; attributes are stored under the key as written,
    // so "Color" and "color" are two attributes while "Title" and "title" are one field.
    const std::string lower = utils::ToLower(key);
    if (lower == "id" || lower == "@type") {
      // The id is the holder's; types are taken at creation only.
    } else if (lower == "name") {
      t.Name = internal::StringOr(member);
    } else if (lower == "title") {
      t.Title = utils::TrimSpace(internal::StringOr(member));
    } else if (lower == "description") {
      t.Description = internal::StringOr(member);
    } else if (lower == "actions") {
      ApplyActions(t, member);
    } else if (lower == "events") {
      ApplyEvents(t, member);
    } else {
      internal::ApplyAttribute(t.Attributes, key, member);
    }
  }
}

// Tests only a string under the exact key "name". "1pump" is refused, while an empty name, the
// number 4 or a missing member passes.
bool NameRefused(const Struct& definition) {
  const Value* name = Member(definition, "name");
  if (name == nullptr || name->kind_case() != Value::kStringValue) return false;
  const std::string& text = name->string_value();
  return !text.empty() && !utils::MatchString(utils::RExpName(), text);
}

// Deduces the pointer type from the map, so a const map yields pointers to const records. The maps
// compare with std::less<>, which lets find take the string_view without building a string.
template <typename M>
auto FindIn(M& map, std::string_view name) -> Result<decltype(&map.begin()->second)> {
  auto it = map.find(name);
  if (it == map.end()) return Fail(kErrNotFound);
  return &it->second;
}

// `fn` may change the record it is given but must not erase that entry, because the loop still
// needs it to step on.
template <typename M, typename F>
veyra::Status ForEach(M& map, const F& fn) {
  for (auto& [name, record] : map) {
    VEYRA_TRY(fn(name, record));
  }
  return Ok();
}

}  // namespace

veyra::Status Thing::Apply(const event::Event& e) {
  // Version 0 means the event carries none: it is applied without a check and leaves the stored
  // version alone.
  if (e.Version() != 0) {
    // An equal version is refused too, so an event delivered twice takes effect once.
    if (Version >= e.Version()) return Fail(kErrWrongVersion);
    // Stored before the event is handled, so a refusal further down does not undo it. At version
    // 7, a refused event 8 leaves 8, and sending 8 again gives kErrWrongVersion.
    Version = e.Version();
  }
  switch (e.Type()) {
    case ::event::ThingCreatedType:
      // Types already known survive a repeated creation event. ApplyDefinition skips "@type", so
      // this is the one place where Apply sets them.
      if (Type.empty() || Type.front().empty()) Type = ExtractTypes(e.AsStruct());
      ApplyDefinition(*this, e.AsStruct());
      return Ok();
    case ::event::ConfigPropertiesUpdatedType: {
      // A name directs the configuration to that property; without one it is meant for the thing
      // itself.
      if (!e.Name().empty()) {
        auto p = Property(e.Name());
        if (!p) return Fail(p.error());
        // The property may take a new name from this, but its key in Properties stays, and later
        // events must still use the key.
        return (*p)->Apply(e);
      }
      // Comes before ApplyDefinition so that a refused configuration changes none of the other
      // members.
      if (NameRefused(e.AsStruct())) return Fail(kErrMalformedName);
      ApplyDefinition(*this, e.AsStruct());
      return Ok();
    }
    case ::event::PropertyCreatedType: {
      // Built aside, so that a failure leaves Properties untouched. The type needs its wot:: here
      // because plain Property is the look-up method of this class.
      wot::Property p = NewProperty(e.ThingId(), e.Name());
      // The definition may rename the property, so the test for a duplicate has to wait until it
      // is applied. The property's own error is replaced by kErrInvalidMsg.
      if (!p.Apply(e)) return Fail(kErrInvalidMsg);
      if (Properties.contains(p.Name())) return Fail(kErrAlreadyExists);
      // Copied out first because `p` is moved into the map by the same call that takes the key.
      std::string key = p.Name();
      Properties.emplace(std::move(key), std::move(p));
      return Ok();
    }
    case ::event::PropertyDeletedType:
      // Erasing an unknown name does nothing and still counts as success.
      Properties.erase(e.Name());
      return Ok();
    case ::event::PropertyUpdatedType:
    case ::event::PropertyWriteAttemptType:
    case ::event::PropertyWroteType: {
      auto p = Property(e.Name());
      if (!p) return Fail(p.error());
      return (*p)->Apply(e);
    }
    case ::event::ActionScheduledType:
    case ::event::ActionExecutedType:
    case ::event::ActionCanceledType: {
      auto a = Action(e.Name());
      if (!a) return Fail(a.error());
      return (*a)->Apply(e);
    }
    case ::event::ThingEventType: {
      auto ev = Event(e.Name());
      if (!ev) return Fail(ev.error());
      return (*ev)->Apply(e);
    }
    // Event types without a case, ThingDeletedType among them, succeed and change at most the
    // version.
    default:
      return Ok();
  }
}

Result<wot::Property*> Thing::Property(std::string_view name) { return FindIn(Properties, name); }
Result<const wot::Property*> Thing::Property(std::string_view name) const {
  return FindIn(Properties, name);
}
Result<wot::Action*> Thing::Action(std::string_view name) { return FindIn(Actions, name); }
Result<const wot::Action*> Thing::Action(std::string_view name) const {
  return FindIn(Actions, name);
}
Result<wot::Event*> Thing::Event(std::string_view name) { return FindIn(Events, name); }
Result<const wot::Event*> Thing::Event(std::string_view name) const { return FindIn(Events, name); }

// Needs the key exactly as the definition spelled it; null when there is none.
const Value* Thing::Attribute(std::string_view name) const {
  auto it = Attributes.find(name);
  return it == Attributes.end() ? nullptr : &it->second;
}

veyra::Status Thing::ForEachProperty(
    const std::function<veyra::Status(const std::string&, wot::Property&)>& fn) {
  return ForEach(Properties, fn);
}
veyra::Status Thing::ForEachAction(
    const std::function<veyra::Status(const std::string&, wot::Action&)>& fn) {
  return ForEach(Actions, fn);
}
veyra::Status Thing::ForEachEvent(
    const std::function<veyra::Status(const std::string&, wot::Event&)>& fn) {
  return ForEach(Events, fn);
}

bool Thing::OfType(std::string_view type) const {
  return std::find(Type.begin(), Type.end(), type) != Type.end();
}

bool Thing::OfTypes(std::string_view types) const {
  for (const auto& piece : utils::SplitString(types, ',')) {
    if (OfType(piece)) return true;
  }
  return false;
}

std::pair<std::string, std::string> Thing::State() const {
  auto it = Events.find("state");
  // The queue must be tested before back() is called, which is undefined on an empty one.
  if (it == Events.end() || it->second.Queue.empty()) return {};
  const OptionalValue& data = it->second.Queue.back().Data;
  // An event may carry data that is no object, such as a plain number; that gives two empty texts.
  if (!data || data->kind_case() != Value::kStructValue) return {};
  const Struct& s = data->struct_value();
  return {StringMember(s, "status"), StringMember(s, "reason")};
}

// Version 0 lets the first numbered event through whatever its number, and the empty type list
// lets the first creation event set the types.
Thing NewThing(uint64_t id) {
  Thing t;
  t.Id = id;
  return t;
}

std::vector<std::string> ExtractTypes(const Struct& definition) {
  // Keys in byte order, so that of several spellings of "@type" the same one always wins.
  std::vector<const std::string*> keys;
  for (const auto& [key, value] : definition.fields()) {
    if (utils::ToLower(key) == "@type") keys.push_back(&key);
  }
  // "@TYPE" sorts before "@type", since capitals come first in byte order.
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::string* key : keys) {
    const Value& v = definition.fields().at(*key);
    // An empty string is returned as a list with one empty entry, which Apply treats as no type.
    if (v.kind_case() == Value::kStringValue) return {v.string_value()};
    // A list ends the search even if no usable string is in it. A value of any other kind is
    // passed over and the next spelling is tried.
    if (v.kind_case() == Value::kListValue) {
      std::vector<std::string> types;
      for (const auto& element : v.list_value().values()) {
        if (element.kind_case() == Value::kStringValue && !element.string_value().empty()) {
          types.push_back(element.string_value());
        }
      }
      return types;
    }
  }
  return {};
}

}  // namespace veyra::model::wot
