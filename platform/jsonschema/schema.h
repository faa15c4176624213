// JSON Schema draft-07 validation over nlohmann::json.
//
// A schema is compiled once (`Compile`) and then validated against any number of times, from
// any number of threads: a `Schema` is an immutable, cheaply copyable handle. `$ref`s are
// resolved and regular expressions (RE2) compiled up front, so validating a valid document
// allocates nothing.
//
// Failures come as a list in one fixed order, which is part of the contract because the texts
// reach clients:
//   - the document is walked depth first; at each schema node the keywords are checked in this
//     order: false schema; type (a wrong type ends the checks of that node); const, enum;
//     multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum; minLength, maxLength,
//     pattern, format; minItems, maxItems, uniqueItems, then the items one by one (items,
//     additionalItems), contains; minProperties, maxProperties, required (in the schema's order),
//     then the members one by one (properties, patternProperties, additionalProperties),
//     dependencies, propertyNames; allOf, anyOf, oneOf, not, if/then/else;
//   - members are visited in the order the document holds them (byte order for `json`,
//     insertion order for `ordered_json`), array items by index;
//   - a failing allOf, anyOf, oneOf, then or else is reported first, followed by the failures
//     that explain it: every failing branch of allOf, the branch of anyOf / oneOf with the
//     fewest failures (the first of equals), the failures of then / else.
//
// "format" is checked for strings: date-time, date, time, email, hostname, ipv4, ipv6, uri,
// uri-reference, json-pointer and regex; other formats pass. "pattern" and
// "patternProperties" use RE2 (lengths and "." count code points); a pattern RE2 cannot take
// fails the compile. Numbers compare exactly whatever their representation (int64, uint64,
// double); a double without fraction is an integer; multipleOf of non-integers allows a
// relative error of 1e-12 in the quotient. Evaluation nests at most 512 levels deep; a deeper
// document fails with the internal keyword instead of exhausting the stack.
//
// The location of a failure ("field") is "(root)" for the document itself, otherwise the member
// names and array indexes on the way joined by "."; required, additionalProperties,
// propertyNames, dependencies, minProperties and similar object keywords name the object, not
// the member.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace veyra::jsonschema {

// A schema text or value that is not a usable draft-07 schema.
inline const Error kErrInvalidSchema = Error::New("invalid JSON schema");
// A document text that is not JSON.
inline const Error kErrUnreadableDocument = Error::New("cannot read JSON document");
// A document that fails its schema; the text is `FormatFailures` of the failures.
inline const Error kErrValidation = Error::New("document does not match the schema");

// The keyword whose check failed.
enum class Keyword {
  kFalse,  // the schema `false`
  kType,
  kConst,
  kEnum,
  kMultipleOf,
  kMaximum,
  kExclusiveMaximum,
  kMinimum,
  kExclusiveMinimum,
  kMinLength,
  kMaxLength,
  kPattern,
  kFormat,
  kMinItems,
  kMaxItems,
  kUniqueItems,
  kAdditionalItems,
  kContains,
  kMinProperties,
  kMaxProperties,
  kRequired,
  kAdditionalProperties,
  kDependencies,
  kPropertyNames,
  kAllOf,
  kAnyOf,
  kOneOf,
  kNot,
  kThen,
  kElse,
  kInternal,  // the validator could not finish (a document nested too deeply)
};

// The keyword as written in a schema ("false" for the false schema, "internal" for kInternal).
std::string_view KeywordName(Keyword keyword);

struct Failure {
  // "(root)" or the dotted path of the failing element.
  std::string field;
  Keyword keyword;
  // The English description, e.g. "name is required".
  std::string description;

  // "field: description".
  std::string String() const;
  bool operator==(const Failure&) const = default;
};

// "[" + the failures' `String()` separated by single blanks + "]".
std::string FormatFailures(const std::vector<Failure>& failures);

namespace internal {
struct Program;
}

class Schema {
 public:
  // Every failure of `document`, in the documented order; empty when it is valid.
  std::vector<Failure> Validate(const nlohmann::json& document) const;
  std::vector<Failure> Validate(const nlohmann::ordered_json& document) const;

  // Like `Validate(...).empty()`, but stops at the first failure.
  bool IsValid(const nlohmann::json& document) const;
  bool IsValid(const nlohmann::ordered_json& document) const;

  // Reads `text` as JSON and validates it. A text that is not JSON gives kErrUnreadableDocument
  // with the parser's explanation.
  Result<std::vector<Failure>> ValidateText(std::string_view text) const;

  // Nothing when valid; otherwise kErrValidation whose text is FormatFailures of the failures.
  Status Check(const nlohmann::json& document) const;
  Status Check(const nlohmann::ordered_json& document) const;

 private:
  friend Result<Schema> CompileAt(const nlohmann::json&, std::string_view);
  explicit Schema(std::shared_ptr<const internal::Program> program)
      : program_(std::move(program)) {}

  std::shared_ptr<const internal::Program> program_;
};

// Compiles a draft-07 schema (an object or a boolean). Every `$ref` must resolve inside the
// document (JSON pointers, `$id`s) or to the draft-07 meta-schema; every `pattern` must be
// accepted by RE2. Failures are kErrInvalidSchema with the location and the reason.
Result<Schema> Compile(const nlohmann::json& schema);
// Parses `text` and compiles it.
Result<Schema> CompileText(std::string_view text);
// Compiles the subschema at the JSON pointer `pointer` of `document` ("" is the whole document),
// resolving its `$ref`s against the whole document.
Result<Schema> CompileAt(const nlohmann::json& document, std::string_view pointer);

}  // namespace veyra::jsonschema
