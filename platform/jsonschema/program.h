// The compiled form of a schema, shared by the compiler and the evaluator.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/jsonschema/format.h"
#include "platform/jsonschema/regex.h"
#include "platform/jsonschema/string_table.h"

namespace veyra::jsonschema::internal {

// A JSON number as the document or schema holds it; comparisons between kinds are exact.
struct Number {
  enum class Kind : uint8_t { kInt, kUint, kFloat };
  Kind kind = Kind::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;

  static Number Int(int64_t v) { return {Kind::kInt, v, 0, 0}; }
  static Number Uint(uint64_t v) { return {Kind::kUint, 0, v, 0}; }
  static Number Float(double v) { return {Kind::kFloat, 0, 0, v}; }

  template <typename J>
  static Number Of(const J& value) {
    // get_ptr reads the value without get's conversions, which are calls.
    switch (value.type()) {
      case nlohmann::json::value_t::number_integer:
        return Int(*value.template get_ptr<const typename J::number_integer_t*>());
      case nlohmann::json::value_t::number_unsigned:
        return Uint(*value.template get_ptr<const typename J::number_unsigned_t*>());
      case nlohmann::json::value_t::number_float:
        return Float(*value.template get_ptr<const typename J::number_float_t*>());
      default:
        return Float(value.template get<double>());
    }
  }

  bool IsIntegral() const;
  double AsDouble() const;
  // How the number appears in messages: integers in decimal, other values in the JSON writer's
  // shortest form.
  std::string Format() const;
};

// The sign of a - b: -1, 0 or 1; 2 when they are unordered (a NaN takes part).
int Compare(const Number& a, const Number& b);
// Compare with the common cases answered inline: integers, doubles, and a double against an
// integer that a double holds exactly. (A non-negative integer in JSON text reads as unsigned.)
inline int CompareQuick(const Number& a, const Number& b) {
  using K = Number::Kind;
  constexpr int64_t kExact = int64_t{1} << 53;
  auto sign = [](auto x, auto y) { return (x > y) - (x < y); };
  switch (a.kind) {
    case K::kInt:
      if (b.kind == K::kInt) return sign(a.i, b.i);
      if (b.kind == K::kUint) return a.i < 0 ? -1 : sign(static_cast<uint64_t>(a.i), b.u);
      break;
    case K::kUint:
      if (b.kind == K::kUint) return sign(a.u, b.u);
      if (b.kind == K::kInt) return b.i < 0 ? 1 : sign(a.u, static_cast<uint64_t>(b.i));
      break;
    case K::kFloat:
      if (std::isnan(a.d)) break;
      if (b.kind == K::kFloat && !std::isnan(b.d)) return sign(a.d, b.d);
      if (b.kind == K::kInt && b.i >= -kExact && b.i <= kExact) {
        return sign(a.d, static_cast<double>(b.i));
      }
      if (b.kind == K::kUint && b.u <= static_cast<uint64_t>(kExact)) {
        return sign(a.d, static_cast<double>(b.u));
      }
      break;
  }
  return Compare(a, b);
}
// Whether `value` is an integral multiple of `divisor` (> 0). Integers are checked exactly;
// otherwise the quotient may miss an integer by a relative 1e-12, which absorbs the rounding
// of decimal fractions such as 0.0075 / 0.0001.
bool IsMultipleOf(const Number& value, const Number& divisor);

// Type bits of the "type" keyword.
enum TypeBit : uint8_t {
  kNullBit = 1,
  kBooleanBit = 2,
  kObjectBit = 4,
  kArrayBit = 8,
  kStringBit = 16,
  kNumberBit = 32,
  kIntegerBit = 64,
};

struct Node;

struct NamedNode {
  std::string name;
  const Node* node = nullptr;
  bool required = false;  // named by "required" too
};

// What the slot of a property in `Node::property_table` carries besides its schema: the value
// types that pass without visiting the schema (bits by `value_t`, set only when "type" alone
// decides the schema) and whether "required" names the property too.
inline constexpr uint16_t kLeafTypesMask = 0x3FF;
inline constexpr uint16_t kPropertyRequired = 1u << 15;

// A 6-bit digest of a member name from its length and its first and middle bytes. An empty
// name reads its terminator, which std::string guarantees.
[[gnu::always_inline]] inline unsigned NameDigest(const std::string& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  return static_cast<unsigned>(((p[0] * 0x9E3779B1u) ^ (p[n >> 1] * 0x85EBCA77u) ^
                                (static_cast<uint32_t>(n) * 0xC2B2AE3Du)) >>
                               26);
}

// The bit of a name length in Node::look_up_lengths.
[[gnu::always_inline]] inline unsigned LengthBit(size_t length) {
  return length < 63 ? static_cast<unsigned>(length) : 63u;
}

// The number of JSON value types (`value_t`).
inline constexpr size_t kValueTypes = 10;
static_assert(static_cast<size_t>(nlohmann::json::value_t::discarded) + 1 == kValueTypes);

struct PatternNode {
  std::string pattern;
  std::unique_ptr<Regex> re;
  const Node* node = nullptr;
};

struct Dependency {
  std::string name;
  std::vector<std::string> required;  // array form
  const Node* schema = nullptr;       // schema form
};

struct Node {
  // The gates the evaluator reads for every value come first, on one cache line.
  bool always_false = false;
  // Set when any keyword is present; a node without keywords accepts everything.
  bool any_check = false;
  uint8_t types = 0;  // 0: no "type"
  bool has_enum = false;
  bool number_checks = false;
  bool string_checks = false;
  bool array_checks = false;
  bool object_checks = false;
  bool composition = false;
  bool only_types = false;  // "type" is the only check
  // Besides "type", only "properties", a "required" whose names all have a schema there and an
  // "additionalProperties" that is true or false.
  bool plain_object = false;
  // A plain object whose "additionalProperties" is false: a member without a schema fails.
  bool closed_object = false;
  // Whether "type" alone decides the node: no keywords, or "type" and nothing else.
  bool leaf = false;
  // Bit `value_t` set for each JSON value type that "type" accepts (all when there is no
  // "type"); a float accepted only when it has no fraction sets `float_if_integral` instead.
  bool float_if_integral = false;
  uint16_t type_mask = 0xFFFF;
  // `$ref`: every other keyword of the node is ignored. Once compiled, no node refers to a node
  // with a `$ref` but to the node behind it, so the evaluator never reads this.
  const Node* ref = nullptr;

  std::string type_names;

  std::optional<nlohmann::json> const_value;
  std::vector<nlohmann::json> enum_values;
  StringTable enum_strings;                 // the string values of enum_values
  std::vector<nlohmann::json> enum_others;  // the others

  std::optional<Number> multiple_of, maximum, exclusive_maximum, minimum, exclusive_minimum;

  std::optional<uint64_t> min_length, max_length;
  std::string pattern;
  std::unique_ptr<Regex> pattern_re;
  Format format = Format::kNone;
  std::string format_name;

  std::optional<uint64_t> min_items, max_items;
  bool unique_items = false;
  const Node* items = nullptr;           // one schema for every item
  std::vector<const Node*> items_tuple;  // one schema per position
  bool has_items_tuple = false;
  const Node* additional_items = nullptr;  // after the tuple
  const Node* contains = nullptr;

  std::optional<uint64_t> min_properties, max_properties;
  std::vector<std::string> required;
  // Every required name is also in `properties`: the walk over the members counts them
  // instead of looking each one up.
  bool required_counted = false;
  size_t required_distinct = 0;
  std::vector<NamedNode> properties;
  StringTable property_table;  // the names of `properties`, carrying their schemas
  // By the value type of a member, bit NameDigest set for each property name that a member
  // of that type must be looked up for: required, or with a schema that does not accept the
  // type without being visited. A member whose bit is clear needs nothing, which spares most
  // members of an object the look-up.
  uint64_t look_up_digests[kValueTypes] = {};
  // The same by name length (bit 63 for 63 bytes and more), which answers most members
  // without reading their names.
  uint64_t look_up_lengths[kValueTypes] = {};
  // Bit NameDigest of every property name.
  uint64_t property_digests = 0;
  std::vector<PatternNode> pattern_properties;
  const Node* additional_properties = nullptr;
  std::vector<Dependency> dependencies;
  const Node* property_names = nullptr;

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;

  // The slot of the property `name` in `property_table`, or null.
  [[gnu::always_inline]] const TableSlot* FindProperty(std::string_view name) const {
    return property_table.Find(name);
  }
};

struct Program {
  std::deque<Node> nodes;
  const Node* root = nullptr;
};

// The draft-07 meta-schema, which schemas may reference by its URI.
const nlohmann::json& MetaSchema();
inline constexpr std::string_view kMetaSchemaUri = "http://json-schema.org/draft-07/schema";

}  // namespace veyra::jsonschema::internal
