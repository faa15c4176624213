// The compiled form of a schema, shared by the compiler and the evaluator.
#pragma once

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
#include "platform/jsonschema/name_index.h"
#include "platform/jsonschema/regex.h"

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

// The number of JSON value types (`value_t`).
inline constexpr size_t kValueTypes = static_cast<size_t>(nlohmann::json::value_t::discarded) + 1;

struct Node;

// A member of "properties" and its schema.
struct Property {
  std::string name;
  const Node* node = nullptr;
};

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
  bool always_false = false;
  // Set when any keyword is present; a node without keywords accepts everything.
  bool any_check = false;
  // Whether "type" alone decides the node: no keywords, or "type" and nothing else.
  bool leaf = false;
  uint8_t types = 0;  // TypeBits of "type"; 0: no "type"
  // Bit `value_t` set for each JSON value type that "type" accepts (all when there is no
  // "type"); a float accepted only when it has no fraction sets `float_if_integral` instead.
  uint16_t type_mask = 0xFFFF;
  bool float_if_integral = false;
  bool has_enum = false;
  bool number_checks = false;
  bool string_checks = false;
  bool array_checks = false;
  bool object_checks = false;
  bool composition = false;
  // `$ref`: every other keyword of the node is ignored. Once compiled, no node refers to a node
  // with a `$ref` but to the node behind it, so the evaluator never reads this.
  const Node* ref = nullptr;

  std::string type_names;

  std::optional<nlohmann::json> const_value;
  std::vector<nlohmann::json> enum_values;
  NameIndex enum_strings;                   // the string values of enum_values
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
  std::vector<Property> properties;
  NameIndex property_index;  // the names of `properties`
  std::vector<PatternNode> pattern_properties;
  const Node* additional_properties = nullptr;
  std::vector<Dependency> dependencies;
  const Node* property_names = nullptr;
  // Whether every member of an object is looked at: "patternProperties", or an
  // "additionalProperties" that checks something.
  bool every_member = false;
  // Otherwise only members that a schema in "properties" may refuse: by value type, bit
  // `NameBit(name)` set for each property whose schema does not accept that type by "type"
  // alone. A member whose bit is clear has no schema or passes its own.
  uint64_t look_up_names[kValueTypes] = {};

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;

  // One of 64 bits for a name, from its length and first byte (the terminating zero of an
  // empty name); the names of a schema's properties mostly get different bits.
  static unsigned NameBit(const std::string& name) {
    return (name.size() * 5 + static_cast<unsigned char>(name[0])) & 63;
  }
  // Without `every_member`: whether the member `name` of type `type` needs a look at its
  // schema.
  bool MayRefuse(const std::string& name, nlohmann::json::value_t type) const {
    return ((look_up_names[static_cast<size_t>(type)] >> NameBit(name)) & 1u) != 0;
  }
  // The schema of the member `name` in "properties", or null.
  const Node* FindProperty(std::string_view name) const {
    const int index = property_index.Find(name);
    return index < 0 ? nullptr : properties[static_cast<size_t>(index)].node;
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
