// Turns a schema document into the node graph the evaluator walks.
//
// Compiling happens in three steps: a walk over every subschema records the base URI in effect
// at each one and every `$id`; the nodes are built from the root (and from every entry of
// "definitions", so that a broken definition fails at start rather than when first used);
// then the `$ref`s are resolved, which may build further nodes, and chains of `$ref`s are
// collapsed so that the evaluator follows at most one.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/pointer.h"
#include "platform/jsonschema/program.h"
#include "platform/jsonschema/regex.h"
#include "platform/jsonschema/schema.h"
#include "platform/jsonschema/uri.h"

namespace veyra::jsonschema {
namespace internal {
namespace {

using nlohmann::json;

using veyra::json::EscapePointerToken;

// The result converts to a failed Result of any type as well as to a failed Status, so each helper
// below can return it directly. `where` is the location shown to the schema's author, such as
// "#/properties/age/minimum".
tl::unexpected<Error> Invalid(const std::string& where, const std::string& reason) {
  return Fail(
      Error::WithText(kErrInvalidSchema, "invalid JSON schema at " + where + ": " + reason));
}

// Walks a JSON pointer (already percent-decoded) from `from`.
const json* FollowPointer(const json& from, std::string_view pointer) {
  const json* at = &from;
  // The empty pointer names the whole document. Any other pointer has to start with '/', so "a/b"
  // yields nullptr rather than being read as "/a/b".
  if (pointer.empty()) return at;
  if (pointer[0] != '/') return nullptr;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos) end = pointer.size();
    std::string token;
    const std::string_view raw = pointer.substr(pos, end - pos);
    // Both escapes are undone in a single pass from left to right, so "~01" becomes "~1" and is
    // not decoded again into "/". A '~' followed by anything else stays as it is.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      const auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An array index is plain decimal without leading zeros: "0" and "12" pass, while "", "-",
      // "+1" and "01" do not. The limit of 18 digits keeps std::stoull from throwing on overflow,
      // because 10^18 is well below 2^64.
      if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0') ||
          !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return nullptr;
      }
      const size_t index = std::stoull(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    // The last token ends at the end of the pointer. For "/a/" the loop runs once more with an
    // empty token, which looks up a member whose name is empty.
    if (end == pointer.size()) return at;
    pos = end + 1;
  }
}

// Tells whether `$schema` names draft-07 or draft-06. One trailing '#' and one scheme prefix are
// dropped before the comparison, so the http and https spellings, with or without the '#', count
// as the same draft.
bool IsSupportedDraft(std::string_view uri) {
  if (!uri.empty() && uri.back() == '#') uri.remove_suffix(1);
  for (std::string_view prefix : {"http://", "https://"}) {
    if (uri.substr(0, prefix.size()) == prefix) {
      uri.remove_prefix(prefix.size());
      break;
    }
  }
  return uri == "json-schema.org/draft-07/schema" || uri == "json-schema.org/draft-06/schema";
}

// Builds the nodes of one Program. The calls have to come in the order AddDocument, Build,
// ResolveRefs, since each uses what the one before recorded. Schemas are identified by the address
// of their JSON value, so the documents must stay alive and unmodified for as long as the compiler
// is in use. Node pointers are kept while further nodes are added, so the program's node list must
// not move its elements when it grows.
class Compiler {
 public:
  explicit Compiler(Program* program) : program_(program) {}

  void AddDocument(const json& document, const std::string& uri) {
    // The root is registered under the URI it was given before the walk looks at its `$id`. A root
    // with an `$id` can therefore be found under both URIs, and for the main document
    // "#/definitions/x" works through the empty URI when the base is empty.
    resources_.emplace(uri, Resource{&document, uri});
    Walk(document, uri);
  }

  Result<const Node*> Build(const json& schema, const std::string& where) {
    // The fallback "" applies when the schema was not visited by Walk, for example when a pointer
    // leads to a place that is not under a known keyword.
    return CompileNode(schema, BaseOf(schema, ""), where);
  }

  // Works off the `$ref`s that CompileNode put aside, then shortens chains. If A refers to B and B
  // to C, both end up pointing at C. Afterwards no `ref` leads to a node that has a `ref` itself,
  // which Link relies on when it makes a single hop.
  Status ResolveRefs() {
    // Resolving may build nodes with further refs; the list grows while it is worked off.
    for (size_t i = 0; i < pending_.size(); ++i) {
      // This is a copy and not a reference, because CompileNode below may append to `pending_` and
      // so reallocate the vector.
      const PendingRef ref = pending_[i];
      auto target = Resolve(ref.uri);
      if (!target) return Invalid(ref.where, "cannot resolve $ref \"" + ref.uri + "\"");
      // A target that was compiled before comes straight from the cache. This is what lets a
      // schema refer to itself or to one of its ancestors: the loop ends once no new subschema
      // turns up.
      auto node = CompileNode(*target->node, target->base, ref.uri);
      if (!node) return Fail(node.error());
      ref.node->ref = *node;
    }
    for (auto& node : program_->nodes) {
      if (node.ref == nullptr) continue;
      const Node* target = node.ref;
      size_t steps = 0;
      while (target->ref != nullptr) {
        target = target->ref;
        // A chain without a cycle visits each node at most once, so more steps than there are
        // nodes prove a cycle. The schema {"$ref": "#"} is the smallest case: its single node
        // refers to itself and the second step fails.
        if (++steps > program_->nodes.size()) {
          return Fail(Error::WithText(kErrInvalidSchema,
                                      "invalid JSON schema: $refs that only refer to each other"));
        }
      }
      node.ref = target;
    }
    return Ok();
  }

 private:
  struct Resource {
    const json* node;
    std::string base;
  };
  struct PendingRef {
    Node* node;
    std::string uri;
    std::string where;
  };

  // Returns the base that Walk recorded for this very JSON value. Boolean schemas are not
  // recorded, nor are values outside the keywords Walk knows; they take the base of the place they
  // were reached from.
  std::string BaseOf(const json& schema, const std::string& fallback) const {
    const auto it = bases_.find(&schema);
    return it == bases_.end() ? fallback : it->second;
  }

  // Records the base URI of every subschema and the resources named by `$id`.
  void Walk(const json& schema, const std::string& base) {
    // Returning here for anything but an object also lets the loops below pass in values that are
    // not schemas, such as the name lists in "dependencies" or boolean schemas.
    if (!schema.is_object()) return;
    std::string own_base = base;
    const auto id = schema.find("$id");
    // An `$id` next to a `$ref` is ignored, in line with CompileNode, which ignores all siblings
    // of a `$ref`.
    if (id != schema.end() && id->is_string() && !schema.contains("$ref")) {
      const std::string resolved = ResolveUri(base, id->get_ref<const std::string&>());
      std::string_view without, fragment;
      SplitFragment(resolved, &without, &fragment);
      // A plain-name `$id` such as "#item" keeps the base of the enclosing schema, and only its
      // full form with the fragment becomes a key in `resources_`. The two views point into
      // `resolved`, so the base is copied out of them.
      if (!without.empty() || base.empty()) own_base = std::string(without);
      if (fragment.empty()) {
        resources_[own_base] = Resource{&schema, own_base};
      } else {
        // A plain-name fragment is a location-independent identifier.
        resources_[resolved] = Resource{&schema, own_base};
      }
    }
    bases_.emplace(&schema, own_base);
    // Only keywords that hold schemas are followed, so an "$id" inside "const" or "enum" is mere
    // data. A new keyword with subschemas has to be added here as well as in Fill; otherwise an
    // `$id` below it would neither set a base nor be found by a `$ref`.
    for (const char* key : {"additionalItems", "additionalProperties", "contains", "propertyNames",
                            "if", "then", "else", "not", "items"}) {
      if (const auto it = schema.find(key); it != schema.end()) {
        if (it->is_array()) {
          for (const auto& sub : *it) Walk(sub, own_base);
        } else {
          Walk(*it, own_base);
        }
      }
    }
    for (const char* key : {"allOf", "anyOf", "oneOf"}) {
      if (const auto it = schema.find(key); it != schema.end() && it->is_array()) {
        for (const auto& sub : *it) Walk(sub, own_base);
      }
    }
    for (const char* key : {"properties", "patternProperties", "definitions", "dependencies"}) {
      if (const auto it = schema.find(key); it != schema.end() && it->is_object()) {
        for (const auto& [name, sub] : it->items()) Walk(sub, own_base);
      }
    }
  }

  // Finds the schema behind an absolute or local URI. A fragment that does not start with '/' is a
  // plain name and is looked up with the whole URI as the key. Otherwise the part before '#'
  // selects the resource and the fragment is a JSON pointer inside it, where an empty one means
  // the resource itself.
  Result<Resource> Resolve(const std::string& uri) {
    std::string_view without, fragment;
    SplitFragment(uri, &without, &fragment);
    if (!fragment.empty() && fragment[0] != '/') {
      const auto it = resources_.find(uri);
      if (it == resources_.end()) return Fail("not found");
      return it->second;
    }
    auto it = resources_.find(std::string(without));
    // The draft-07 meta-schema is added only when a `$ref` first asks for it, and at most once.
    // The lookup comes before this, so a document that declares the same URI as its own `$id`
    // takes precedence. The lookup is repeated afterwards because `it` still says "not found".
    if (it == resources_.end() && !meta_loaded_ &&
        (without == kMetaSchemaUri || without == "https://json-schema.org/draft-07/schema")) {
      meta_loaded_ = true;
      AddDocument(MetaSchema(), std::string(kMetaSchemaUri));
      resources_.emplace("https://json-schema.org/draft-07/schema",
                         Resource{&MetaSchema(), std::string(kMetaSchemaUri)});
      it = resources_.find(std::string(without));
    }
    if (it == resources_.end()) return Fail("not found");
    std::string pointer;
    // Percent escapes are undone first and the pointer's '~' escapes after that, in FollowPointer.
    // "%2F" therefore separates tokens, while a slash inside a member name has to be written "~1".
    if (!PercentDecode(fragment, &pointer)) return Fail("bad escape");
    const json* target = FollowPointer(*it->second.node, pointer);
    if (target == nullptr) return Fail("not found");
    // The target may lie below a nested `$id`, so its own recorded base is preferred to that of
    // the resource. Relative `$ref`s inside the target resolve against this base.
    return Resource{target, BaseOf(*target, it->second.base)};
  }

  // Compiles a subschema and extends the location by one escaped token: the property "a/b" is
  // reported as ".../properties/a~1b". An `$id` in the subschema takes effect here through BaseOf.
  Result<const Node*> Child(const json& schema, const std::string& base, const std::string& where,
                            std::string_view key) {
    return CompileNode(schema, BaseOf(schema, base), where + "/" + EscapePointerToken(key));
  }

  // Compiles the elements in order and stops at the first failure. Locations carry the index, as
  // in "#/allOf/0". Only "items" allows an empty array; the composition keywords need at least one
  // branch.
  Result<std::vector<const Node*>> SchemaArray(const json& value, const std::string& base,
                                               const std::string& where, std::string_view key,
                                               bool allow_empty) {
    const std::string at = where + "/" + std::string(key);
    if (!value.is_array() || (!allow_empty && value.empty())) {
      return Invalid(at, "must be a non-empty array of schemas");
    }
    std::vector<const Node*> nodes;
    for (size_t i = 0; i < value.size(); ++i) {
      auto node = Child(value[i], base, at, std::to_string(i));
      if (!node) return Fail(node.error());
      nodes.push_back(*node);
    }
    return nodes;
  }

  static Result<Number> NumberValue(const json& value, const std::string& where) {
    if (!value.is_number()) return Invalid(where, "must be a number");
    return Number::Of(value);
  }

  // Reads a limit such as "minLength". A whole number written as a float is accepted, so 3.0 gives
  // 3, while 2.5 and -1 are refused.
  static Result<uint64_t> Count(const json& value, const std::string& where) {
    if (!value.is_number()) return Invalid(where, "must be a non-negative integer");
    const Number n = Number::Of(value);
    if (!n.IsIntegral() || Compare(n, Number::Int(0)) < 0) {
      return Invalid(where, "must be a non-negative integer");
    }
    if (n.kind == Number::Kind::kFloat) {
      // The constant is 2^64, the first double that uint64_t cannot hold. Casting such a value
      // would be undefined behaviour, so the limit is clamped to the largest count.
      if (n.d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      return static_cast<uint64_t>(n.d);
    }
    return n.kind == Number::Kind::kInt ? static_cast<uint64_t>(n.i) : n.u;
  }

  static Result<std::vector<std::string>> StringArray(const json& value, const std::string& where) {
    if (!value.is_array()) return Invalid(where, "must be an array of strings");
    std::vector<std::string> out;
    for (const auto& item : value) {
      if (!item.is_string()) return Invalid(where, "must be an array of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // Accepts one type name or a non-empty list and collects the bits in `types`. The names are also
  // joined for messages: ["string", "null"] gives "string/null". The storage types of the JSON
  // library are derived later, in SetTypeMask.
  static Status SetTypes(Node* node, const json& value, const std::string& where) {
    struct Name {
      std::string_view name;
      uint8_t bit;
    };
    static constexpr Name kNames[] = {
        {"null", kNullBit},       {"boolean", kBooleanBit}, {"object", kObjectBit},
        {"array", kArrayBit},     {"string", kStringBit},   {"number", kNumberBit},
        {"integer", kIntegerBit},
    };
    std::vector<std::string> names;
    if (value.is_string()) {
      names.push_back(value.get<std::string>());
    } else if (value.is_array() && !value.empty()) {
      for (const auto& item : value) {
        if (!item.is_string()) return Invalid(where, "must be a type name or a list of them");
        names.push_back(item.get<std::string>());
      }
    } else {
      return Invalid(where, "must be a type name or a list of them");
    }
    for (const auto& name : names) {
      const auto it = std::find_if(std::begin(kNames), std::end(kNames),
                                   [&](const Name& n) { return n.name == name; });
      if (it == std::end(kNames)) return Invalid(where, "unknown type \"" + name + "\"");
      node->types |= it->bit;
      if (!node->type_names.empty()) node->type_names += '/';
      node->type_names += name;
    }
    return Ok();
  }

  // Compiles the expression while the schema is being read, so that syntax RE2 does not support,
  // such as a lookahead, makes the schema fail instead of a later validation.
  Result<std::unique_ptr<Regex>> Pattern(const json& value, const std::string& where) {
    if (!value.is_string()) return Invalid(where, "must be a string");
    std::string error;
    auto re = Regex::Compile(value.get_ref<const std::string&>(), &error);
    if (!re) {
      return Invalid(
          where, "pattern \"" + value.get<std::string>() + "\" is not supported by RE2: " + error);
    }
    return re;
  }

  Result<const Node*> CompileNode(const json& schema, const std::string& base,
                                  const std::string& where) {
    // One JSON value gets one node, whether it is reached by nesting, by "definitions" or by
    // several `$ref`s. The entry is made before the node is filled, so a failure leaves an
    // incomplete node behind; callers therefore pass each error up and give up the whole program.
    if (const auto it = compiled_.find(&schema); it != compiled_.end()) return it->second;
    Node* node = &program_->nodes.emplace_back();
    compiled_.emplace(&schema, node);
    if (schema.is_boolean()) {
      node->always_false = !schema.get<bool>();
      node->leaf = !node->always_false;
      return node;
    }
    if (!schema.is_object()) return Invalid(where, "a schema must be an object or a boolean");
    // A `$ref` replaces the schema it stands in: its siblings are not compiled here, though a
    // pointer can still lead into them. The target is only noted, since compiling it at once could
    // recurse without end in a schema that refers to itself.
    if (const auto ref = schema.find("$ref"); ref != schema.end()) {
      if (!ref->is_string()) return Invalid(where + "/$ref", "must be a string");
      pending_.push_back(
          PendingRef{node, ResolveUri(base, ref->get_ref<const std::string&>()), where + "/$ref"});
      node->any_check = true;
      return node;
    }
    Status status = Fill(node, schema, base, where);
    if (!status) return Fail(status.error());
    // True when at most "type" restricts the value. Such a node is a leaf: the type alone settles
    // the verdict, which MarkMemberLookUps uses. Keywords that Fill does not know, such as
    // "title", leave it a leaf.
    const bool only_type = !node->const_value && !node->has_enum && !node->number_checks &&
                           !node->string_checks && !node->array_checks && !node->object_checks &&
                           !node->composition;
    node->any_check = node->types != 0 || !only_type;
    node->leaf = only_type;
    SetTypeMask(node);
    return node;
  }

  // The assignments below read one keyword each; `at(key)` is the keyword's location.
  Status Fill(Node* node, const json& schema, const std::string& base, const std::string& where) {
    auto at = [&](std::string_view key) { return where + "/" + std::string(key); };
    auto child = [&](std::string_view key) -> Result<const Node*> {
      return Child(schema.at(std::string(key)), base, where, key);
    };

    // nlohmann::json iterates its members sorted by name, not in the order of the text.
    // "additionalItems" comes before "items" and "else" before "if", so rules that link two
    // keywords have to wait until after the loop. Unknown keywords match no branch and are
    // ignored.
    for (const auto& [key, value] : schema.items()) {
      if (key == "type") {
        VEYRA_TRY(SetTypes(node, value, at(key)));
      } else if (key == "const") {
        node->const_value = value;
      } else if (key == "enum") {
        if (!value.is_array()) return Invalid(at(key), "must be an array");
        node->has_enum = true;
        node->enum_values.assign(value.begin(), value.end());
      } else if (key == "multipleOf") {
        VEYRA_TRY_ASSIGN(n, NumberValue(value, at(key)));
        // Only the result 1, meaning greater, is accepted, so zero and negative divisors are
        // refused before the evaluator could divide by them.
        if (Compare(n, Number::Int(0)) != 1) return Invalid(at(key), "must be greater than 0");
        node->multiple_of = n;
        node->number_checks = true;
      } else if (key == "maximum" || key == "exclusiveMaximum" || key == "minimum" ||
                 key == "exclusiveMinimum") {
        // The exclusive bounds are numbers of their own, as in draft-06 and later. The boolean
        // form of draft-04 fails in NumberValue.
        VEYRA_TRY_ASSIGN(n, NumberValue(value, at(key)));
        (key == "maximum"            ? node->maximum
         : key == "exclusiveMaximum" ? node->exclusive_maximum
         : key == "minimum"          ? node->minimum
                                     : node->exclusive_minimum) = n;
        node->number_checks = true;
      } else if (key == "minLength" || key == "maxLength") {
        VEYRA_TRY_ASSIGN(n, Count(value, at(key)));
        (key == "minLength" ? node->min_length : node->max_length) = n;
        node->string_checks = true;
      } else if (key == "pattern") {
        VEYRA_TRY_ASSIGN(re, Pattern(value, at(key)));
        node->pattern = value.get<std::string>();
        node->pattern_re = std::move(re);
        node->string_checks = true;
      } else if (key == "format") {
        if (!value.is_string()) return Invalid(at(key), "must be a string");
        node->format_name = value.get<std::string>();
        node->format = FormatByName(node->format_name);
        // An unknown format keeps its name but adds no check, so a node with only such a format
        // remains a leaf.
        node->string_checks = node->string_checks || node->format != Format::kNone;
      } else if (key == "minItems" || key == "maxItems") {
        VEYRA_TRY_ASSIGN(n, Count(value, at(key)));
        (key == "minItems" ? node->min_items : node->max_items) = n;
        node->array_checks = true;
      } else if (key == "uniqueItems") {
        if (!value.is_boolean()) return Invalid(at(key), "must be a boolean");
        node->unique_items = value.get<bool>();
        node->array_checks = node->array_checks || node->unique_items;
      } else if (key == "items") {
        if (value.is_array()) {
          VEYRA_TRY_ASSIGN(nodes, SchemaArray(value, base, where, key, true));
          node->items_tuple = std::move(nodes);
          // The flag is needed besides the vector because "items": [] is a valid tuple of length
          // zero, after which "additionalItems" applies to every element.
          node->has_items_tuple = true;
        } else {
          VEYRA_TRY_ASSIGN(n, child(key));
          node->items = n;
        }
        node->array_checks = true;
      } else if (key == "additionalItems") {
        VEYRA_TRY_ASSIGN(n, child(key));
        // This does not set `array_checks`: the keyword has an effect only next to a tuple, and
        // "items" sets the flag in that case.
        node->additional_items = n;
      } else if (key == "contains") {
        VEYRA_TRY_ASSIGN(n, child(key));
        node->contains = n;
        node->array_checks = true;
      } else if (key == "minProperties" || key == "maxProperties") {
        VEYRA_TRY_ASSIGN(n, Count(value, at(key)));
        (key == "minProperties" ? node->min_properties : node->max_properties) = n;
        node->object_checks = true;
      } else if (key == "required") {
        VEYRA_TRY_ASSIGN(names, StringArray(value, at(key)));
        node->required = std::move(names);
        node->object_checks = node->object_checks || !node->required.empty();
      } else if (key == "properties") {
        if (!value.is_object()) return Invalid(at(key), "must be an object of schemas");
        for (const auto& [name, sub] : value.items()) {
          VEYRA_TRY_ASSIGN(n, Child(sub, base, at(key), name));
          node->properties.push_back(Property{name, n});
        }
        node->object_checks = true;
      } else if (key == "patternProperties") {
        if (!value.is_object()) return Invalid(at(key), "must be an object of schemas");
        for (const auto& [pattern, sub] : value.items()) {
          // The key is wrapped in a JSON value so that Pattern can serve both this keyword and
          // "pattern".
          VEYRA_TRY_ASSIGN(re, Pattern(json(pattern), at(key)));
          VEYRA_TRY_ASSIGN(n, Child(sub, base, at(key), pattern));
          node->pattern_properties.push_back(PatternNode{pattern, std::move(re), n});
        }
        node->object_checks = true;
      } else if (key == "additionalProperties") {
        VEYRA_TRY_ASSIGN(n, child(key));
        node->additional_properties = n;
        node->object_checks = true;
      } else if (key == "dependencies") {
        if (!value.is_object()) return Invalid(at(key), "must be an object");
        for (const auto& [name, sub] : value.items()) {
          // A dependency holds either a list of required names or a schema. With a list, `schema`
          // stays null, which Link has to allow for.
          Dependency dependency{name, {}, nullptr};
          if (sub.is_array()) {
            VEYRA_TRY_ASSIGN(names, StringArray(sub, at(key) + "/" + EscapePointerToken(name)));
            dependency.required = std::move(names);
          } else {
            VEYRA_TRY_ASSIGN(n, Child(sub, base, at(key), name));
            dependency.schema = n;
          }
          node->dependencies.push_back(std::move(dependency));
        }
        node->object_checks = true;
      } else if (key == "propertyNames") {
        VEYRA_TRY_ASSIGN(n, child(key));
        node->property_names = n;
        node->object_checks = true;
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        VEYRA_TRY_ASSIGN(nodes, SchemaArray(value, base, where, key, false));
        (key == "allOf"   ? node->all_of
         : key == "anyOf" ? node->any_of
                          : node->one_of) = std::move(nodes);
        node->composition = true;
      } else if (key == "not" || key == "if" || key == "then" || key == "else") {
        VEYRA_TRY_ASSIGN(n, child(key));
        (key == "not"    ? node->not_schema
         : key == "if"   ? node->if_schema
         : key == "then" ? node->then_schema
                         : node->else_schema) = n;
        node->composition = true;
      } else if (key == "definitions") {
        if (!value.is_object()) return Invalid(at(key), "must be an object of schemas");
        for (const auto& [name, sub] : value.items()) {
          // The node is not attached to its parent. It is compiled so that errors in it surface,
          // and it stays in `compiled_`, where a later `$ref` finds it.
          VEYRA_TRY_ASSIGN(n, Child(sub, base, at(key), name));
          (void)n;
        }
      }
    }
    // Runs after the loop because it needs the complete "properties" and "enum" lists.
    Index(node);
    // Without a tuple "additionalItems" has no meaning, and without "if" neither "then" nor "else"
    // has. Clearing the pointers spares the evaluator from testing for these combinations.
    if (!node->has_items_tuple) node->additional_items = nullptr;
    if (node->if_schema == nullptr) node->then_schema = node->else_schema = nullptr;
    return Ok();
  }

  // Translates the schema's type names into a mask with one bit per storage type of the JSON
  // library. Integers are stored as signed or unsigned, so "integer" and "number" both set two
  // bits, and "number" adds the float bit. Without a "type" the mask keeps its initial value.
  static void SetTypeMask(Node* node) {
    if (node->types == 0) return;
    using value_t = json::value_t;
    auto bit = [](value_t t) { return static_cast<uint16_t>(1u << static_cast<unsigned>(t)); };
    uint16_t mask = 0;
    if ((node->types & kNullBit) != 0) mask |= bit(value_t::null);
    if ((node->types & kBooleanBit) != 0) mask |= bit(value_t::boolean);
    if ((node->types & kObjectBit) != 0) mask |= bit(value_t::object);
    if ((node->types & kArrayBit) != 0) mask |= bit(value_t::array);
    if ((node->types & kStringBit) != 0) mask |= bit(value_t::string);
    if ((node->types & (kIntegerBit | kNumberBit)) != 0) {
      mask |= bit(value_t::number_integer) | bit(value_t::number_unsigned);
    }
    if ((node->types & kNumberBit) != 0) {
      mask |= bit(value_t::number_float);
    } else if ((node->types & kIntegerBit) != 0) {
      // With "integer" but not "number", the float bit stays clear and this flag marks the
      // exception: 3.0 counts as an integer and 3.5 does not, which only the value can tell.
      node->float_if_integral = true;
    }
    node->type_mask = mask;
  }

  // Indexes "properties" and the string values of "enum" by name.
  static void Index(Node* node) {
    // The names are taken in the order of `properties`, so a position in the index corresponds to
    // the same position in that vector.
    std::vector<std::string> names;
    for (const auto& property : node->properties) names.push_back(property.name);
    node->property_index = NameIndex(std::move(names));
    std::vector<std::string> strings;
    for (const auto& value : node->enum_values) {
      if (!value.is_string()) {
        // Strings go to the index once each, other values to a separate list. The enum ["a", 1,
        // "a", null] gives the index "a" and the list 1, null.
        node->enum_others.push_back(value);
      } else if (std::find(strings.begin(), strings.end(), value.get<std::string>()) ==
                 strings.end()) {
        strings.push_back(value.get<std::string>());
      }
    }
    node->enum_strings = NameIndex(std::move(strings));
  }

  Program* program_;
  // The base URI in effect at each object schema, by the schema's address.
  std::unordered_map<const json*, std::string> bases_;
  // Schemas that a `$ref` can start from. A key is a URI without a fragment or, for a plain-name
  // `$id`, the full URI with its fragment.
  std::unordered_map<std::string, Resource> resources_;
  std::unordered_map<const json*, Node*> compiled_;
  // `$ref`s in the order they were met. Entries are not removed; ResolveRefs goes through them by
  // index.
  std::vector<PendingRef> pending_;
  bool meta_loaded_ = false;
};

// Points every reference between nodes at the node behind its `$ref`, so that the evaluator
// never meets a `$ref`.
void Link(Program* program) {
  // One hop is enough because ResolveRefs has already collapsed the chains. Null pointers stand
  // for absent keywords and remain null.
  auto target = [](const Node*& node) {
    if (node != nullptr && node->ref != nullptr) node = node->ref;
  };
  for (Node& node : program->nodes) {
    for (const Node*& item : node.items_tuple) target(item);
    for (Property& property : node.properties) target(property.node);
    for (PatternNode& pattern : node.pattern_properties) target(pattern.node);
    for (Dependency& dependency : node.dependencies) target(dependency.schema);
    for (auto* list : {&node.all_of, &node.any_of, &node.one_of}) {
      for (const Node*& branch : *list) target(branch);
    }
    // Every single-node member of Node has to be listed here. One left out would keep pointing at
    // a bare `$ref` node, which carries none of its target's checks.
    for (const Node** child : {&node.items, &node.additional_items, &node.contains,
                               &node.additional_properties, &node.property_names, &node.not_schema,
                               &node.if_schema, &node.then_schema, &node.else_schema}) {
      target(*child);
    }
  }
}

// Marks which members of objects need a look at their schemas (see Node::every_member), which
// the linked schemas of "properties" and "additionalProperties" tell.
void MarkMemberLookUps(Program* program) {
  for (Node& node : program->nodes) {
    const Node* additional = node.additional_properties;
    // Pattern properties can match any name, so each member has to be examined. The same holds
    // when the "additionalProperties" schema can reject something; with true or {} it cannot.
    node.every_member =
        !node.pattern_properties.empty() ||
        (additional != nullptr && (additional->always_false || additional->any_check));
    for (const Property& property : node.properties) {
      // Names are folded into 64 bits, so two of them may share one. A set bit therefore means
      // that a member may need a look, and a clear bit that no listed property with that name
      // does.
      const uint64_t bit = uint64_t{1} << Node::NameBit(property.name);
      for (size_t type = 0; type < kValueTypes; ++type) {
        // For {"age": {"type": "integer"}} the bit stays clear for both integer storage types and
        // is set for the others, including floats, where 3.0 has to be told from 3.5. A schema
        // with more than a type, such as one with "minLength", sets its bit for every type.
        if (!property.node->leaf || ((property.node->type_mask >> type) & 1u) == 0) {
          node.look_up_names[type] |= bit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace internal

// Compiles the subschema at `pointer`, where "" means the whole document. Only that subschema and
// what its `$ref`s reach are built, so a broken definition elsewhere does not matter. A missing
// `$schema` is accepted; one that is not a string or names another draft is an error.
Result<Schema> CompileAt(const nlohmann::json& document, std::string_view pointer) {
  if (document.is_object()) {
    const auto it = document.find("$schema");
    if (it != document.end() &&
        (!it->is_string() || !internal::IsSupportedDraft(it->get_ref<const std::string&>()))) {
      return Fail(Error::WithText(kErrInvalidSchema, "invalid JSON schema: unsupported $schema " +
                                                         it->dump() + " (draft-07 is supported)"));
    }
  }
  const nlohmann::json* target = internal::FollowPointer(document, pointer);
  if (target == nullptr) {
    return Fail(Error::WithText(kErrInvalidSchema, "invalid JSON schema: no subschema at \"" +
                                                       std::string(pointer) + "\""));
  }
  auto program = std::make_shared<internal::Program>();
  internal::Compiler compiler(program.get());
  // The whole document is walked even when only a part is compiled, so that enclosing `$id`s and
  // `$ref`s to other parts still work.
  compiler.AddDocument(document, "");
  auto root = compiler.Build(*target, "#" + std::string(pointer));
  if (!root) return Fail(root.error());
  if (Status resolved = compiler.ResolveRefs(); !resolved) {
    return Fail(resolved.error());
  }
  // The order matters: Link needs the collapsed `$ref`s, and MarkMemberLookUps needs the linked
  // nodes, since a `$ref` node is never a leaf and would have its members looked up needlessly.
  internal::Link(program.get());
  internal::MarkMemberLookUps(program.get());
  program->root = *root;
  // Link only rewrites pointers held by nodes, so a root that is itself a `$ref` is replaced here.
  if (program->root->ref != nullptr) program->root = program->root->ref;
  return Schema(std::move(program));
}

Result<Schema> Compile(const nlohmann::json& schema) { return CompileAt(schema, ""); }

Result<Schema> CompileText(std::string_view text) {
  // The parser reports malformed text by throwing. The exception is turned into the same error
  // code as an invalid schema, so the caller handles a single kind of failure.
  try {
    return Compile(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::WithText(kErrInvalidSchema,
                                std::string("invalid JSON schema: not JSON: ") + e.what()));
  }
}

}  // namespace veyra::jsonschema
