// Conversion between the program's plain values and google.protobuf.Value, deep copies, and the
// merge of a partial update into a stored value.
//
// ToValue accepts, by kind:
//   - std::nullptr_t, std::nullopt_t, std::monostate: null
//   - google::protobuf::Value, Struct, ListValue: copied into the result (C++ messages own their
//     contents, so the result never aliases the argument)
//   - bool; every integer type but the character types; float, double: bool / number
//   - std::string, std::string_view, const char*: string
//   - maps (any range of pairs with key_type and mapped_type): struct, keys in their text form
//     (texts unchanged, integers in decimal, booleans as true/false, floats in '%g' form)
//   - other ranges and C arrays: list, element by element
//   - std::optional, raw, shared and unique pointers: null when empty, else the value referred
//     to; only one level is followed
//   - std::variant: the alternative it holds
//   - nlohmann::json / ordered_json: by its JSON kind (binary values become null)
//   - records that publish their fields (below): struct, keys in lower case
// Anything else fails to compile.
//
// A record publishes its public fields with a static `kValueFields` tuple of ValueField; the
// key is the published name in lower case ("ThingId" gives "thingid"):
//
//   struct AgentState {
//     int32_t status = 0;
//     std::string reason;
//     static constexpr auto kValueFields = std::tuple{
//         utils::ValueField{"Status", &AgentState::status},
//         utils::ValueField{"Reason", &AgentState::reason}};
//   };
#pragma once

#include <google/protobuf/struct.pb.h>

#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace veyra::utils {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

template <typename Record, typename Member>
struct ValueField {
  const char* name;
  Member Record::*member;
};

namespace value_internal {

template <typename T>
inline constexpr bool kDependentFalse = false;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVariant : std::false_type {};
template <typename... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
concept Reference = IsOptional<T>::value || IsSmartPointer<T>::value || std::is_pointer_v<T>;

template <typename T>
concept CharType = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <typename T>
concept Number = (std::integral<T> && !std::same_as<T, bool> && !CharType<T>) ||
                 std::same_as<T, float> || std::same_as<T, double>;

template <typename T>
concept Text = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, const char*> || std::same_as<T, char*>;

template <typename T>
concept Json = std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>;

template <typename T>
concept Record = requires {
  T::kValueFields;
};

template <typename T>
struct FieldRecordOf;
template <typename R, typename M>
struct FieldRecordOf<ValueField<R, M>> {
  using type = R;
};

// True when every published field belongs to `R` itself, not to a record it derives from.
template <typename R, typename Tuple>
struct OwnFields;
template <typename R, typename... F>
struct OwnFields<R, std::tuple<F...>>
    : std::bool_constant<(std::is_same_v<typename FieldRecordOf<F>::type, R> && ...)> {};

template <typename T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
concept Sequence = (std::ranges::input_range<T> && !MapLike<T>) || std::is_array_v<T>;

// The text form of a table key.
std::string KeyText(std::string_view key);
std::string KeyText(bool key);
std::string KeyText(int64_t key);
std::string KeyText(uint64_t key);
std::string KeyText(double key);

template <typename K>
std::string KeyOf(const K& key) {
  if constexpr (std::same_as<K, bool>) {
    return KeyText(key);
  } else if constexpr (Text<K>) {
    return KeyText(std::string_view(key));
  } else if constexpr (std::floating_point<K>) {
    return KeyText(static_cast<double>(key));
  } else if constexpr (Number<K> && std::is_signed_v<K>) {
    return KeyText(static_cast<int64_t>(key));
  } else if constexpr (Number<K>) {
    return KeyText(static_cast<uint64_t>(key));
  } else {
    static_assert(kDependentFalse<K>, "i don't know what to do with this key type");
  }
}

std::string LowerAscii(std::string_view name);
Value FromJson(const nlohmann::json& j);
Value FromJson(const nlohmann::ordered_json& j);

}  // namespace value_internal

template <typename T>
Value ToValue(const T& v);

namespace value_internal {

template <typename T>
Value Referenced(const T& v) {
  using Target = std::remove_cvref_t<decltype(*v)>;
  static_assert(!Reference<Target>, "i don't know what to do: a reference to a reference");
  if (!v) {
    Value out;
    out.set_null_value(google::protobuf::NULL_VALUE);
    return out;
  }
  return ToValue(*v);
}

}  // namespace value_internal

template <typename T>
Value ToValue(const T& v) {
  namespace vi = value_internal;
  using U = std::remove_cvref_t<T>;
  Value out;
  if constexpr (std::same_as<U, std::nullptr_t> || std::same_as<U, std::nullopt_t> ||
                std::same_as<U, std::monostate>) {
    out.set_null_value(google::protobuf::NULL_VALUE);
  } else if constexpr (std::same_as<U, Value>) {
    out = v;
  } else if constexpr (std::same_as<U, Struct>) {
    *out.mutable_struct_value() = v;
  } else if constexpr (std::same_as<U, ListValue>) {
    *out.mutable_list_value() = v;
  } else if constexpr (std::same_as<U, bool>) {
    out.set_bool_value(v);
  } else if constexpr (vi::Number<U>) {
    out.set_number_value(static_cast<double>(v));
  } else if constexpr (vi::Text<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        out.set_null_value(google::protobuf::NULL_VALUE);
        return out;
      }
    }
    out.set_string_value(std::string(std::string_view(v)));
  } else if constexpr (std::is_array_v<U> && vi::CharType<std::remove_extent_t<U>>) {
    // A string literal: its text up to the terminating zero.
    out.set_string_value(std::string(v, std::char_traits<char>::length(v)));
  } else if constexpr (vi::Json<U>) {
    out = vi::FromJson(v);
  } else if constexpr (vi::Reference<U>) {
    out = vi::Referenced(v);
  } else if constexpr (vi::IsVariant<U>::value) {
    out = std::visit([](const auto& alt) { return ToValue(alt); }, v);
  } else if constexpr (vi::Record<U>) {
    static_assert(vi::OwnFields<U, std::remove_cv_t<decltype(U::kValueFields)>>::value,
                  "a record publishes its own fields only: declare kValueFields in it");
    auto* fields = out.mutable_struct_value()->mutable_fields();
    std::apply(
        [&](const auto&... field) {
          (((*fields)[vi::LowerAscii(field.name)] = ToValue(v.*(field.member))), ...);
        },
        U::kValueFields);
  } else if constexpr (vi::MapLike<U>) {
    auto* fields = out.mutable_struct_value()->mutable_fields();
    for (const auto& [key, value] : v) (*fields)[vi::KeyOf(key)] = ToValue(value);
  } else if constexpr (vi::Sequence<U>) {
    auto* list = out.mutable_list_value();
    for (const auto& element : v) *list->add_values() = ToValue(element);
  } else {
    static_assert(vi::kDependentFalse<U>, "i don't know what to do with this type");
  }
  return out;
}

// A JSON-ready value: null for an absent, kind-less or null value; numbers as doubles; structs
// as objects, lists as arrays.
nlohmann::json FromValue(const Value& v);
nlohmann::json FromValue(const Value* v);

// A structured value without a kind somewhere inside the value being written.
inline const Error kErrValueWithoutKind = Error::New("value without kind cannot be encoded");

// The value in the JSON mapping of its kind: numbers as numbers (not-a-number and the
// infinities as the texts "NaN", "Infinity" and "-Infinity"), structs as objects, lists as
// arrays. A value without a kind, at any depth, has no JSON form: kErrValueWithoutKind.
Result<nlohmann::json> ValueJson(const Value& v);
Result<nlohmann::json> StructJson(const Struct& s);

// The same value as compact JSON text, with numbers written in their shortest '%g' form
// ("3", "0.5", "1e+06", "1e-05") and object members sorted by key. Text because the JSON
// document model cannot hold a number's spelling; callers that embed it in a larger document
// splice the text in. Strings follow the writer's conventions ('<', '>', '&' escaped);
// non-finite numbers, which JSON cannot spell, become null.
std::string FromValueJson(const Value& v);
std::string FromValueJson(const Value* v);
void AppendValueJson(std::string& out, const Value& v);

// A copy that shares nothing with `v`; kind-less (absent) for an absent or kind-less value.
Value CloneValue(const Value& v);
Value CloneValue(const Value* v);

// Merges `update` into `stored`: a non-struct stored value takes the update as it is; a struct
// takes the update's entries key by key, recursively, where a null entry removes the key, and
// loses the nulls it held at that level. A struct is never replaced by another kind, lists are
// never merged, and an absent update leaves the stored value unchanged.
void RecursiveValueUpdate(Value& stored, const Value& update);
void RecursiveValueUpdate(Value& stored, const Value* update);

// One Struct under construction.
class Builder {
 public:
  template <typename T>
  Builder& Set(const std::string& key, const T& value) {
    (*s_.mutable_fields())[key] = ToValue(value);
    return *this;
  }
  const Struct& s() const { return s_; }
  Struct& s() { return s_; }
  // The struct as a Value.
  Value Build() const;

 private:
  Struct s_;
};

}  // namespace veyra::utils
