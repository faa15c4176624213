// The evaluator: one recursive walk over schema nodes and document values.
//
// `Eval` runs in two modes. Without an output list it answers valid or not and stops at the
// first failure; this is the common case and builds no strings. With an output list it records
// every failure in the documented order. anyOf, oneOf, not and if ask the quick question first
// and collect the explaining failures only when the answer is no, and so does Validate for the
// whole document.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "platform/jsonschema/equality.h"
#include "platform/jsonschema/program.h"
#include "platform/jsonschema/regex.h"
#include "platform/jsonschema/schema.h"

namespace veyra::jsonschema {
namespace internal {
namespace {

using Out = std::vector<Failure>;

// The location of a value: the chain of member names and array indexes from the root.
struct PathSeg {
  // Segments live in the stack frames of the walk and point at their callers' segments, so a path
  // costs no allocation but is valid only while the nested check runs. Nothing may keep a PathSeg
  // pointer; Report turns the chain into text at once.
  const PathSeg* parent;
  const std::string* key;  // null for an array index
  size_t index;
};

// The chain runs from the value up to the root, so it is collected first and then read backwards:
// index 2 under member "a" gives "a.2". A null path is the root itself.
std::string Location(const PathSeg* path) {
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

void Report(Out* out, const PathSeg* path, Keyword keyword, std::string description) {
  out->push_back(Failure{Location(path), keyword, std::move(description)});
}

// Reports a failure before those recorded since `mark`, which it explains.
void ReportAt(Out* out, size_t mark, const PathSeg* path, Keyword keyword,
              std::string description) {
  // The mark is an index and not an iterator, because the failures appended since it was taken may
  // have moved the vector's storage.
  out->insert(out->begin() + static_cast<std::ptrdiff_t>(mark),
              Failure{Location(path), keyword, std::move(description)});
}

std::string TooDeep() {
  return "Internal Error more than " + std::to_string(kMaxDepth) + " nested levels";
}

template <typename J>
bool IsIntegral(const J& v) {
  // Anything that is not a float passes here, even a string, so callers test the type first. Of
  // the floats, 2.0 passes and 2.5, infinity and NaN do not.
  if (v.type() != value_t::number_float) return true;
  const double d = v.template get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

template <typename J>
std::string_view TypeName(const J& v) {
  switch (v.type()) {
    case value_t::null:
      return "null";
    case value_t::boolean:
      return "boolean";
    case value_t::object:
      return "object";
    case value_t::array:
      return "array";
    case value_t::string:
      return "string";
    case value_t::number_integer:
    case value_t::number_unsigned:
      return "integer";
    case value_t::number_float:
      return IsIntegral(v) ? "integer" : "number";
    default:
      return "binary";
  }
}

// Whether "type" accepts the value (see Node::type_mask).
template <typename J>
bool TypeOk(const Node& node, const J& value) {
  // The library's number for a type is the bit position in the mask: value_t::string is 3, so a
  // string is accepted when bit 3 is set.
  const auto t = static_cast<unsigned>(value.type());
  if (((node.type_mask >> t) & 1u) != 0) return true;
  // A schema that takes integers but not all numbers leaves the float bit clear, and 2.0 is then
  // accepted here while 2.5 is refused.
  return node.float_if_integral && value.type() == value_t::number_float && IsIntegral(value);
}

std::string Dump(const nlohmann::json& value) {
  return veyra::json::Write(value, {.escape_html = false});
}

// Records a failure; in the quick mode (no `out`) the answer is known and the check ends.
#define VEYRA_FAIL(keyword, description)         \
  do {                                           \
    if (out == nullptr) return false;            \
    valid = false;                               \
    Report(out, path, (keyword), (description)); \
  } while (false)

// Records that a nested check failed; in the quick mode the check ends.
#define VEYRA_FAILED()                \
  do {                                \
    if (out == nullptr) return false; \
    valid = false;                    \
  } while (false)

// Holds the state of one walk; J is either of the library's two document types, json or
// ordered_json. The methods share a convention: a null `out` means the quick mode, and a method
// that returns false with an `out` has recorded why. The macros above return from the method they
// stand in and need locals named `out`, `path` and `valid` there. Since the description is a macro
// argument used after that return, the quick mode never builds it.
template <typename J>
class Evaluator {
 public:
  // Validates a whole document. A walk cut short by the depth bound fails the document even
  // where the cut-off part sat below a "not" or an untaken anyOf branch, whose quick answers
  // would otherwise have let it pass.
  bool Run(const Node* root, const J& document, Out* out) {
    const bool valid = Eval(root, document, nullptr, out, 0);
    if (!too_deep_) return valid;
    // The depth bound may have been met in a quick check below a detailed walk, which has no list
    // to write to. The failure is then added once, at the root, so that the caller sees the
    // reason; if a detailed check already recorded one, no second is added.
    if (out != nullptr && std::none_of(out->begin(), out->end(), [](const Failure& f) {
          return f.keyword == Keyword::kInternal;
        })) {
      Report(out, nullptr, Keyword::kInternal, TooDeep());
    }
    return false;
  }

 private:
  // True when `value` satisfies `node`. With `out`, every failure is appended to it.
  bool Eval(const Node* node, const J& value, const PathSeg* path, Out* out, int depth) {
    // Tested before any_check, so that a false schema fails whatever that flag says.
    if (node->always_false) {
      if (out != nullptr) Report(out, path, Keyword::kFalse, "False always fails validation");
      return false;
    }
    // A schema that checks nothing passes at any depth, so it does not count as a walk cut short.
    if (!node->any_check) return true;
    // The depth grows by one with each nested schema, for branches applied to the same value as
    // well as for members and items. That also bounds a schema that leads back to itself without
    // going deeper into the document. The root is at 0, and a node at exactly kMaxDepth is still
    // checked.
    if (depth > kMaxDepth) {
      too_deep_ = true;
      if (out != nullptr) Report(out, path, Keyword::kInternal, TooDeep());
      return false;
    }
    if (node->types != 0 && !TypeOk(*node, value)) {
      if (out != nullptr) {
        Report(out, path, Keyword::kType,
               "Invalid type. Expected: " + node->type_names +
                   ", given: " + std::string(TypeName(value)));
      }
      // A wrong type ends the check even when failures are collected: the other keywords of this
      // node would only add noise about a value of the wrong kind.
      return false;
    }
    // From here on, failures add up in the detailed mode, and the order of these calls is the
    // order in which they are reported. Keywords for another type do not apply: a "minLength" on a
    // number is passed over, not failed.
    bool valid = true;
    if (node->const_value && !EvalConst(*node, value, path, out)) VEYRA_FAILED();
    if (node->has_enum && !EvalEnum(*node, value, path, out)) VEYRA_FAILED();
    if (node->number_checks && value.is_number() && !EvalNumber(*node, value, path, out)) {
      VEYRA_FAILED();
    }
    if (node->string_checks && value.is_string() && !EvalString(*node, value, path, out)) {
      VEYRA_FAILED();
    }
    if (node->array_checks && value.is_array() && !EvalArray(*node, value, path, out, depth)) {
      VEYRA_FAILED();
    }
    if (node->object_checks && value.is_object() && !EvalObject(*node, value, path, out, depth)) {
      VEYRA_FAILED();
    }
    if (node->composition && !EvalComposition(*node, value, path, out, depth)) VEYRA_FAILED();
    return valid;
  }

  // Eval for a member or item, answering the common schemas {} and {"type": ...} without the
  // call.
  bool EvalChild(const Node* node, const J& value, const PathSeg* path, Out* out, int depth) {
    // A leaf whose type does not match still goes on to Eval, which writes the message.
    if (node->leaf && TypeOk(*node, value)) return true;
    return Eval(node, value, path, out, depth);
  }

  // Marks the walk as cut short when a comparison went too deep; false then.
  bool Compared(Eq e) {
    if (e == Eq::kTooDeep) too_deep_ = true;
    return e != Eq::kTooDeep;
  }

  bool EvalConst(const Node& node, const J& value, const PathSeg* path, Out* out) {
    bool valid = true;
    const Eq e = Equal(value, *node.const_value, 1);
    // A comparison that went too deep is neither equal nor unequal, so the test below does not add
    // a const failure to this one.
    if (!Compared(e)) VEYRA_FAIL(Keyword::kInternal, TooDeep());
    if (e == Eq::kUnequal) {
      VEYRA_FAIL(Keyword::kConst, Location(path) + " does not match: " + Dump(*node.const_value));
    }
    return valid;
  }

  bool EvalEnum(const Node& node, const J& value, const PathSeg* path, Out* out) {
    bool valid = true;
    // Strings are looked up in an index first, and a hit avoids the comparisons below.
    if (value.is_string() && node.enum_strings.Find(StringOf(value)) >= 0) return true;
    bool too_deep = false;
    for (const auto& allowed : node.enum_others) {
      const Eq e = Equal(value, allowed, 1);
      if (e == Eq::kEqual) return true;
      // A comparison cut short does not end the search, as a later value may still be equal.
      // Compared has marked the walk by then, though, so Run fails the document even when this
      // method returns true.
      too_deep = too_deep || !Compared(e);
    }
    if (too_deep) VEYRA_FAIL(Keyword::kInternal, TooDeep());
    std::string text;
    // The list is built in a loop that does not fit into the macro argument, so the quick mode has
    // to be kept out of it by hand. It names the values from enum_values, not from the two split
    // forms used for matching.
    if (out != nullptr) {
      text = Location(path) + " must be one of the following: ";
      for (size_t i = 0; i < node.enum_values.size(); ++i) {
        if (i > 0) text += ", ";
        text += Dump(node.enum_values[i]);
      }
    }
    VEYRA_FAIL(Keyword::kEnum, std::move(text));
    return valid;
  }

  // Each bound is tested on its own, so a value may collect several failures. Compare gives -1, 0
  // or 1 for less, equal or greater.
  bool EvalNumber(const Node& node, const J& value, const PathSeg* path, Out* out) {
    bool valid = true;
    const Number n = Number::Of(value);
    if (node.multiple_of && !IsMultipleOf(n, *node.multiple_of)) {
      VEYRA_FAIL(Keyword::kMultipleOf, "Must be a multiple of " + node.multiple_of->Format());
    }
    // Compare answers 2 for a NaN, which meets no bound.
    if (node.maximum && Compare(n, *node.maximum) > 0) {
      VEYRA_FAIL(Keyword::kMaximum, "Must be less than or equal to " + node.maximum->Format());
    }
    // Written as "not less" so that equal, greater and NaN all fail: with an exclusive maximum of
    // 5, the value 5 compares as 0 and is refused, while a plain maximum of 5 lets it pass.
    if (node.exclusive_maximum && Compare(n, *node.exclusive_maximum) != -1) {
      VEYRA_FAIL(Keyword::kExclusiveMaximum,
                 "Must be less than " + node.exclusive_maximum->Format());
    }
    if (node.minimum) {
      const int c = Compare(n, *node.minimum);
      // A simple "less than 0" would let NaN through, since its answer is 2.
      if (c == -1 || c == 2) {
        VEYRA_FAIL(Keyword::kMinimum, "Must be greater than or equal to " + node.minimum->Format());
      }
    }
    if (node.exclusive_minimum && Compare(n, *node.exclusive_minimum) != 1) {
      VEYRA_FAIL(Keyword::kExclusiveMinimum,
                 "Must be greater than " + node.exclusive_minimum->Format());
    }
    return valid;
  }

  bool EvalString(const Node& node, const J& value, const PathSeg* path, Out* out) {
    bool valid = true;
    const std::string& text = StringOf(value);
    // Counting reads the whole string, so it is done only when a bound asks for it. The two bytes
    // C3 A9 of "é" count as one, because A9 is a continuation byte.
    if (node.min_length || node.max_length) {
      // Lengths count code points: every byte but UTF-8 continuation bytes.
      const auto length = static_cast<uint64_t>(
          std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
      if (node.min_length && length < *node.min_length) {
        VEYRA_FAIL(Keyword::kMinLength, "String length must be greater than or equal to " +
                                            std::to_string(*node.min_length));
      }
      if (node.max_length && length > *node.max_length) {
        VEYRA_FAIL(Keyword::kMaxLength, "String length must be less than or equal to " +
                                            std::to_string(*node.max_length));
      }
    }
    if (node.pattern_re && !node.pattern_re->Search(text)) {
      VEYRA_FAIL(Keyword::kPattern, "Does not match pattern '" + node.pattern + "'");
    }
    if (node.format != Format::kNone && !MatchesFormat(node.format, text)) {
      VEYRA_FAIL(Keyword::kFormat, "Does not match format '" + node.format_name + "'");
    }
    return valid;
  }

  bool EvalArray(const Node& node, const J& value, const PathSeg* path, Out* out, int depth) {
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
    // Fewer than two items cannot repeat, so the search is skipped.
    if (node.unique_items && items.size() > 1) {
      const DuplicatePair pair = FindDuplicate(items);
      if (pair.found) {
        VEYRA_FAIL(Keyword::kUniqueItems, std::string(TypeName(items[pair.i])) + " items[" +
                                              std::to_string(pair.i) + "," +
                                              std::to_string(pair.j) + "] must be unique");
      } else if (pair.too_deep) {
        // A duplicate that was found settles the matter even if another comparison went too deep;
        // only without one is the answer unknown. The flag is set here directly because the search
        // hands back a pair and not an Eq for Compared.
        too_deep_ = true;
        VEYRA_FAIL(Keyword::kInternal, TooDeep());
      }
    }
    // The flag is kept apart from the size because an empty tuple is still a tuple: every item
    // then falls to additional_items, and `items` is not used.
    const size_t tuple = node.has_items_tuple ? node.items_tuple.size() : 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const Node* schema = nullptr;
      if (!node.has_items_tuple) {
        schema = node.items;
      } else if (i < tuple) {
        schema = node.items_tuple[i];
      } else if (node.additional_items != nullptr) {
        if (node.additional_items->always_false) {
          // Reported once for the array and at the array's own path, however many items are left
          // over. With a tuple of 2 and 5 items, the loop stops at index 2 with a single failure.
          VEYRA_FAIL(Keyword::kAdditionalItems, "No additional items allowed on array");
          break;
        }
        schema = node.additional_items;
      }
      // No schema for this item means none for the later ones either: `items` is the same for all,
      // and past the tuple only additional_items could apply. The checks after the loop still run.
      if (schema == nullptr) break;
      const PathSeg seg{path, nullptr, i};
      if (!EvalChild(schema, items[i], &seg, out, depth + 1)) VEYRA_FAILED();
    }
    // An empty array fails, as it has no item that could match. Items are tried in the quick mode,
    // because an item that does not match is no failure in itself, and the first match ends the
    // search.
    if (node.contains != nullptr) {
      bool found = false;
      for (size_t i = 0; i < items.size() && !found; ++i) {
        const PathSeg seg{path, nullptr, i};
        found = Eval(node.contains, items[i], &seg, nullptr, depth + 1);
      }
      if (!found) VEYRA_FAIL(Keyword::kContains, "At least one of the items must match");
    }
    return valid;
  }

  bool EvalObject(const Node& node, const J& value, const PathSeg* path, Out* out, int depth) {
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
    for (const auto& name : node.required) {
      if (members.find(name) == members.end()) {
        VEYRA_FAIL(Keyword::kRequired, name + " is required");
      }
    }
    // With every_member set, each member goes through EvalMember. Without it, only members that
    // MayRefuse picks do, and none when "properties" is empty. Whoever builds the node must
    // therefore set the flag whenever a pattern or "additionalProperties" could refuse a member,
    // or that check would silently not run.
    if (node.every_member) {
      for (const auto& [key, member] : members) {
        if (!EvalMember(node, key, member, path, out, depth)) VEYRA_FAILED();
      }
    } else if (!node.properties.empty()) {
      for (const auto& [key, member] : members) {
        // This filter is a shortcut on name and type alone. It may say true too often at the cost
        // of time, but a false ends the matter for that member.
        if (node.MayRefuse(key, member.type()) &&
            !EvalMember(node, key, member, path, out, depth)) {
          VEYRA_FAILED();
        }
      }
    }
    // A dependency applies only when the member that triggers it is present.
    for (const auto& dependency : node.dependencies) {
      if (members.find(dependency.name) == members.end()) continue;
      if (dependency.schema != nullptr) {
        // The schema form checks the whole object, not the member that triggered it, so the value
        // and the path stay the same and only the depth grows.
        if (!Eval(dependency.schema, value, path, out, depth + 1)) VEYRA_FAILED();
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
        // The name is wrapped as a string value so that an ordinary schema can be applied to it.
        // It has no location of its own, so the check is quick and the failure is reported at the
        // object, with the name in its text.
        const J name(key);
        if (!Eval(node.property_names, name, path, nullptr, depth + 1)) {
          VEYRA_FAIL(Keyword::kPropertyNames, "Property name of \"" + key + "\" does not match");
        }
      }
    }
    return valid;
  }

  // One member of an object: its schema in "properties", those of the patterns its name
  // matches, else "additionalProperties".
  bool EvalMember(const Node& node, const std::string& key, const J& member, const PathSeg* path,
                  Out* out, int depth) {
    bool valid = true;
    // The index is not read when a key is set.
    const PathSeg seg{path, &key, 0};
    const Node* property = node.FindProperty(key);
    if (property != nullptr && !EvalChild(property, member, &seg, out, depth + 1)) {
      VEYRA_FAILED();
    }
    // "properties" and every matching pattern apply together, and "additionalProperties" only
    // where none of them did. Given a property "a" and a pattern "^a", member "a" is checked by
    // both, "ab" by the pattern alone and "b" by "additionalProperties".
    bool matched = property != nullptr;
    for (const auto& pattern : node.pattern_properties) {
      if (!pattern.re->Search(key)) continue;
      matched = true;
      if (!EvalChild(pattern.node, member, &seg, out, depth + 1)) VEYRA_FAILED();
    }
    if (matched || node.additional_properties == nullptr) return valid;
    // Handled here and not in Eval, so that the failure names the keyword and the member and is
    // reported at the object instead of as a bare false schema below it.
    if (node.additional_properties->always_false) {
      VEYRA_FAIL(Keyword::kAdditionalProperties, "Additional property " + key + " is not allowed");
    } else if (!EvalChild(node.additional_properties, member, &seg, out, depth + 1)) {
      VEYRA_FAILED();
    }
    return valid;
  }

  // The failures of the branch with the fewest, for anyOf and oneOf without a valid branch.
  void AppendClosest(const std::vector<const Node*>& branches, const J& value, const PathSeg* path,
                     Out* out, int depth) {
    // Needs a list to append to; the callers get here only after VEYRA_FAIL, which has already
    // returned in the quick mode.
    Out best;
    bool have = false;
    for (const Node* branch : branches) {
      Out failures;
      Eval(branch, value, path, &failures, depth + 1);
      // Only a smaller list replaces the best one, so the earlier branch wins a tie: with 3, 1 and
      // 1 failures the second branch is reported. `have` is needed because `best` starts out
      // empty, and no list is smaller than that.
      if (!have || failures.size() < best.size()) {
        best = std::move(failures);
        have = true;
      }
    }
    for (auto& failure : best) out->push_back(std::move(failure));
  }

  bool EvalComposition(const Node& node, const J& value, const PathSeg* path, Out* out, int depth) {
    bool valid = true;
    if (!node.all_of.empty()) {
      // Remembers where the branches' failures will begin, so that the summary can be put in front
      // of them: with 2 failures recorded before and 3 from the branches, it is inserted at index
      // 2.
      const size_t mark = out != nullptr ? out->size() : 0;
      bool all = true;
      for (const Node* branch : node.all_of) {
        // All branches are tried in the detailed mode, even after one has failed, so that the list
        // is complete.
        if (!Eval(branch, value, path, out, depth + 1)) {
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
        return Eval(b, value, path, nullptr, depth + 1);
      });
      if (!any) {
        VEYRA_FAIL(Keyword::kAnyOf, "Must validate at least one schema (anyOf)");
        // The summary is recorded first and the failures that explain it follow, the same order
        // that ReportAt restores for allOf.
        AppendClosest(node.any_of, value, path, out, depth);
      }
    }
    if (!node.one_of.empty()) {
      int passed = 0;
      for (const Node* branch : node.one_of) {
        // The count rises only for a branch that passes, and a second pass settles the answer, so
        // the remaining branches are not tried.
        if (Eval(branch, value, path, nullptr, depth + 1) && ++passed > 1) break;
      }
      if (passed != 1) {
        VEYRA_FAIL(Keyword::kOneOf, "Must validate one and only one schema (oneOf)");
        // When two branches passed there are no failures to show, and the summary stands alone.
        if (passed == 0) AppendClosest(node.one_of, value, path, out, depth);
      }
    }
    // A branch cut short by the depth bound answers false, which would count as success here;
    // too_deep_ makes Run fail the document all the same.
    if (node.not_schema != nullptr && Eval(node.not_schema, value, path, nullptr, depth + 1)) {
      VEYRA_FAIL(Keyword::kNot, "Must not validate the schema (not)");
    }
    if (node.if_schema != nullptr) {
      // The condition only chooses a branch. Its own failures are never reported, and a missing
      // branch asks for nothing.
      const bool condition = Eval(node.if_schema, value, path, nullptr, depth + 1);
      const Node* branch = condition ? node.then_schema : node.else_schema;
      // Taken after the condition has run and just before the branch, so that the "then" or "else"
      // summary lands directly ahead of what the branch records.
      const size_t mark = out != nullptr ? out->size() : 0;
      if (branch != nullptr && !Eval(branch, value, path, out, depth + 1)) {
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
    return valid;
  }

  // Set once and never cleared, so an Evaluator serves a single Run. It carries the news out of
  // quick checks, whose plain false cannot tell a mismatch from a walk cut short.
  bool too_deep_ = false;
};

#undef VEYRA_FAILED
#undef VEYRA_FAIL

template <typename J>
std::vector<Failure> ValidateWith(const Program& program, const J& document) {
  std::vector<Failure> failures;
  // Most documents are valid, and the quick walk answers them sooner; only a document that
  // fails is walked again to collect its failures.
  if (Evaluator<J>().Run(program.root, document, nullptr)) return failures;
  // A new Evaluator is used because too_deep_ is not reset. Callers such as Check take an empty
  // list to mean valid, so whatever returns false in the quick walk must record at least one
  // failure in this one.
  Evaluator<J>().Run(program.root, document, &failures);
  return failures;
}

template <typename J>
bool IsValidWith(const Program& program, const J& document) {
  return Evaluator<J>().Run(program.root, document, nullptr);
}

}  // namespace
}  // namespace internal

// The names are the schema keywords as written in a schema, except for "false", which stands for a
// schema that is just false, and "internal", which marks a failure of the evaluator's own limits.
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
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new keyword has no case.
  return "internal";
}

std::string Failure::String() const { return field + ": " + description; }

// Failures are separated by a single space inside brackets, as in "[a: x b: y]", and an empty list
// gives "[]".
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

// The two document types are unrelated classes, so each has its own overload and its own instance
// of the evaluator.
std::vector<Failure> Schema::Validate(const nlohmann::ordered_json& document) const {
  return internal::ValidateWith(*program_, document);
}

bool Schema::IsValid(const nlohmann::json& document) const {
  return internal::IsValidWith(*program_, document);
}

bool Schema::IsValid(const nlohmann::ordered_json& document) const {
  return internal::IsValidWith(*program_, document);
}

// Text that cannot be parsed is an error, while a document that breaks the schema is a successful
// result with a list of failures in it. Callers must look at both.
Result<std::vector<Failure>> Schema::ValidateText(std::string_view text) const {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library's message starts with its own tag in brackets, which means nothing to a
    // client.
    std::string_view what = e.what();
    // A message such as "[tag] syntax error" becomes "syntax error"; one without the closing "] "
    // is kept whole. The view points into the exception, so the text is copied into the error
    // before the handler ends.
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

// Folds all failures into the text of one kErrValidation error, for callers that need only pass or
// fail; Validate keeps them apart.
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
