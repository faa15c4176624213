// The evaluator: one recursive walk over schema nodes and document values.
//
// `Eval` runs in two modes. Without an output list it answers valid or not and stops at the
// first failure; this is the hot path and builds no strings. With an output list it records
// every failure in the documented order. anyOf, oneOf, not and if ask the quick question
// first and collect the explaining failures only when the answer is no, and so does Validate
// for the whole document.
//
// Objects are where the time goes: a document's objects are std::maps whose members the walk
// visits down the tree, and the compiled node tells from a member's value type and name length
// (and then a digest of the name) whether the member needs its schema at all, which most
// members of a typical object do not.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "platform/jsonschema/program.h"
#include "platform/jsonschema/regex.h"
#include "platform/jsonschema/schema.h"

namespace veyra::jsonschema {
namespace internal {
namespace {

using Out = std::vector<Failure>;
using value_t = nlohmann::json::value_t;

// Schema nodes evaluated within each other, and levels of values compared for equality. A
// recursive schema walks as deep as the document does, so this bounds the stack for documents
// of any depth.
constexpr int kMaxDepth = 512;

struct PathSeg {
  const PathSeg* parent;
  const std::string* key;  // null for an array index
  size_t index;
};

[[gnu::cold]] std::string Location(const PathSeg* path) {
  if (path == nullptr) return "(root)";
  std::vector<const PathSeg*> segs;
  for (const PathSeg* p = path; p != nullptr; p = p->parent) segs.push_back(p);
  std::string out;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    if (!out.empty()) out += '.';
    if ((*it)->key != nullptr) {
      out += *(*it)->key;
    } else {
      out += std::to_string((*it)->index);
    }
  }
  return out;
}

[[gnu::cold]] void Report(Out* out, const PathSeg* path, Keyword keyword, std::string description) {
  out->push_back(Failure{Location(path), keyword, std::move(description)});
}

[[gnu::cold]] void ReportAt(Out* out, size_t mark, const PathSeg* path, Keyword keyword,
                            std::string description) {
  out->insert(out->begin() + static_cast<std::ptrdiff_t>(mark),
              Failure{Location(path), keyword, std::move(description)});
}

[[gnu::cold]] std::string TooDeep() {
  return "Internal Error more than " + std::to_string(kMaxDepth) + " nested levels";
}

template <typename J>
bool IsIntegral(const J& v) {
  if (v.type() != value_t::number_float) return true;
  const double d = v.template get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

template <typename J>
inline uint8_t TypeBitOf(const J& v) {
  switch (v.type()) {
    case value_t::null:
      return kNullBit;
    case value_t::boolean:
      return kBooleanBit;
    case value_t::object:
      return kObjectBit;
    case value_t::array:
      return kArrayBit;
    case value_t::string:
      return kStringBit;
    case value_t::number_integer:
    case value_t::number_unsigned:
      return kIntegerBit;
    case value_t::number_float:
      return IsIntegral(v) ? kIntegerBit : kNumberBit;
    default:
      return 0;
  }
}

template <typename J>
std::string_view TypeName(const J& v) {
  switch (TypeBitOf(v)) {
    case kNullBit:
      return "null";
    case kBooleanBit:
      return "boolean";
    case kObjectBit:
      return "object";
    case kArrayBit:
      return "array";
    case kStringBit:
      return "string";
    case kIntegerBit:
      return "integer";
    case kNumberBit:
      return "number";
    default:
      return "binary";
  }
}

// The contents of a value already known to be of that type. get_ref checks the type again and
// throws, which keeps it from being inlined.
template <typename J>
inline const std::string& StringOf(const J& v) {
  return *v.template get_ptr<const typename J::string_t*>();
}
template <typename J>
inline const typename J::object_t& ObjectOf(const J& v) {
  return *v.template get_ptr<const typename J::object_t*>();
}
template <typename J>
inline const typename J::array_t& ArrayOf(const J& v) {
  return *v.template get_ptr<const typename J::array_t*>();
}

enum class Eq { kEqual, kUnequal, kTooDeep };

// JSON equality where numbers compare by value (1 == 1.0) and member order does not count.
template <typename A, typename B>
Eq Equal(const A& a, const B& b, int depth) {
  if (depth > kMaxDepth) return Eq::kTooDeep;
  if (a.is_number() && b.is_number()) {
    return Compare(Number::Of(a), Number::Of(b)) == 0 ? Eq::kEqual : Eq::kUnequal;
  }
  if (a.type() != b.type()) return Eq::kUnequal;
  switch (a.type()) {
    case value_t::null:
      return Eq::kEqual;
    case value_t::boolean:
      return a.template get<bool>() == b.template get<bool>() ? Eq::kEqual : Eq::kUnequal;
    case value_t::string:
      return StringOf(a) == StringOf(b) ? Eq::kEqual : Eq::kUnequal;
    case value_t::array: {
      if (a.size() != b.size()) return Eq::kUnequal;
      for (size_t i = 0; i < a.size(); ++i) {
        const Eq e = Equal(a[i], b[i], depth + 1);
        if (e != Eq::kEqual) return e;
      }
      return Eq::kEqual;
    }
    case value_t::object: {
      if (a.size() != b.size()) return Eq::kUnequal;
      const auto& bo = ObjectOf(b);
      for (const auto& [key, value] : ObjectOf(a)) {
        const auto it = bo.find(key);
        if (it == bo.end()) return Eq::kUnequal;
        const Eq e = Equal(value, it->second, depth + 1);
        if (e != Eq::kEqual) return e;
      }
      return Eq::kEqual;
    }
    default:
      // Binary and discarded values never come from JSON text.
      return Eq::kUnequal;
  }
}

uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A hash consistent with `Equal`: equal numbers of any representation hash alike.
template <typename J>
uint64_t Hash(const J& v, int depth) {
  if (depth > kMaxDepth) return 7;
  switch (v.type()) {
    case value_t::null:
      return 1;
    case value_t::boolean:
      return v.template get<bool>() ? 2 : 3;
    case value_t::string:
      return Mix(std::hash<std::string>()(StringOf(v)) + 4);
    case value_t::array: {
      uint64_t h = 5;
      for (const auto& item : v) h = Mix(h * 31 + Hash(item, depth + 1));
      return h;
    }
    case value_t::object: {
      uint64_t h = 6;
      for (const auto& [key, value] : ObjectOf(v)) {
        h += Mix(std::hash<std::string>()(key) ^ Hash(value, depth + 1));
      }
      return Mix(h);
    }
    default:
      break;
  }
  if (!v.is_number()) return 8;
  const Number n = Number::Of(v);
  switch (n.kind) {
    case Number::Kind::kInt:
      return n.i >= 0 ? Mix(static_cast<uint64_t>(n.i)) : Mix(static_cast<uint64_t>(n.i) ^ 9);
    case Number::Kind::kUint:
      return Mix(n.u);
    case Number::Kind::kFloat:
      if (n.d >= 0 && n.d < 18446744073709551616.0 && n.d == std::trunc(n.d)) {
        return Mix(static_cast<uint64_t>(n.d));
      }
      if (n.d < 0 && n.d >= -9223372036854775808.0 && n.d == std::trunc(n.d)) {
        return Mix(static_cast<uint64_t>(static_cast<int64_t>(n.d)) ^ 9);
      }
      uint64_t bits;
      std::memcpy(&bits, &n.d, sizeof bits);
      return Mix(bits ^ 10);
  }
  return 0;
}

struct DuplicatePair {
  size_t i = 0, j = 0;
  bool found = false;
  bool too_deep = false;
};

// The first pair of equal items: the smallest j, then the smallest i.
template <typename Array>
DuplicatePair FindDuplicate(const Array& items) {
  DuplicatePair pair;
  const size_t n = items.size();
  auto consider = [&](size_t i, size_t j) {
    if (pair.found && (j > pair.j || (j == pair.j && i > pair.i))) return;
    const Eq e = Equal(items[i], items[j], 1);
    if (e == Eq::kTooDeep) pair.too_deep = true;
    if (e == Eq::kEqual) pair = DuplicatePair{i, j, true, pair.too_deep};
  };
  if (n <= 32) {
    for (size_t j = 1; j < n && !pair.found; ++j) {
      for (size_t i = 0; i < j && !pair.found; ++i) consider(i, j);
    }
    return pair;
  }
  std::vector<std::pair<uint64_t, size_t>> hashes;
  hashes.reserve(n);
  for (size_t k = 0; k < n; ++k) hashes.emplace_back(Hash(items[k], 1), k);
  std::sort(hashes.begin(), hashes.end());
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    while (end < n && hashes[end].first == hashes[start].first) ++end;
    for (size_t b = start + 1; b < end; ++b) {
      for (size_t a = start; a < b; ++a) consider(hashes[a].second, hashes[b].second);
    }
    start = end;
  }
  return pair;
}

std::string Dump(const nlohmann::json& value) { return json::Write(value, {.escape_html = false}); }

// Whether `value` has a type that a "type" keyword, as a mask (see Node), accepts.
template <typename J>
inline bool TypeOk(uint16_t type_mask, bool float_if_integral, const J& value) {
  const auto t = static_cast<unsigned>(value.type());
  if (((type_mask >> t) & 1u) != 0) return true;
  return float_if_integral && value.type() == value_t::number_float && IsIntegral(value);
}

template <typename J>
inline bool TypeOk(const Node& node, const J& value) {
  return TypeOk(node.type_mask, node.float_if_integral, value);
}

#if defined(__GLIBCXX__)
// In-order walk of a red-black subtree, stopping when `visit` answers false.
template <typename Value, typename Visit>
bool VisitTree(const std::_Rb_tree_node_base* x, Visit& visit) {
  while (x != nullptr) {
    if (x->_M_left != nullptr && !VisitTree<Value>(x->_M_left, visit)) return false;
    if (!visit(*static_cast<const std::_Rb_tree_node<Value>*>(x)->_M_valptr())) return false;
    x = x->_M_right;
  }
  return true;
}

// VisitTree calling `visit` only for the members that need a look-up in `node`'s properties:
// those whose length and then whose name digest have their bit set (see
// Node::look_up_lengths). The tests take a few instructions, and most members of an object end
// there; the look-up tables stay in registers rather than in `visit`'s captures.
template <typename Value, typename Visit>
bool VisitTreeLookingUp(const std::_Rb_tree_node_base* x, const Node& node, Visit& visit) {
  auto one = [&](const std::_Rb_tree_node_base* at) {
    const Value& entry = *static_cast<const std::_Rb_tree_node<Value>*>(at)->_M_valptr();
    const auto type = static_cast<unsigned>(entry.second.type());
    return ((node.look_up_lengths[type] >> LengthBit(entry.first.size())) & 1u) == 0 ||
           ((node.look_up_digests[type] >> NameDigest(entry.first)) & 1u) == 0 ||
           visit(entry, type);
  };
  while (x != nullptr) {
    const std::_Rb_tree_node_base* left = x->_M_left;
    if (left != nullptr) {
      // Most left subtrees are a node with at most two leaves below it, which need no call of
      // their own.
      const std::_Rb_tree_node_base* left_left = left->_M_left;
      const std::_Rb_tree_node_base* left_right = left->_M_right;
      auto leaf = [](const std::_Rb_tree_node_base* at) {
        return at == nullptr || (at->_M_left == nullptr && at->_M_right == nullptr);
      };
      if (leaf(left_left) && leaf(left_right)) {
        if (left_left != nullptr && !one(left_left)) return false;
        if (!one(left)) return false;
        if (left_right != nullptr && !one(left_right)) return false;
      } else if (!VisitTreeLookingUp<Value>(left, node, visit)) {
        return false;
      }
    }
    if (!one(x)) return false;
    x = x->_M_right;
  }
  return true;
}
#endif

// Calls `visit` with each member in the object's order until it answers false; false then.
// A std::map is walked down its tree: its iterator climbs back through parent nodes, and in
// libstdc++ each step is a call into the shared library, which together cost more than the
// work done per member.
template <typename Members, typename Visit>
inline bool ForEachMember(const Members& members, Visit&& visit) {
#if defined(__GLIBCXX__)
  using Iterator = typename Members::const_iterator;
  if constexpr (std::is_same_v<Iterator,
                               std::_Rb_tree_const_iterator<typename Members::value_type>>) {
    // The header node's parent is the root.
    return VisitTree<typename Members::value_type>(members.end()._M_node->_M_parent, visit);
  }
#endif
  for (const auto& member : members) {
    if (!visit(member)) return false;
  }
  return true;
}

// ForEachMember for the members that need a look-up in `node`'s properties; `visit` also
// gets the member's value type.
template <typename Members, typename Visit>
inline bool ForEachMemberLookingUp(const Members& members, const Node& node, Visit&& visit) {
#if defined(__GLIBCXX__)
  using Iterator = typename Members::const_iterator;
  if constexpr (std::is_same_v<Iterator,
                               std::_Rb_tree_const_iterator<typename Members::value_type>>) {
    return VisitTreeLookingUp<typename Members::value_type>(members.end()._M_node->_M_parent, node,
                                                            visit);
  }
#endif
  for (const auto& member : members) {
    const auto type = static_cast<unsigned>(member.second.type());
    if (((node.look_up_lengths[type] >> LengthBit(member.first.size())) & 1u) != 0 &&
        ((node.look_up_digests[type] >> NameDigest(member.first)) & 1u) != 0 &&
        !visit(member, type)) {
      return false;
    }
  }
  return true;
}

template <typename J>
class Evaluator {
 public:
  // Validates a whole document. A walk cut short by the depth bound fails the document even
  // where the cut-off part sat below a "not" or an untaken anyOf branch, whose quick answers
  // would otherwise have let it pass.
  bool Run(const Node* root, const J& document, Out* out) {
    const bool valid = out != nullptr ? Eval<true>(root, document, nullptr, out, 0)
                                      : Eval<false>(root, document, nullptr, nullptr, 0);
    if (!too_deep_) return valid;
    if (out != nullptr && std::none_of(out->begin(), out->end(), [](const Failure& f) {
          return f.keyword == Keyword::kInternal;
        })) {
      Report(out, nullptr, Keyword::kInternal, TooDeep());
    }
    return false;
  }

  // True when `value` satisfies `node`. With `out`, every failure is appended to it.
  template <bool kCollect>
  bool Eval(const Node* node, const J& value, const PathSeg* path, Out* out, int depth) {
    if constexpr (!kCollect) out = nullptr;
    if (node->always_false) {
      if (out != nullptr) Report(out, path, Keyword::kFalse, "False always fails validation");
      return false;
    }
    if (!node->any_check) return true;
    if (depth > kMaxDepth) {
      too_deep_ = true;
      if (out != nullptr) Report(out, path, Keyword::kInternal, TooDeep());
      return false;
    }
    if (node->types != 0) {
      if (!TypeOk(*node, value)) {
        if (out != nullptr) {
          Report(out, path, Keyword::kType,
                 "Invalid type. Expected: " + node->type_names +
                     ", given: " + std::string(TypeName(value)));
        }
        return false;
      }
    }
    if (node->plain_object) {
      return !value.is_object() || EvalPlainObject<kCollect>(*node, value, path, out, depth);
    }
    return EvalKeywords<kCollect>(*node, value, path, out, depth);
  }

 private:
  // Eval past the type: the keywords of each kind of value and the compositions. Kept out of
  // Eval, whose frame then stays small for the many nodes that end at the type.
  template <bool kCollect>
  [[gnu::noinline]] bool EvalKeywords(const Node& node_ref, const J& value, const PathSeg* path,
                                      Out* out, int depth) {
    if constexpr (!kCollect) out = nullptr;
    const Node* node = &node_ref;
    bool valid = true;
    // Records a failure; in the quick mode the answer is known and the walk ends.
#define VEYRA_FAIL(keyword, description)         \
  do {                                           \
    if (out == nullptr) return false;            \
    valid = false;                               \
    Report(out, path, (keyword), (description)); \
  } while (false)

    // A string against a string constant, the usual case, needs no general comparison.
    if (node->const_value && !(node->const_value->is_string() && value.is_string() &&
                               StringOf(value) == StringOf(*node->const_value))) {
      const Eq e = Equal(value, *node->const_value, 1);
      if (e == Eq::kTooDeep) {
        too_deep_ = true;
        VEYRA_FAIL(Keyword::kInternal, TooDeep());
      }
      if (e == Eq::kUnequal) {
        VEYRA_FAIL(Keyword::kConst,
                   Location(path) + " does not match: " + Dump(*node->const_value));
      }
    }
    if (node->has_enum) {
      bool found = value.is_string() && node->enum_strings.Find(StringOf(value)) != nullptr;
      bool too_deep = false;
      for (const auto& allowed : node->enum_others) {
        if (found) break;
        const Eq e = Equal(value, allowed, 1);
        too_deep = too_deep || e == Eq::kTooDeep;
        if (e == Eq::kEqual) {
          found = true;
          break;
        }
      }
      if (!found && too_deep) {
        too_deep_ = true;
        VEYRA_FAIL(Keyword::kInternal, TooDeep());
      }
      if (!found && !too_deep) VEYRA_FAIL(Keyword::kEnum, EnumText(*node, path));
    }
    if (node->number_checks && value.is_number()) {
      const Number n = Number::Of(value);
      if (node->multiple_of && !IsMultipleOf(n, *node->multiple_of)) {
        VEYRA_FAIL(Keyword::kMultipleOf, "Must be a multiple of " + node->multiple_of->Format());
      }
      if (node->maximum && CompareQuick(n, *node->maximum) > 0) {
        VEYRA_FAIL(Keyword::kMaximum, "Must be less than or equal to " + node->maximum->Format());
      }
      if (node->exclusive_maximum && CompareQuick(n, *node->exclusive_maximum) != -1) {
        VEYRA_FAIL(Keyword::kExclusiveMaximum,
                   "Must be less than " + node->exclusive_maximum->Format());
      }
      if (node->minimum) {
        const int c = CompareQuick(n, *node->minimum);
        if (c == -1 || c == 2) {
          VEYRA_FAIL(Keyword::kMinimum,
                     "Must be greater than or equal to " + node->minimum->Format());
        }
      }
      if (node->exclusive_minimum) {
        const int c = CompareQuick(n, *node->exclusive_minimum);
        if (c != 1) {
          VEYRA_FAIL(Keyword::kExclusiveMinimum,
                     "Must be greater than " + node->exclusive_minimum->Format());
        }
      }
    }
    if (node->string_checks && value.is_string()) {
      const std::string& text = StringOf(value);
      // A text has at most as many code points as bytes: when that already meets maxLength
      // and there is no minimum, the count is not needed.
      const bool count = (node->min_length && *node->min_length > 0) ||
                         (node->max_length && text.size() > *node->max_length);
      if (count) {
        uint64_t length = 0;
        for (unsigned char c : text) length += (c & 0xC0) != 0x80 ? 1 : 0;
        if (node->min_length && length < *node->min_length) {
          VEYRA_FAIL(Keyword::kMinLength, "String length must be greater than or equal to " +
                                              std::to_string(*node->min_length));
        }
        if (node->max_length && length > *node->max_length) {
          VEYRA_FAIL(Keyword::kMaxLength, "String length must be less than or equal to " +
                                              std::to_string(*node->max_length));
        }
      }
      if (node->pattern_re && !node->pattern_re->Search(text)) {
        VEYRA_FAIL(Keyword::kPattern, "Does not match pattern '" + node->pattern + "'");
      }
      if (node->format != Format::kNone && !MatchesFormat(node->format, text)) {
        VEYRA_FAIL(Keyword::kFormat, "Does not match format '" + node->format_name + "'");
      }
    }
    if (node->array_checks && value.is_array()) {
      if (!EvalArray<kCollect>(*node, value, path, out, depth)) {
        if (out == nullptr) return false;
        valid = false;
      }
    }
    if (node->object_checks && value.is_object()) {
      if (!EvalObject<kCollect>(*node, value, path, out, depth)) {
        if (out == nullptr) return false;
        valid = false;
      }
    }
    if (node->composition && !EvalComposition<kCollect>(*node, value, path, out, depth)) {
      if (out == nullptr) return false;
      valid = false;
    }
    return valid;
  }

  // Eval for a member or item, answering the common leaf schemas ({} and {"type": ...}) that
  // hold without the call.
  template <bool kCollect>
  bool EvalChild(const Node* node, const J& value, const PathSeg* path, Out* out, int depth) {
    if constexpr (!kCollect) out = nullptr;
    if (node->leaf && TypeOk(*node, value)) return true;
    // A plain object skips Eval's gates, which it passes.
    if (node->plain_object && value.is_object() && depth <= kMaxDepth && TypeOk(*node, value)) {
      return EvalPlainObject<kCollect>(*node, value, path, out, depth);
    }
    return Eval<kCollect>(node, value, path, out, depth);
  }

  [[gnu::cold]] static std::string EnumText(const Node& node, const PathSeg* path) {
    std::string text = Location(path) + " must be one of the following: ";
    for (size_t i = 0; i < node.enum_values.size(); ++i) {
      if (i > 0) text += ", ";
      text += Dump(node.enum_values[i]);
    }
    return text;
  }

  template <bool kCollect>
  bool EvalArray(const Node& node, const J& value, const PathSeg* path, Out* out, int depth) {
    if constexpr (!kCollect) out = nullptr;
    const auto& items = ArrayOf(value);
    bool valid = true;
    if (node.min_items && items.size() < *node.min_items) {
      VEYRA_FAIL(Keyword::kMinItems,
                 "Array must have at least " + std::to_string(*node.min_items) + " items");
    }
    if (node.max_items && items.size() > *node.max_items) {
      VEYRA_FAIL(Keyword::kMaxItems,
                 "Array must have at most " + std::to_string(*node.max_items) + " items");
    }
    if (node.unique_items && items.size() > 1) {
      const DuplicatePair pair = FindDuplicate(items);
      if (pair.found) {
        VEYRA_FAIL(Keyword::kUniqueItems, std::string(TypeName(items[pair.i])) + " items[" +
                                              std::to_string(pair.i) + "," +
                                              std::to_string(pair.j) + "] must be unique");
      } else if (pair.too_deep) {
        too_deep_ = true;
        VEYRA_FAIL(Keyword::kInternal, TooDeep());
      }
    }
    const size_t tuple = node.has_items_tuple ? node.items_tuple.size() : 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const Node* schema = nullptr;
      if (!node.has_items_tuple) {
        schema = node.items;
      } else if (i < tuple) {
        schema = node.items_tuple[i];
      } else if (node.additional_items != nullptr) {
        if (node.additional_items->always_false) {
          VEYRA_FAIL(Keyword::kAdditionalItems, "No additional items allowed on array");
          break;
        }
        schema = node.additional_items;
      }
      if (schema == nullptr) break;
      const PathSeg seg{path, nullptr, i};
      if (!EvalChild<kCollect>(schema, items[i], kCollect ? &seg : nullptr, out, depth + 1)) {
        if (out == nullptr) return false;
        valid = false;
      }
    }
    if (node.contains != nullptr) {
      bool found = false;
      for (size_t i = 0; i < items.size() && !found; ++i) {
        const PathSeg seg{path, nullptr, i};
        found = Eval<false>(node.contains, items[i], &seg, nullptr, depth + 1);
      }
      if (!found) VEYRA_FAIL(Keyword::kContains, "At least one of the items must match");
    }
    return valid;
  }

  // The members of an object whose schema has "properties" but no "patternProperties" and at
  // most an "additionalProperties" of true or false (`closed`). Without it, members without a
  // schema need nothing but the step to the next.
  template <bool kCollect>
  bool WalkProperties(const Node& node, const typename J::object_t& members, const PathSeg* path,
                      Out* out, int depth, size_t* required_seen, bool closed) {
    if constexpr (!kCollect) out = nullptr;
    MemberWalk walk{node, path, out, depth, closed};
    // The length and digest tests stay in the walk over the tree; all else is out of line,
    // which keeps the walk's frame small. Every member of a closed object is looked up.
    const bool finished =
        closed ? ForEachMember(members,
                               [&](const auto& entry) {
                                 return WalkMember<kCollect>(
                                     walk, entry.first, entry.second,
                                     static_cast<unsigned>(entry.second.type()));
                               })
               : ForEachMemberLookingUp(members, node, [&](const auto& entry, unsigned type) {
                   return WalkMember<kCollect>(walk, entry.first, entry.second, type);
                 });
    *required_seen += walk.seen;
    return finished && walk.valid;
  }

  struct MemberWalk {
    const Node& node;
    const PathSeg* path;
    Out* out;
    int depth;
    bool closed;
    bool valid = true;
    size_t seen = 0;
  };

  // One member of WalkProperties; false ends the walk.
  template <bool kCollect>
  [[gnu::noinline]] bool WalkMember(MemberWalk& walk, const std::string& key, const J& member,
                                    unsigned type) {
    Out* const out = kCollect ? walk.out : nullptr;
    const TableSlot* property = walk.node.property_table.Find(key);
    if (property == nullptr) {
      if (!walk.closed) return true;
      if (out == nullptr) return false;
      walk.valid = false;
      Report(out, walk.path, Keyword::kAdditionalProperties,
             "Additional property " + key + " is not allowed");
      return true;
    }
    walk.seen += (property->flags & kPropertyRequired) != 0 ? 1 : 0;
    if (((property->flags >> type) & 1u) != 0) return true;
    const PathSeg seg{walk.path, &key, 0};
    if (!EvalChild<kCollect>(property->node, member, kCollect ? &seg : nullptr, out,
                             walk.depth + 1)) {
      if (out == nullptr) return false;
      walk.valid = false;
    }
    return true;
  }

  // EvalObject for a node whose only object keywords are "properties", a "required" that names
  // only some of them and an "additionalProperties" of true or false (see Node::plain_object).
  template <bool kCollect>
  bool EvalPlainObject(const Node& node, const J& value, const PathSeg* path, Out* out, int depth) {
    if constexpr (!kCollect) out = nullptr;
    const auto& members = ObjectOf(value);
    const size_t required_mark = out != nullptr ? out->size() : 0;
    size_t required_seen = 0;
    bool valid = WalkProperties<kCollect>(node, members, path, out, depth, &required_seen,
                                          node.closed_object);
    if (out == nullptr && !valid) return false;
    if (required_seen < node.required_distinct) {
      if (out == nullptr) return false;
      valid = false;
      Out missing;
      for (const auto& name : node.required) {
        if (members.find(name) == members.end()) {
          Report(&missing, path, Keyword::kRequired, name + " is required");
        }
      }
      out->insert(out->begin() + static_cast<std::ptrdiff_t>(required_mark), missing.begin(),
                  missing.end());
    }
    return valid;
  }

  template <bool kCollect>
  bool EvalObject(const Node& node, const J& value, const PathSeg* path, Out* out, int depth) {
    if constexpr (!kCollect) out = nullptr;
    const auto& members = ObjectOf(value);
    bool valid = true;
    if (node.min_properties && members.size() < *node.min_properties) {
      VEYRA_FAIL(Keyword::kMinProperties,
                 "Must have at least " + std::to_string(*node.min_properties) + " properties");
    }
    if (node.max_properties && members.size() > *node.max_properties) {
      VEYRA_FAIL(Keyword::kMaxProperties,
                 "Must have at most " + std::to_string(*node.max_properties) + " properties");
    }
    auto missing_required = [&](Out* into) {
      for (const auto& name : node.required) {
        if (members.find(name) == members.end()) {
          Report(into, path, Keyword::kRequired, name + " is required");
        }
      }
    };
    if (!node.required_counted && !node.required.empty()) {
      for (const auto& name : node.required) {
        if (members.find(name) == members.end()) {
          if (out == nullptr) return false;
          valid = false;
          missing_required(out);
          break;
        }
      }
    }
    // Failures of required come first even when they are found by counting below.
    const size_t required_mark = out != nullptr ? out->size() : 0;
    size_t required_seen = 0;
    const bool per_member = !node.properties.empty() || !node.pattern_properties.empty() ||
                            node.additional_properties != nullptr;
    if (per_member && node.pattern_properties.empty() && node.additional_properties == nullptr) {
      if (!WalkProperties<kCollect>(node, members, path, out, depth, &required_seen, false)) {
        if (out == nullptr) return false;
        valid = false;
      }
    } else if (per_member) {
      ObjectWalk walk{node, path, out, depth};
      const bool finished = ForEachMember(members, [&](const auto& entry) {
        return ObjectMember<kCollect>(walk, entry.first, entry.second);
      });
      required_seen += walk.seen;
      valid = valid && walk.valid;
      if (!finished) return false;
    }
    if (node.required_counted && required_seen < node.required_distinct) {
      if (out == nullptr) return false;
      valid = false;
      Out missing;
      missing_required(&missing);
      out->insert(out->begin() + static_cast<std::ptrdiff_t>(required_mark), missing.begin(),
                  missing.end());
    }
    for (const auto& dependency : node.dependencies) {
      if (members.find(dependency.name) == members.end()) continue;
      if (dependency.schema != nullptr) {
        if (!Eval<kCollect>(dependency.schema, value, path, out, depth + 1)) {
          if (out == nullptr) return false;
          valid = false;
        }
        continue;
      }
      for (const auto& required : dependency.required) {
        if (members.find(required) == members.end()) {
          VEYRA_FAIL(Keyword::kDependencies, "Has a dependency on " + required);
        }
      }
    }
    if (node.property_names != nullptr) {
      for (const auto& [key, member] : members) {
        const J name(key);
        if (!Eval<false>(node.property_names, name, path, nullptr, depth + 1)) {
          VEYRA_FAIL(Keyword::kPropertyNames, "Property name of \"" + key + "\" does not match");
        }
      }
    }
    return valid;
  }

  struct ObjectWalk {
    const Node& node;
    const PathSeg* path;
    Out* out;
    int depth;
    bool valid = true;
    size_t seen = 0;
  };

  // One member of EvalObject's walk: its schema in "properties", those of the patterns it
  // matches, else "additionalProperties". False ends the walk.
  template <bool kCollect>
  [[gnu::noinline]] bool ObjectMember(ObjectWalk& walk, const std::string& key, const J& member) {
    const Node& node = walk.node;
    Out* const out = kCollect ? walk.out : nullptr;
    const int depth = walk.depth + 1;
    // The quick mode reports nothing and needs no location.
    const PathSeg seg_value{walk.path, &key, 0};
    const PathSeg* const seg = kCollect ? &seg_value : nullptr;
    bool matched = false;
    if (((node.property_digests >> NameDigest(key)) & 1u) != 0) {
      if (const TableSlot* property = node.FindProperty(key)) {
        matched = true;
        walk.seen += (property->flags & kPropertyRequired) != 0 ? 1 : 0;
        if (((property->flags >> static_cast<unsigned>(member.type())) & 1u) == 0 &&
            !EvalChild<kCollect>(property->node, member, seg, out, depth)) {
          if (out == nullptr) return false;
          walk.valid = false;
        }
      }
    }
    for (const auto& pattern : node.pattern_properties) {
      if (!pattern.re->Search(key)) continue;
      matched = true;
      if (!EvalChild<kCollect>(pattern.node, member, seg, out, depth)) {
        if (out == nullptr) return false;
        walk.valid = false;
      }
    }
    if (matched || node.additional_properties == nullptr) return true;
    if (node.additional_properties->always_false) {
      if (out == nullptr) return false;
      walk.valid = false;
      Report(out, walk.path, Keyword::kAdditionalProperties,
             "Additional property " + key + " is not allowed");
    } else if (!EvalChild<kCollect>(node.additional_properties, member, seg, out, depth)) {
      if (out == nullptr) return false;
      walk.valid = false;
    }
    return true;
  }

  // The failures of the branch with the fewest, for anyOf and oneOf without a valid branch.
  void AppendClosest(const std::vector<const Node*>& branches, const J& value, const PathSeg* path,
                     Out* out, int depth) {
    Out best;
    bool have = false;
    for (const Node* branch : branches) {
      Out failures;
      Eval<true>(branch, value, path, &failures, depth + 1);
      if (!have || failures.size() < best.size()) {
        best = std::move(failures);
        have = true;
      }
    }
    for (auto& failure : best) out->push_back(std::move(failure));
  }

  template <bool kCollect>
  bool EvalComposition(const Node& node, const J& value, const PathSeg* path, Out* out, int depth) {
    if constexpr (!kCollect) out = nullptr;
    bool valid = true;
    if (!node.all_of.empty()) {
      const size_t mark = out != nullptr ? out->size() : 0;
      bool all = true;
      for (const Node* branch : node.all_of) {
        if (!Eval<kCollect>(branch, value, path, out, depth + 1)) {
          if (out == nullptr) return false;
          all = false;
        }
      }
      if (!all) {
        valid = false;
        ReportAt(out, mark, path, Keyword::kAllOf, "Must validate all the schemas (allOf)");
      }
    }
    if (!node.any_of.empty()) {
      const bool any = std::any_of(node.any_of.begin(), node.any_of.end(), [&](const Node* b) {
        return Eval<false>(b, value, path, nullptr, depth + 1);
      });
      if (!any) {
        VEYRA_FAIL(Keyword::kAnyOf, "Must validate at least one schema (anyOf)");
        AppendClosest(node.any_of, value, path, out, depth);
      }
    }
    if (!node.one_of.empty()) {
      int passed = 0;
      for (const Node* branch : node.one_of) {
        if (Eval<false>(branch, value, path, nullptr, depth + 1) && ++passed > 1) break;
      }
      if (passed != 1) {
        VEYRA_FAIL(Keyword::kOneOf, "Must validate one and only one schema (oneOf)");
        if (passed == 0) AppendClosest(node.one_of, value, path, out, depth);
      }
    }
    if (node.not_schema != nullptr &&
        Eval<false>(node.not_schema, value, path, nullptr, depth + 1)) {
      VEYRA_FAIL(Keyword::kNot, "Must not validate the schema (not)");
    }
    if (node.if_schema != nullptr) {
      const bool condition = Eval<false>(node.if_schema, value, path, nullptr, depth + 1);
      const Node* branch = condition ? node.then_schema : node.else_schema;
      if (branch != nullptr) {
        const size_t mark = out != nullptr ? out->size() : 0;
        if (!Eval<kCollect>(branch, value, path, out, depth + 1)) {
          if (out == nullptr) return false;
          valid = false;
          if (condition) {
            ReportAt(out, mark, path, Keyword::kThen, "Must validate \"then\" as \"if\" was valid");
          } else {
            ReportAt(out, mark, path, Keyword::kElse,
                     "Must validate \"else\" as \"if\" was not valid");
          }
        }
      }
    }
    return valid;
  }
#undef VEYRA_FAIL

  bool too_deep_ = false;
};

template <typename J>
std::vector<Failure> ValidateWith(const Program& program, const J& document) {
  std::vector<Failure> failures;
  // Most documents are valid, and the quick walk answers them sooner; only a document that
  // fails is walked again to collect its failures.
  if (Evaluator<J>().Run(program.root, document, nullptr)) return failures;
  Evaluator<J>().Run(program.root, document, &failures);
  return failures;
}

template <typename J>
bool IsValidWith(const Program& program, const J& document) {
  return Evaluator<J>().Run(program.root, document, nullptr);
}

}  // namespace
}  // namespace internal

std::string_view KeywordName(Keyword keyword) {
  switch (keyword) {
    case Keyword::kFalse:
      return "false";
    case Keyword::kType:
      return "type";
    case Keyword::kConst:
      return "const";
    case Keyword::kEnum:
      return "enum";
    case Keyword::kMultipleOf:
      return "multipleOf";
    case Keyword::kMaximum:
      return "maximum";
    case Keyword::kExclusiveMaximum:
      return "exclusiveMaximum";
    case Keyword::kMinimum:
      return "minimum";
    case Keyword::kExclusiveMinimum:
      return "exclusiveMinimum";
    case Keyword::kMinLength:
      return "minLength";
    case Keyword::kMaxLength:
      return "maxLength";
    case Keyword::kPattern:
      return "pattern";
    case Keyword::kFormat:
      return "format";
    case Keyword::kMinItems:
      return "minItems";
    case Keyword::kMaxItems:
      return "maxItems";
    case Keyword::kUniqueItems:
      return "uniqueItems";
    case Keyword::kAdditionalItems:
      return "additionalItems";
    case Keyword::kContains:
      return "contains";
    case Keyword::kMinProperties:
      return "minProperties";
    case Keyword::kMaxProperties:
      return "maxProperties";
    case Keyword::kRequired:
      return "required";
    case Keyword::kAdditionalProperties:
      return "additionalProperties";
    case Keyword::kDependencies:
      return "dependencies";
    case Keyword::kPropertyNames:
      return "propertyNames";
    case Keyword::kAllOf:
      return "allOf";
    case Keyword::kAnyOf:
      return "anyOf";
    case Keyword::kOneOf:
      return "oneOf";
    case Keyword::kNot:
      return "not";
    case Keyword::kThen:
      return "then";
    case Keyword::kElse:
      return "else";
    case Keyword::kInternal:
      return "internal";
  }
  return "internal";
}

std::string Failure::String() const { return field + ": " + description; }

std::string FormatFailures(const std::vector<Failure>& failures) {
  std::string text = "[";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += ' ';
    text += failures[i].String();
  }
  text += ']';
  return text;
}

std::vector<Failure> Schema::Validate(const nlohmann::json& document) const {
  return internal::ValidateWith(*program_, document);
}

std::vector<Failure> Schema::Validate(const nlohmann::ordered_json& document) const {
  return internal::ValidateWith(*program_, document);
}

bool Schema::IsValid(const nlohmann::json& document) const {
  return internal::IsValidWith(*program_, document);
}

bool Schema::IsValid(const nlohmann::ordered_json& document) const {
  return internal::IsValidWith(*program_, document);
}

Result<std::vector<Failure>> Schema::ValidateText(std::string_view text) const {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library's message starts with its own tag in brackets, which means nothing to a
    // client.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (const size_t close = what.find("] "); close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
    }
    return Fail(
        Error::WithText(kErrUnreadableDocument, "cannot read JSON document: " + std::string(what)));
  }
  return Validate(document);
}

Status Schema::Check(const nlohmann::json& document) const {
  auto failures = Validate(document);
  if (failures.empty()) return Ok();
  return Fail(Error::WithText(kErrValidation, FormatFailures(failures)));
}

Status Schema::Check(const nlohmann::ordered_json& document) const {
  auto failures = Validate(document);
  if (failures.empty()) return Ok();
  return Fail(Error::WithText(kErrValidation, FormatFailures(failures)));
}

}  // namespace veyra::jsonschema
