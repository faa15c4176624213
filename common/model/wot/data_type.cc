/*
 * Translates between data type numbers and their names through two lazily built tables, the second
 * derived from the first so that they cannot drift apart.
 */
#include "common/model/wot/data_type.h"

namespace veyra::model::wot {

const std::map<DataType, std::string>& DataTypeFromNumber() {
  // Allocated once and never freed, so the views DataTypeName hands out stay valid until the
  // process ends.
  static const auto* const kMap = new std::map<DataType, std::string>{
      {DataType::kNil, "nil"},         {DataType::kInt8, "int8"},
      {DataType::kInt16, "int16"},     {DataType::kInt32, "int32"},
      {DataType::kInt64, "int64"},     {DataType::kUInt8, "uint8"},
      {DataType::kUInt16, "uint16"},   {DataType::kUInt32, "uint32"},
      {DataType::kUInt64, "uint64"},   {DataType::kString, "string"},
      {DataType::kBoolean, "boolean"}, {DataType::kFloat32, "float32"},
      {DataType::kFloat64, "float64"}, {DataType::kArray, "array"},
      {DataType::kObject, "object"},
  };
  return *kMap;
}

const std::map<std::string, DataType, std::less<>>& DataTypeFromString() {
  static const auto* const kMap = [] {
    auto* m = new std::map<std::string, DataType, std::less<>>();
    for (const auto& [number, name] : DataTypeFromNumber()) m->emplace(name, number);
    // The aliases work in one direction: "integer" gives kInt32, whose name is then "int32".
    m->emplace("integer", DataType::kInt32);
    m->emplace("number", DataType::kFloat64);
    return m;
  }();
  return *kMap;
}

std::string_view DataTypeName(DataType type) {
  const auto& m = DataTypeFromNumber();
  auto it = m.find(type);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<DataType> LookupDataType(std::string_view name) {
  const auto& m = DataTypeFromString();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

bool IsValid(DataType type) {
  auto n = static_cast<int32_t>(type);
  // Leaves out nil (0), array (13) and object (14), along with any number outside the list.
  return n >= 1 && n <= 12;
}

}  // namespace veyra::model::wot
