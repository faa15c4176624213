// One typed value of a thing: its definition, current value and outstanding write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/event/event.h"
#include "common/model/wot/data_type.h"
#include "common/model/wot/optional_value.h"
#include "platform/base/error.h"

namespace veyra::model::wot {

using Attributes = std::map<std::string, Value, std::less<>>;

// What a property is, apart from its value. Every copy of a property holds its definition by a
// shared pointer to a constant, and things loaded together with equal definitions hold the same
// object; a change of definition makes a new object, so one that is shared is never changed.
struct PropertyDefinition {
  // Every member has an initializer, so that a designated initializer may name only some.
  // May differ from the key the thing holds it under after a configuration renamed it.
  std::string Name{};
  std::string Title{};
  std::string Description{};
  std::string Unit{};
  bool ReadOnly = false;
  DataType Type = DataType::kNil;
  OptionalValue Minimum{};
  OptionalValue Maximum{};
  wot::Attributes Attributes{};
};

class Property {
 public:
  // An empty definition.
  Property();
  Property(uint64_t thing_id, std::shared_ptr<const PropertyDefinition> definition);
  Property(uint64_t thing_id, PropertyDefinition definition);

  uint64_t ThingId = 0;
  OptionalValue Value;
  // The value the last accepted write asked for until a written report confirms it.
  OptionalValue ValueIntent;
  int64_t LastMeasurementTime = 0;  // Unix ms, as measured
  int64_t LastReceivedTime = 0;     // Unix ms, as delivered

  const PropertyDefinition& Definition() const { return *definition_; }
  const std::shared_ptr<const PropertyDefinition>& SharedDefinition() const { return definition_; }
  // Holds `definition` from now on (null stands for an empty one).
  void Define(std::shared_ptr<const PropertyDefinition> definition);
  void Define(PropertyDefinition definition);
  // Holds a changed copy of the definition from now on: `change` edits the copy.
  void Redefine(const std::function<void(PropertyDefinition&)>& change);

  const std::string& Name() const { return definition_->Name; }
  const std::string& Title() const { return definition_->Title; }
  const std::string& Description() const { return definition_->Description; }
  const std::string& Unit() const { return definition_->Unit; }
  bool ReadOnly() const { return definition_->ReadOnly; }
  DataType Type() const { return definition_->Type; }
  const OptionalValue& Minimum() const { return definition_->Minimum; }
  const OptionalValue& Maximum() const { return definition_->Maximum; }
  const wot::Attributes& Attributes() const { return definition_->Attributes; }

  // Changes the property by one of its events (definition, value, write, written report);
  // other types change nothing. Refuses only a configuration that changes the data type.
  Status Apply(const event::Event& e);

  // The attribute's value, or null.
  const google::protobuf::Value* Attribute(std::string_view name) const;
  // A copy of the current value; none without one.
  std::optional<google::protobuf::Value> Read() const;
  // The values are copied deeply; the definition, which is never changed in place, is shared.
  Property Clone() const { return *this; }

 private:
  std::shared_ptr<const PropertyDefinition> definition_;
};

Property NewProperty(uint64_t thing_id, std::string name);

}  // namespace veyra::model::wot
