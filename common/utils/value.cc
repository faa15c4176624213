/*
 * Walks google.protobuf.Value trees by kind to turn them into nlohmann documents or JSON text, to
 * copy them and to merge one into another, and builds them from nlohmann documents. FromValue and
 * AppendValueJson are lenient and write null for a kind-less value, while ValueJson and StructJson
 * call each other and fail on one. The key helpers at the top serve the ToValue and KeyOf
 * templates of the header. No state is kept between calls, apart from the struct a Builder
 * collects.
 */
#include "common/utils/value.h"

#include <cmath>

#include "platform/json/writer.h"

namespace veyra::utils {
namespace value_internal {

// KeyOf wraps text in a string_view before calling. A bare char pointer would pick the bool
// overload, because the built-in pointer conversion beats the string_view constructor.
std::string KeyText(std::string_view key) { return std::string(key); }
std::string KeyText(bool key) { return key ? "true" : "false"; }
std::string KeyText(int64_t key) { return std::to_string(key); }
std::string KeyText(uint64_t key) { return std::to_string(key); }
std::string KeyText(double key) {
  // NaN and the infinities get fixed spellings before the formatter is reached. NaN keys never
  // compare equal, but they share this text, so in a struct the last one replaces the others.
  if (std::isnan(key)) return "NaN";
  if (std::isinf(key)) return key > 0 ? "+Inf" : "-Inf";
  return json::FormatShortestG(key);
}

std::string LowerAscii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Changes the bytes A to Z alone, independent of locale, so multi-byte UTF-8 text passes
    // through intact: 'M' is 12 past 'A' and becomes 'm'. Published names that differ only in case
    // end up as one key, the later field winning.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// One template serves both document types, as they share the value_t enum. An ordered_json loses
// its member order here, because the protobuf map keeps none.
template <typename J>
Value FromJsonImpl(const J& j) {
  Value out;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      out.set_bool_value(j.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      // A double is exact for whole numbers up to 2^53; beyond that it rounds, so 9007199254740993
      // becomes 9007199254740992.
      out.set_number_value(static_cast<double>(j.template get<int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      // Read as unsigned, since values above INT64_MAX would come out negative through int64_t.
      out.set_number_value(static_cast<double>(j.template get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      out.set_number_value(j.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      out.set_string_value(j.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      // Taken before the loop because this call selects the list kind; an empty array would
      // otherwise leave the result kind-less. The object branch depends on the same effect.
      auto* list = out.mutable_list_value();
      for (const auto& element : j) *list->add_values() = FromJsonImpl(element);
      break;
    }
    case nlohmann::json::value_t::object: {
      auto* fields = out.mutable_struct_value()->mutable_fields();
      for (const auto& [key, value] : j.items()) (*fields)[key] = FromJsonImpl(value);
      break;
    }
    default:  // null, binary, discarded
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
  }
  return out;
}

}  // namespace

Value FromJson(const nlohmann::json& j) { return FromJsonImpl(j); }
Value FromJson(const nlohmann::ordered_json& j) { return FromJsonImpl(j); }

}  // namespace value_internal

nlohmann::json FromValue(const Value& v) {
  switch (v.kind_case()) {
    case Value::kStringValue:
      return v.string_value();
    case Value::kNumberValue:
      return v.number_value();
    case Value::kBoolValue:
      return v.bool_value();
    case Value::kListValue: {
      // A default json is null and turns into an array at the first push_back, so an empty list
      // would dump as null without this explicit start. The object branch does the same.
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : v.list_value().values()) out.push_back(FromValue(element));
      return out;
    }
    case Value::kStructValue: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : v.struct_value().fields()) out[key] = FromValue(value);
      return out;
    }
    default:
      return nullptr;
  }
}

nlohmann::json FromValue(const Value* v) { return v ? FromValue(*v) : nlohmann::json(nullptr); }

// The strict counterpart of FromValue: one kind-less value fails the whole tree, and the part
// built so far is dropped as each level passes the error up.
Result<nlohmann::json> ValueJson(const Value& v) {
  switch (v.kind_case()) {
    case Value::kNullValue:
      return nullptr;
    case Value::kNumberValue: {
      double d = v.number_value();
      if (std::isnan(d)) return nlohmann::json("NaN");
      if (std::isinf(d)) return nlohmann::json(d > 0 ? "Infinity" : "-Infinity");
      return nlohmann::json(d);
    }
    case Value::kStringValue:
      return nlohmann::json(v.string_value());
    case Value::kBoolValue:
      return nlohmann::json(v.bool_value());
    case Value::kStructValue:
      return StructJson(v.struct_value());
    case Value::kListValue: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : v.list_value().values()) {
        auto j = ValueJson(element);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::KIND_NOT_SET:
      break;
  }
  return Fail(kErrValueWithoutKind);
}

Result<nlohmann::json> StructJson(const Struct& s) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : s.fields()) {
    auto j = ValueJson(value);
    if (!j) return j;
    out[key] = std::move(*j);
  }
  return out;
}

// Appends to whatever the buffer already holds and never clears it, which lets the recursion write
// a whole tree into one string.
void AppendValueJson(std::string& out, const Value& v) {
  switch (v.kind_case()) {
    case Value::kStringValue:
      json::AppendQuoted(out, v.string_value());
      return;
    case Value::kNumberValue: {
      double d = v.number_value();
      // Tested before formatting, because the formatter's text for a non-finite number would not
      // be JSON.
      out += std::isfinite(d) ? json::FormatShortestG(d) : "null";
      return;
    }
    case Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::kListValue: {
      out += '[';
      bool first = true;
      for (const auto& element : v.list_value().values()) {
        if (!first) out += ',';
        first = false;
        AppendValueJson(out, element);
      }
      out += ']';
      return;
    }
    case Value::kStructValue: {
      // The protobuf map has no order of its own; sort for a stable document.
      std::vector<const std::string*> keys;
      for (const auto& entry : v.struct_value().fields()) keys.push_back(&entry.first);
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ',';
        first = false;
        json::AppendQuoted(out, *key);
        out += ':';
        // The keys are pointers into the map itself, which stays unchanged during the walk, so
        // they remain valid and each lookup succeeds.
        AppendValueJson(out, v.struct_value().fields().at(*key));
      }
      out += '}';
      return;
    }
    default:
      out += "null";
      return;
  }
}

std::string FromValueJson(const Value& v) {
  std::string out;
  AppendValueJson(out, v);
  return out;
}

std::string FromValueJson(const Value* v) { return v ? FromValueJson(*v) : "null"; }

Value CloneValue(const Value& v) {
  Value out;
  switch (v.kind_case()) {
    case Value::kNullValue:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case Value::kNumberValue:
      out.set_number_value(v.number_value());
      break;
    case Value::kStringValue:
      out.set_string_value(v.string_value());
      break;
    case Value::kBoolValue:
      out.set_bool_value(v.bool_value());
      break;
    case Value::kListValue: {
      auto* list = out.mutable_list_value();
      for (const auto& element : v.list_value().values()) *list->add_values() = CloneValue(element);
      break;
    }
    case Value::kStructValue: {
      auto* fields = out.mutable_struct_value()->mutable_fields();
      for (const auto& [key, value] : v.struct_value().fields()) (*fields)[key] = CloneValue(value);
      break;
    }
    // The copy stays kind-less and does not become null, since RecursiveValueUpdate ignores the
    // one and acts on the other.
    default:
      break;
  }
  return out;
}

Value CloneValue(const Value* v) { return v ? CloneValue(*v) : Value(); }

// The loop reads the map of the update while it changes the stored one, so update must not be
// stored itself or a part of it.
void RecursiveValueUpdate(Value& stored, const Value& update) {
  if (stored.kind_case() != Value::kStructValue) {
    // An absent update has nothing to give; the stored value stays.
    if (update.kind_case() != Value::KIND_NOT_SET) stored = update;
    return;
  }
  // A number, a list, a null or an absent update ends here and leaves the stored struct as it was.
  if (update.kind_case() != Value::kStructValue) return;
  auto* fields = stored.mutable_struct_value()->mutable_fields();
  for (const auto& [key, value] : update.struct_value().fields()) {
    // Handled before the lookup: a recursive call would return at once for a null aimed at a
    // stored struct, and {"b":null} could not remove it. Erasing a missing key does nothing.
    if (value.kind_case() == Value::kNullValue) {
      fields->erase(key);
      continue;
    }
    auto it = fields->find(key);
    if (it != fields->end()) {
      // Covers scalars and lists too, since the first branch of the call then replaces the old
      // value.
      RecursiveValueUpdate(it->second, value);
    } else {
      (*fields)[key] = value;
    }
  }
  // Runs after the merge, so a stored null that has just received a value survives: {"a":null}
  // updated with {"a":1} keeps a. Nulls deeper down go only where the merge itself descended.
  for (auto it = fields->begin(); it != fields->end();) {
    if (it->second.kind_case() == Value::kNullValue) {
      // erase returns the next entry; advancing the erased iterator would be invalid.
      it = fields->erase(it);
    } else {
      ++it;
    }
  }
}

void RecursiveValueUpdate(Value& stored, const Value* update) {
  if (update != nullptr) RecursiveValueUpdate(stored, *update);
}

// Copies the collected struct, so the builder can go on being filled and built again. A builder
// without fields gives {} because the struct kind is selected either way.
Value Builder::Build() const {
  Value out;
  *out.mutable_struct_value() = s_;
  return out;
}

}  // namespace veyra::utils
