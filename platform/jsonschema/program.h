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
    switch (value.type()) {
      case nlohmann::json::value_t::number_integer:
        return Int(value.template get<int64_t>());
      case nlohmann::json::value_t::number_unsigned:
        return Uint(value.template get<uint64_t>());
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

struct Node;

struct NamedNode {
  std::string name;
  const Node* node = nullptr;
  bool required = false;  // named by "required" too
  // Copies of the `leaf`, `type_mask` and `float_if_integral` of `node` (behind its `$ref`),
  // so that the walk over an object's members decides most of them without visiting `node`.
  bool leaf = false;
  bool float_if_integral = false;
  uint16_t type_mask = 0;
  // `type_mask` of a leaf, else 0: the value types that pass without visiting `node`.
  uint16_t leaf_mask = 0;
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
  // Besides "type", only "properties" and a "required" whose names all have a schema there.
  bool plain_object = false;
  // Whether "type" alone decides the node: no keywords, or "type" and nothing else.
  bool leaf = false;
  // Bit `value_t` set for each JSON value type that "type" accepts (all when there is no
  // "type"); a float accepted only when it has no fraction sets `float_if_integral` instead.
  bool float_if_integral = false;
  uint16_t type_mask = 0xFFFF;
  // `$ref`: every other keyword of the node is ignored.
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
  StringTable property_table;  // index into `properties`
  std::vector<PatternNode> pattern_properties;
  const Node* additional_properties = nullptr;
  std::vector<Dependency> dependencies;
  const Node* property_names = nullptr;

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;

  [[gnu::always_inline]] const NamedNode* FindProperty(std::string_view name) const {
    const int index = property_table.Find(name);
    return index < 0 ? nullptr : &properties[static_cast<size_t>(index)];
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
