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

void ApplyDefinition(Property& p, const Struct& definition) {
  for (const auto& [key, member] : definition.fields()) {
    const std::string lower = utils::ToLower(key);
    if (lower == "name") {
      p.Name = utils::TrimSpace(internal::StringOr(member));
    } else if (lower == "title") {
      p.Title = utils::TrimSpace(internal::StringOr(member));
    } else if (lower == "description") {
      p.Description = internal::StringOr(member);
    } else if (lower == "unit") {
      p.Unit = internal::StringOr(member);
    } else if (lower == "readonly") {
      p.ReadOnly = member.kind_case() == Value::kBoolValue && member.bool_value();
    } else if (lower == "minimum" || lower == "maximum") {
      OptionalValue& bound = lower == "minimum" ? p.Minimum : p.Maximum;
      if (member.kind_case() == Value::kNullValue) {
        bound.reset();
      } else {
        bound.Set(member);
      }
    } else if (lower == "type") {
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
      internal::ApplyAttribute(p.Attributes, key, member);
    }
  }
}

// Only the member written exactly "type" is guarded; other spellings are applied unguarded.
bool TypeChangeRefused(const Property& p, const Struct& definition) {
  auto it = definition.fields().find("type");
  if (it == definition.fields().end()) return false;
  auto type = LookupDataType(utils::ToLower(internal::StringOr(it->second)));
  return !type || *type != p.Type;
}

}  // namespace

Status Property::Apply(const event::Event& e) {
  switch (e.Type()) {
    case ::event::ConfigPropertiesUpdatedType:
      if (TypeChangeRefused(*this, e.AsStruct())) return Fail(kErrTypeChangeNotPermitted);
      ApplyDefinition(*this, e.AsStruct());
      return Ok();
    case ::event::PropertyCreatedType:
      ApplyDefinition(*this, e.AsStruct());
      return Ok();
    case ::event::PropertyUpdatedType: {
      // Only the delivering event's time orders values; the measured time is carried along.
      const int64_t received = e.HasMetadata() ? e.Metadata().timestamp() : utils::UnixMilli();
      if (received < LastReceivedTime) return Ok();
      const api::ValueUpdated& update = e.AsValueUpdated();
      if (update.has_value()) {
        Value.Set(update.value());
      } else {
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

const google::protobuf::Value* Property::Attribute(std::string_view name) const {
  auto it = Attributes.find(name);
  return it == Attributes.end() ? nullptr : &it->second;
}

std::optional<google::protobuf::Value> Property::Read() const {
  if (!Value) return std::nullopt;
  return *Value;
}

Property NewProperty(uint64_t thing_id, std::string name) {
  Property p;
  p.ThingId = thing_id;
  p.Name = std::move(name);
  return p;
}

}  // namespace veyra::model::wot
