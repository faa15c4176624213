// One typed value of a thing: its definition, current value and outstanding write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/event/event.h"
#include "common/model/wot/data_type.h"
#include "common/model/wot/optional_value.h"
#include "platform/base/error.h"

namespace veyra::model::wot {

using Attributes = std::map<std::string, Value, std::less<>>;

struct Property {
  uint64_t ThingId = 0;
  // May differ from the key the thing holds it under after a configuration renamed it.
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Unit;
  bool ReadOnly = false;
  DataType Type = DataType::kNil;
  OptionalValue Value;
  // The value the last accepted write asked for until a written report confirms it.
  OptionalValue ValueIntent;
  OptionalValue Minimum;
  OptionalValue Maximum;
  int64_t LastMeasurementTime = 0;  // Unix ms, as measured
  int64_t LastReceivedTime = 0;     // Unix ms, as delivered
  wot::Attributes Attributes;

  // Changes the property by one of its events (definition, value, write, written report);
  // other types change nothing. Refuses only a configuration that changes the data type.
  Status Apply(const event::Event& e);

  // The attribute's value, or null.
  const google::protobuf::Value* Attribute(std::string_view name) const;
  // A copy of the current value; none without one.
  std::optional<google::protobuf::Value> Read() const;
  // Copies are deep: nothing is shared with the source.
  Property Clone() const { return *this; }
};

Property NewProperty(uint64_t thing_id, std::string name);

}  // namespace veyra::model::wot
