/*
 * Decides, from the command's type, whether a command may go on: Validate picks one check, and
 * that check returns Ok or the first refusal it meets. Things and properties are judged as the
 * JSON of the request's thing, so the change must already be applied to that thing before Validate
 * runs. Writes and action inputs are judged from the payload instead. Rules on names, senders and
 * read-only marks run ahead of the JSON schemas, and a schema that the technology does not have is
 * skipped. No state is kept between calls.
 */
#include "module/commander/internal/validation.h"

#include <cmath>
#include <string>

#include "common/utils/patterns.h"
#include "common/utils/value.h"
#include "module/commander/internal/event_factory.h"
#include "module/commander/internal/json_maps.h"

namespace veyra::module::commander::internal {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// This sender is exempt from the technology's read-only marks, but not from a property's own
// ReadOnly flag when it writes a value.
const std::string kGateway = "gateway";
// This sender may write a read-only property, though only on a thing of the virtual type.
const std::string kWorkflow = "workflow";

// The largest magnitude a written number may have, by data type; it holds for both signs.
double MaxMemValue(wot::DataType type) {
  switch (type) {
    case wot::DataType::kInt8:
      return 127;
    case wot::DataType::kInt16:
      return 32767;
    case wot::DataType::kInt32:
      return 2147483647;
    case wot::DataType::kInt64:
      // A double has 53 significant bits and cannot hold 2^63 - 1, so the bound is the power of
      // two next to it; kUInt64 does the same with 2^64.
      return 9223372036854775808.0;
    case wot::DataType::kUInt8:
      return 255;
    case wot::DataType::kUInt16:
      return 65535;
    case wot::DataType::kUInt32:
      return 4294967295.0;
    case wot::DataType::kUInt64:
      return 18446744073709551616.0;
    case wot::DataType::kFloat32:
      return 3.4028234663852886e38;
    default:
      // Of the types CheckWrittenValue passes in, only kFloat64 ends here. This is the largest
      // finite double, so just an infinity exceeds it.
      return 1.7976931348623157e308;
  }
}

Status SchemaCheck(const jsonschema::Schema& schema, const nlohmann::json& document) {
  auto failures = schema.Validate(document);
  if (failures.empty()) return Ok();
  return Fail(Error::WithText(kErrSchema, jsonschema::FormatFailures(failures)));
}

// A payload that is no struct reads as one without fields, so loops over it do nothing. The static
// object keeps the returned reference valid after the call.
const Struct& PayloadStruct(const CommandRequest& request) {
  static const Struct kEmpty;
  const Struct* s = request.Payload.AsStruct();
  return s ? *s : kEmpty;
}

const Value& PayloadValue(const CommandRequest& request) {
  static const Value kNone;
  const Value* v = request.Payload.AsValue();
  return v ? *v : kNone;
}

Status ValidateThing(const CommandRequest& request) {
  const Technology& tech = *request.Technology;
  nlohmann::json document = ThingCreateJSONMap(request.Thing);
  const Struct& payload = PayloadStruct(request);
  // Presence alone counts: an empty "actions" object is refused too. Protobuf maps have no fixed
  // order, so a payload with both "href" and "events" may get either error.
  for (const auto& [key, v] : payload.fields()) {
    if (key == "href") return Fail(kErrHrefNotSettable);
    if (key == "properties" || key == "actions" || key == "events") {
      return Fail(kErrMembersNotSettable);
    }
  }
  // Attributes are compared with the technology's marks one top-level key at a time;
  // CheckReadOnlyFlag follows nested members from there.
  if (SenderOf(request.Command) != kGateway) {
    for (const auto& [key, v] : payload.fields()) {
      auto tree = tech.AttributeReadOnly.find(key);
      if (tree != tech.AttributeReadOnly.end() && CheckReadOnlyFlag(tree->second, v)) {
        return Fail(kErrReadOnly);
      }
    }
  }
  if (!tech.ThingSchema) return Ok();
  return SchemaCheck(*tech.ThingSchema, document);
}

Status ValidateProperty(const CommandRequest& request) {
  const Technology& tech = *request.Technology;
  const std::string& name = request.Command.id().name();
  auto property = request.Thing.Property(name);
  if (!property) return Fail(property.error());
  // The property was looked up by the name in the command's id. If it now carries another one, the
  // payload has renamed it.
  if ((*property)->Name() != name) return Fail(kErrNameChange);
  // The mark covers the whole property, so the change is refused whatever members the payload
  // holds.
  if (tech.PropertyReadOnly.contains(name) && SenderOf(request.Command) != kGateway) {
    return Fail(kErrReadOnly);
  }
  if (!tech.PropSchema) return Ok();
  return SchemaCheck(*tech.PropSchema, PropertyCreateJsonMap(**property));
}

Status ValidatePropertyCreation(const CommandRequest& request) {
  const Technology& tech = *request.Technology;
  if (!tech.AdditionalProperties) return Fail(kErrNoAdditionalProperties);
  std::string name = request.Command.id().name();
  // The id's name wins; the payload's "name" is read only when the id has none. A name that is not
  // text counts as missing.
  if (name.empty()) {
    const Struct& payload = PayloadStruct(request);
    auto it = payload.fields().find("name");
    if (it != payload.fields().end() && it->second.kind_case() == Value::kStringValue) {
      name = it->second.string_value();
    }
  }
  if (name.empty()) return Fail(kErrPropertyNameMissing);
  if (utils::MatchString(utils::RExpInPropNameNotAllowed(), name)) {
    return Fail(kErrPropSpecialChars);
  }
  if (!tech.PropSchema) return Ok();
  // When the thing has no such property, the schema gets JSON null and decides the outcome.
  auto property = request.Thing.Property(name);
  return SchemaCheck(*tech.PropSchema,
                     property ? PropertyCreateJsonMap(**property) : nlohmann::json(nullptr));
}

// Only the read-only mark is tested; whether the property exists is not asked here.
Status ValidatePropertyDeletion(const CommandRequest& request) {
  if (SenderOf(request.Command) == kGateway) return Ok();
  if (request.Technology->PropertyReadOnly.contains(request.Command.id().name())) {
    return Fail(kErrReadOnly);
  }
  return Ok();
}

Status ValidateWriteRequest(const CommandRequest& request) {
  const Technology& tech = *request.Technology;
  const std::string& name = request.Command.id().name();
  auto property = request.Thing.Property(name);
  if (!property) return Fail(kErrUnknownProperty);
  if ((*property)->ReadOnly() &&
      !(SenderOf(request.Command) == kWorkflow && request.Thing.OfType(kVirtualType))) {
    return Fail(kErrReadOnly);
  }
  const Value& value = PayloadValue(request);
  // A schema for this one property comes on top of the data-type step below: a value must pass
  // both.
  auto schema = tech.PropWrites.find(name);
  if (schema != tech.PropWrites.end()) {
    VEYRA_TRY(SchemaCheck(schema->second, utils::FromValue(value)));
  }
  return CheckWrittenValue(**property, value);
}

Status ValidateActionRequest(const CommandRequest& request) {
  const Technology& tech = *request.Technology;
  const std::string& name = request.Command.id().name();
  // A schema for the action's input settles the matter alone. The thing's own actions are searched
  // only when the technology has none for this name.
  auto schema = tech.ActionInput.find(name);
  if (schema != tech.ActionInput.end()) {
    return SchemaCheck(schema->second, utils::FromValue(PayloadValue(request)));
  }
  if (!request.Thing.Action(name)) return Fail(kErrActionMissing);
  return Ok();
}

// The caller must have tested that `v` is set, since it is dereferenced at once. A bound that is
// not a number counts as 0.
double NumberOr0(const wot::OptionalValue& v) {
  return v->kind_case() == Value::kNumberValue ? v->number_value() : 0;
}

}  // namespace

bool CheckReadOnlyFlag(const Value& tree, const Value& value) {
  // A boolean ends the search whatever it holds: its presence is the mark. With the tree
  // {"a":{"b":true}}, the value {"a":{"b":1}} is caught and {"a":{"c":2}} is not.
  if (tree.kind_case() == Value::kBoolValue) return true;
  if (tree.kind_case() != Value::kStructValue) return false;
  if (value.kind_case() != Value::kStructValue) return false;
  const auto& marks = tree.struct_value().fields();
  for (const auto& [key, member] : value.struct_value().fields()) {
    auto it = marks.find(key);
    if (it != marks.end() && CheckReadOnlyFlag(it->second, member)) return true;
  }
  return false;
}

Status CheckWrittenValue(const wot::Property& property, const Value& value) {
  const bool is_number = value.kind_case() == Value::kNumberValue;
  const double n = is_number ? value.number_value() : 0;
  const wot::DataType type = property.Type();
  // The number cases fall through from narrow rules to general ones, and their order picks the
  // error. For kUInt8, -1.5 is below zero, 1.5 is no integer and 300 is over 255. Text skips the
  // first two tests, which need a number, and is refused as a wrong value.
  switch (type) {
    case wot::DataType::kNil:
      return Ok();
    case wot::DataType::kString:
      return value.kind_case() == Value::kStringValue ? Status() : Fail(kErrWrongValue);
    case wot::DataType::kBoolean:
      return value.kind_case() == Value::kBoolValue ? Status() : Fail(kErrWrongValue);
    case wot::DataType::kArray:
      return value.kind_case() == Value::kListValue ? Status() : Fail(kErrWrongValue);
    case wot::DataType::kObject:
      return value.kind_case() == Value::kStructValue ? Status() : Fail(kErrWrongValue);
    case wot::DataType::kUInt8:
    case wot::DataType::kUInt16:
    case wot::DataType::kUInt32:
    case wot::DataType::kUInt64:
      if (is_number && n < 0) return Fail(kErrUnsignedBelowZero);
      [[fallthrough]];
    case wot::DataType::kInt8:
    case wot::DataType::kInt16:
    case wot::DataType::kInt32:
    case wot::DataType::kInt64:
      // NaN differs from its floor and is refused here.
      if (is_number && n != std::floor(n)) return Fail(kErrNotInteger);
      [[fallthrough]];
    case wot::DataType::kFloat32:
    case wot::DataType::kFloat64:
      if (!is_number) return Fail(kErrWrongValue);
      if (std::fabs(n) > MaxMemValue(type)) return Fail(kErrOutOfRange);
      // Both limits are inclusive: with a maximum of 100, 100 passes and 101 fails.
      if (property.Minimum() && n < NumberOr0(property.Minimum())) return Fail(kErrBelowMinimum);
      if (property.Maximum() && n > NumberOr0(property.Maximum())) return Fail(kErrAboveMaximum);
      return Ok();
    default:
      return Fail(kErrWrongValue);
  }
}

Status Validate(const CommandRequest& request) {
  // Without a technology there are no rules to apply. The checks below dereference it untested and
  // rely on this line.
  if (!request.Technology) return Ok();
  switch (request.Command.type()) {
    case ::cmd::CreateThingType:
    case ::cmd::CloneThingType:
      return ValidateThing(request);
    case ::cmd::ChangeConfigPropertiesType:
      // An empty name in the id means that the thing itself is being changed, not one of its
      // properties.
      return request.Command.id().name().empty() ? ValidateThing(request)
                                                 : ValidateProperty(request);
    case ::cmd::CreatePropertyType:
      return ValidatePropertyCreation(request);
    case ::cmd::DeletePropertyType:
      return ValidatePropertyDeletion(request);
    case ::cmd::WritePropertyType:
      return ValidateWriteRequest(request);
    case ::cmd::ScheduleActionType:
      return ValidateActionRequest(request);
    default:
      return Ok();
  }
}

}  // namespace veyra::module::commander::internal
