/*
 * Applies bus events to a property. Configuration and creation events change the definition
 * through Redefine, which edits a copy and swaps the pointer, so other holders of the old object
 * notice nothing. Value, write and written events change the property's own value, times and
 * intent in place and leave the definition alone. An outstanding write lives from the attempt
 * until a written report with an equal value.
 */
#include "common/model/wot/property.h"

#include <utility>

#include "common/boot/logger/logger.h"
#include "common/model/wot/definition.h"
#include "common/model/wot/errors.h"
#include "common/utils/clock.h"
#include "common/utils/strings.h"

namespace veyra::model::wot {

namespace {

using google::protobuf::Value;

// Merges: members missing from the event keep what they had. Known names match in any letter case.
void ApplyDefinition(PropertyDefinition& p, const Struct& definition) {
  for (const auto& [key, member] : definition.fields()) {
    const std::string lower = utils::ToLower(key);
    if (lower == "name") {
      // A member that is no string reads as empty text, so {"name": 3} clears the name.
      p.Name = utils::TrimSpace(internal::StringOr(member));
    } else if (lower == "title") {
      p.Title = utils::TrimSpace(internal::StringOr(member));
    } else if (lower == "description") {
      p.Description = internal::StringOr(member);
    } else if (lower == "unit") {
      p.Unit = internal::StringOr(member);
    } else if (lower == "readonly") {
      // A member that is present but no boolean sets the flag to false, even if it was true
      // before.
      p.ReadOnly = member.kind_case() == Value::kBoolValue && member.bool_value();
    } else if (lower == "minimum" || lower == "maximum") {
      OptionalValue& bound = lower == "minimum" ? p.Minimum : p.Maximum;
      // Null is a kind of its own, which Set would store as a bound; it has to be caught here to
      // remove one.
      if (member.kind_case() == Value::kNullValue) {
        bound.reset();
      } else {
        bound.Set(member);
      }
    } else if (lower == "type") {
      // The lookup matches lower-case names only, so "Number" has to become "number" to give
      // kFloat64.
      const std::string name = utils::ToLower(internal::StringOr(member));
      if (auto type = LookupDataType(name); type && member.kind_case() == Value::kStringValue) {
        p.Type = *type;
      } else {
        p.Type = DataType::kNil;
        boot::DefaultLogger().Debug(
            "cannot get datatype",
            {boot::F("provided", name), boot::F("payload", member.ShortDebugString())});
      }
    } else if (lower == "value" || lower == "intent") {
      // Values change only by their own events.
    } else {
      // Takes the key as it was written, not the lowered one: "Color" stays "Color". Objects
      // merge, so {"y": 2} applied to {"x": 1} holds both.
      internal::ApplyAttribute(p.Attributes, key, member);
    }
  }
}

// Only the member written exactly "type" is guarded; other spellings are applied unguarded.
bool TypeChangeRefused(const Property& p, const Struct& definition) {
  auto it = definition.fields().find("type");
  if (it == definition.fields().end()) return false;
  auto type = LookupDataType(utils::ToLower(internal::StringOr(it->second)));
  // Compares types, not spellings: "integer" passes for an int32 property. An unknown name is
  // refused whatever the present type is.
  return !type || *type != p.Type();
}

const std::shared_ptr<const PropertyDefinition>& EmptyDefinition() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* const kEmpty =
      new std::shared_ptr<const PropertyDefinition>(std::make_shared<PropertyDefinition>());
  return *kEmpty;
}

}  // namespace

Property::Property() : definition_(EmptyDefinition()) {}

Property::Property(uint64_t thing_id, std::shared_ptr<const PropertyDefinition> definition)
    : ThingId(thing_id) {
  Define(std::move(definition));
}

Property::Property(uint64_t thing_id, PropertyDefinition definition) : ThingId(thing_id) {
  Define(std::move(definition));
}

void Property::Define(std::shared_ptr<const PropertyDefinition> definition) {
  // The accessors dereference definition_ without a test, so null is replaced by the empty
  // definition here.
  definition_ = definition ? std::move(definition) : EmptyDefinition();
}

void Property::Define(PropertyDefinition definition) {
  definition_ = std::make_shared<const PropertyDefinition>(std::move(definition));
}

void Property::Redefine(const std::function<void(PropertyDefinition&)>& change) {
  PropertyDefinition copy = *definition_;
  change(copy);
  Define(std::move(copy));
}

Status Property::Apply(const event::Event& e) {
  switch (e.Type()) {
    case ::event::ConfigPropertiesUpdatedType:
      // Checked before Redefine, so a refused configuration leaves every member as it was. The
      // creation event below has no such check and may set another type.
      if (TypeChangeRefused(*this, e.AsStruct())) return Fail(kErrTypeChangeNotPermitted);
      Redefine([&](PropertyDefinition& d) { ApplyDefinition(d, e.AsStruct()); });
      return Ok();
    case ::event::PropertyCreatedType:
      Redefine([&](PropertyDefinition& d) { ApplyDefinition(d, e.AsStruct()); });
      return Ok();
    case ::event::PropertyUpdatedType: {
      // Only the delivering event's time orders values; the measured time is carried along.
      const int64_t received = e.HasMetadata() ? e.Metadata().timestamp() : utils::UnixMilli();
      // Strictly older only: with 2000 held, 1000 is dropped and 2000 replaces. A dropped update
      // still returns Ok.
      if (received < LastReceivedTime) return Ok();
      const api::ValueUpdated& update = e.AsValueUpdated();
      if (update.has_value()) {
        Value.Set(update.value());
      } else {
        // Clearing is an update like the others, so both times below advance with it.
        Value.reset();
      }
      LastMeasurementTime = update.timestamp();
      LastReceivedTime = received;
      return Ok();
    }
    case ::event::PropertyWriteAttemptType:
      ValueIntent.Set(e.AsValue());
      return Ok();
    case ::event::PropertyWroteType: {
      const api::ValueUpdated& written = e.AsValueUpdated();
      // The current value is not touched here. After attempts 3 and 5 the intent is 5, so a report
      // of 3 leaves it outstanding.
      if (internal::ValueEquals(written.has_value() ? &written.value() : nullptr,
                                ValueIntent.get())) {
        ValueIntent.reset();
      }
      return Ok();
    }
    default:
      return Ok();
  }
}

// The name must match exactly. The pointer leads into the definition, so it must not be kept
// across a Redefine unless something else holds the old definition.
const google::protobuf::Value* Property::Attribute(std::string_view name) const {
  auto it = Attributes().find(name);
  return it == Attributes().end() ? nullptr : &it->second;
}

std::optional<google::protobuf::Value> Property::Read() const {
  if (!Value) return std::nullopt;
  return *Value;
}

Property NewProperty(uint64_t thing_id, std::string name) {
  PropertyDefinition d;
  d.Name = std::move(name);
  return Property(thing_id, std::move(d));
}

}  // namespace veyra::model::wot
