/*
 * Holds the value handling behind definitions: reading a text, folding one member into an
 * attribute map and comparing two values in depth. Absent, null and empty values are kept apart
 * throughout, since each means something different in an update.
 */
#include "common/model/wot/definition.h"

#include <cstdint>

#include "common/utils/value.h"

namespace veyra::model::wot::internal {

const std::string& StringOr(const google::protobuf::Value& v) {
  // The result is a reference, so the fallback has to outlive the call.
  static const std::string* const kEmpty = new std::string();
  return v.kind_case() == google::protobuf::Value::kStringValue ? v.string_value() : *kEmpty;
}

void ApplyAttribute(Attributes& attributes, const std::string& key,
                    const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    // No kind means nothing was said about the attribute, while an explicit null asks for its
    // removal; erasing a missing key does nothing.
    case google::protobuf::Value::KIND_NOT_SET:
      return;
    case google::protobuf::Value::kNullValue:
      attributes.erase(key);
      return;
    default:
      break;
  }
  auto it = attributes.find(key);
  if (it != attributes.end()) {
    utils::RecursiveValueUpdate(it->second, v);
  } else {
    attributes.emplace(key, v);
  }
}

bool ValueEquals(const google::protobuf::Value* a, const google::protobuf::Value* b) {
  using google::protobuf::Value;
  // With at least one null pointer, this is true only if both are null.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind_case() != b->kind_case()) return false;
  switch (a->kind_case()) {
    case Value::KIND_NOT_SET:
    case Value::kNullValue:
      return true;
    case Value::kNumberValue:
      // By double comparison NaN differs from itself, so a value containing one is not even equal
      // to itself.
      return a->number_value() == b->number_value();
    case Value::kStringValue:
      return a->string_value() == b->string_value();
    case Value::kBoolValue:
      return a->bool_value() == b->bool_value();
    case Value::kListValue: {
      const auto& x = a->list_value().values();
      const auto& y = b->list_value().values();
      if (x.size() != y.size()) return false;
      for (int i = 0; i < x.size(); ++i) {
        if (!ValueEquals(&x[i], &y[i])) return false;
      }
      return true;
    }
    case Value::kStructValue: {
      const auto& x = a->struct_value().fields();
      const auto& y = b->struct_value().fields();
      // With equal sizes and unique keys, finding each key of x in y is enough; y needs no second
      // pass.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        auto it = y.find(key);
        if (it == y.end() || !ValueEquals(&value, &it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace veyra::model::wot::internal
