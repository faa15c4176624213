// The data types of property values, with their names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::model::wot {

// Any int32 may be held; only the listed numbers have a name.
enum class DataType : int32_t {
  kNil = 0,
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kString = 9,
  kBoolean = 10,
  kFloat32 = 11,
  kFloat64 = 12,
  kArray = 13,
  kObject = 14,
};

// Number to lower-case name, 15 entries.
const std::map<DataType, std::string>& DataTypeFromNumber();
// Lower-case name to number, 17 entries: the names above plus "integer" (int32) and "number"
// (float64).
const std::map<std::string, DataType, std::less<>>& DataTypeFromString();

// The name of `type`; empty for a number without one.
std::string_view DataTypeName(DataType type);
// The type of a lower-case name, if it is one.
std::optional<DataType> LookupDataType(std::string_view name);
// True for the scalar types int8 to float64.
bool IsValid(DataType type);

}  // namespace veyra::model::wot
