// The failure texts reach clients byte for byte: one case per keyword, the locations and the
// order of failures.
#include <gtest/gtest.h>

#include <string>

#include "platform/jsonschema/schema.h"

namespace veyra::jsonschema {
namespace {

using nlohmann::json;

// Runs a schema and a document, both given as text, through CompileText, ValidateText and
// FormatFailures and returns one string to compare. A schema that does not compile or a document
// that does not parse comes back as "compile: ..." or "read: ...". Formatted failures start with
// "[", so such an error shows up as a readable mismatch instead of a dereferenced empty result.
std::string TextOf(const std::string& schema_text, const std::string& document_text) {
  auto schema = CompileText(schema_text);
  if (!schema) return "compile: " + schema.error().Text();
  auto failures = schema->ValidateText(document_text);
  if (!failures) return "read: " + failures.error().Text();
  return FormatFailures(*failures);
}

TEST(JsonSchemaMessages, EveryKeywordTemplate) {
  struct Case {
    // Compared with failures[0] alone. Keywords with branches report their own failure ahead of
    // those of the branch, so the anyOf row expects kAnyOf although a type failure follows it.
    Keyword keyword;  // of the first failure
    const char* schema;
    const char* document;
    // The whole formatted output, so a row also breaks when a failure is added, dropped or moved.
    const char* text;
  };
  // Several rows pin a choice as well as a wording. With no oneOf branch matching, the branch with
  // one failure (c) is quoted, not the one with two (a and b). In the uniqueItems row 1 equals 1.0
  // and {"b":1} equals {"b":1.0}, yet just the first pair, 0 and 3, is named. "äöü" counts as
  // three characters though it takes six bytes in UTF-8, so minLength 4 fails. Bounds are printed
  // in shortest form: 10.0 as 10 and 1e21 as 1e+21.
  const Case cases[] = {
      {Keyword::kFalse, "false", "1", "[(root): False always fails validation]"},
      {Keyword::kRequired, R"({"required":["name"]})", "{}", "[(root): name is required]"},
      {Keyword::kType, R"({"type":"string"})", "1",
       "[(root): Invalid type. Expected: string, given: integer]"},
      {Keyword::kType, R"({"type":["string","null"]})", "1.5",
       "[(root): Invalid type. Expected: string/null, given: number]"},
      {Keyword::kAnyOf, R"({"anyOf":[{"type":"string"},{"minimum":2}]})", "1",
       "[(root): Must validate at least one schema (anyOf) "
       "(root): Invalid type. Expected: string, given: integer]"},
      {Keyword::kOneOf, R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1",
       "[(root): Must validate one and only one schema (oneOf)]"},
      {Keyword::kOneOf, R"({"oneOf":[{"required":["a","b"]},{"required":["c"]}]})", "{}",
       "[(root): Must validate one and only one schema (oneOf) (root): c is required]"},
      {Keyword::kAllOf, R"({"allOf":[{"minimum":5},{"maximum":0}]})", "3",
       "[(root): Must validate all the schemas (allOf) "
       "(root): Must be greater than or equal to 5 (root): Must be less than or equal to 0]"},
      {Keyword::kNot, R"({"not":{"type":"integer"}})", "1",
       "[(root): Must not validate the schema (not)]"},
      {Keyword::kDependencies, R"({"dependencies":{"a":["b","c"]}})", R"({"a":1,"c":2})",
       "[(root): Has a dependency on b]"},
      {Keyword::kConst, R"({"properties":{"v":{"const":{"x":[1,"<"]}}}})", R"({"v":3})",
       R"([v: v does not match: {"x":[1,"<"]}])"},
      {Keyword::kEnum, R"({"enum":["a",1.5,null]})", R"("b")",
       R"([(root): (root) must be one of the following: "a", 1.5, null])"},
      {Keyword::kAdditionalItems, R"({"items":[{}],"additionalItems":false})", "[1,2,3]",
       "[(root): No additional items allowed on array]"},
      {Keyword::kMinItems, R"({"minItems":2})", "[1]",
       "[(root): Array must have at least 2 items]"},
      {Keyword::kMaxItems, R"({"maxItems":1})", "[1,2]",
       "[(root): Array must have at most 1 items]"},
      {Keyword::kUniqueItems, R"({"uniqueItems":true})", R"([1,"a",{"b":1},1.0,{"b":1.0}])",
       "[(root): integer items[0,3] must be unique]"},
      {Keyword::kContains, R"({"contains":{"type":"string"}})", "[1]",
       "[(root): At least one of the items must match]"},
      {Keyword::kMinProperties, R"({"minProperties":1})", "{}",
       "[(root): Must have at least 1 properties]"},
      {Keyword::kMaxProperties, R"({"maxProperties":1})", R"({"a":1,"b":2})",
       "[(root): Must have at most 1 properties]"},
      {Keyword::kAdditionalProperties, R"({"properties":{"a":{}},"additionalProperties":false})",
       R"({"a":1,"b":2,"c":3})",
       "[(root): Additional property b is not allowed (root): Additional property c is not "
       "allowed]"},
      {Keyword::kPropertyNames, R"({"propertyNames":{"maxLength":2}})", R"({"abc":1,"ab":2})",
       R"([(root): Property name of "abc" does not match])"},
      {Keyword::kMinLength, R"({"minLength":4})", R"("äöü")",
       "[(root): String length must be greater than or equal to 4]"},
      {Keyword::kMaxLength, R"({"maxLength":2})", R"("äöü")",
       "[(root): String length must be less than or equal to 2]"},
      {Keyword::kPattern, R"({"pattern":"^[a-z]+$"})", R"("aB")",
       "[(root): Does not match pattern '^[a-z]+$']"},
      {Keyword::kFormat, R"({"format":"ipv4"})", R"("1.2.3")",
       "[(root): Does not match format 'ipv4']"},
      {Keyword::kMultipleOf, R"({"multipleOf":0.01})", "0.015",
       "[(root): Must be a multiple of 0.01]"},
      {Keyword::kMinimum, R"({"minimum":1.5})", "1",
       "[(root): Must be greater than or equal to 1.5]"},
      {Keyword::kExclusiveMinimum, R"({"exclusiveMinimum":1})", "1.0",
       "[(root): Must be greater than 1]"},
      {Keyword::kMaximum, R"({"maximum":10.0})", "10.5",
       "[(root): Must be less than or equal to 10]"},
      {Keyword::kExclusiveMaximum, R"({"exclusiveMaximum":1e21})", "1e21",
       "[(root): Must be less than 1e+21]"},
      {Keyword::kThen, R"({"if":{"type":"integer"},"then":{"minimum":5}})", "1",
       "[(root): Must validate \"then\" as \"if\" was valid "
       "(root): Must be greater than or equal to 5]"},
      {Keyword::kElse, R"({"if":{"type":"integer"},"else":{"type":"null"}})", R"("x")",
       "[(root): Must validate \"else\" as \"if\" was not valid "
       "(root): Invalid type. Expected: null, given: string]"},
  };
  // Each row is run twice, once from text through TextOf and once from a parsed value, so that
  // both entry points and both modes have to agree.
  for (const auto& c : cases) {
    EXPECT_EQ(TextOf(c.schema, c.document), c.text) << c.schema;
    auto schema = CompileText(c.schema);
    // An assertion rather than an expectation, because the schema is dereferenced next. It ends
    // the whole test, so later rows are not run.
    ASSERT_TRUE(schema) << c.schema;
    const auto failures = schema->Validate(json::parse(c.document));
    // Keeps failures[0] below from reading an empty vector.
    ASSERT_FALSE(failures.empty()) << c.schema;
    EXPECT_EQ(failures[0].keyword, c.keyword) << c.schema;
    EXPECT_FALSE(schema->IsValid(json::parse(c.document))) << c.schema;
  }
}

// The schema applies itself to the items of each array, so validation descends as far as the
// document is nested. The depth limit has to end that walk with a failure instead of exhausting
// the stack.
TEST(JsonSchemaMessages, InternalFailureOnRunawayNesting) {
  auto schema = Compile(json::parse(R"({"items":{"$ref":"#"}})"));
  ASSERT_TRUE(schema);
  // 100000 arrays, each but the innermost holding one item. That is far beyond the 512 levels
  // named in the message.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto failures = schema->Validate(json::parse(deep));
  // Giving up is reported once, not once for each level that was being unwound.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].keyword, Keyword::kInternal);
  EXPECT_EQ(failures[0].description, "Internal Error more than 512 nested levels");
  EXPECT_FALSE(schema->IsValid(json::parse(deep)));
  // A cut-off walk below "not" fails the document rather than passing it.
  auto negated = Compile(json::parse(R"({"not":{"items":{"$ref":"#/not"}}})"));
  // The schema below "not" accepts arrays nested to any depth, so this document is invalid by the
  // plain rule as well. If the cut-off counted as an ordinary mismatch, "not" would turn it into a
  // match.
  ASSERT_TRUE(negated);
  EXPECT_FALSE(negated->IsValid(json::parse(deep)));
  ASSERT_EQ(negated->Validate(json::parse(deep)).size(), 1u);
  EXPECT_EQ(negated->Validate(json::parse(deep))[0].field, "(root)");
  // Comparing deep values for uniqueness is bounded in the same way.
  auto unique = Compile(json::parse(R"({"uniqueItems":true})"));
  // This schema has no "items", so validation itself does not descend. The depth is met when the
  // two items are compared with each other.
  ASSERT_TRUE(unique);
  const auto twice = json::parse("[" + deep + "," + deep + "]");
  ASSERT_EQ(unique->Validate(twice).size(), 1u);
  EXPECT_EQ(unique->Validate(twice)[0].keyword, Keyword::kInternal);
}

// A missing member is reported at the object that lacks it, and a wrong value at its own path,
// where an array index is a segment like any other: configuration.labels.1 is the second label.
TEST(JsonSchemaMessages, LocationsAreDottedPathsBelowTheRoot) {
  const char* schema = R"({
    "type": "object",
    "required": ["name", "id"],
    "properties": {
      "name": {"type": "string", "pattern": "^[a-zA-Z][\\w-]{2,50}$"},
      "configuration": {
        "type": "object",
        "required": ["endpoint"],
        "properties": {
          "labels": {"type": "array", "items": {"type": "string"}},
          "endpoint": {"properties": {"port": {"maximum": 65535}}}
        }
      }
    }
  })";
  EXPECT_EQ(TextOf(schema, R"({"id":"1"})"), "[(root): name is required]");
  // Missing names follow the order of the "required" list, here name before id, and are not
  // sorted.
  EXPECT_EQ(TextOf(schema, "{}"), "[(root): name is required (root): id is required]");
  // "name" stands before "configuration" in the text but is reported after it, because
  // ValidateText visits members in sorted order. The pattern needs a letter and at least two more
  // characters, so "x" fails while "abc" below passes.
  EXPECT_EQ(TextOf(schema, R"({"id":"1","name":"x","configuration":{"labels":["a",2]}})"),
            "[configuration: endpoint is required "
            "configuration.labels.1: Invalid type. Expected: string, given: integer "
            "name: Does not match pattern '^[a-zA-Z][\\w-]{2,50}$']");
  EXPECT_EQ(TextOf(schema, R"({"id":"1","name":"abc","configuration":{"endpoint":{"port":1e6}}})"),
            "[configuration.endpoint.port: Must be less than or equal to 65535]");
  // "required" and "properties" say nothing about an array, so the type failure stands alone.
  EXPECT_EQ(TextOf(schema, "[]"), "[(root): Invalid type. Expected: object, given: array]");
}

// "additionalProperties" reaches the schema false through two references, closed and then none.
// The failure must still read as an additional property of the enclosing object, not as "a: False
// always fails validation".
TEST(JsonSchemaMessages, ClosedObjectsNameEveryAdditionalMember) {
  const char* schema = R"({
    "definitions": {"none": false, "closed": {"$ref": "#/definitions/none"}},
    "required": ["b", "d"],
    "properties": {"b": {"type": "string"}, "d": {}},
    "additionalProperties": {"$ref": "#/definitions/closed"}
  })";
  // The missing d comes first, then the members in sorted order a, b, c. The type failure of b
  // therefore falls between the two refused members.
  EXPECT_EQ(TextOf(schema, R"({"c":1,"b":2,"a":3})"),
            "[(root): d is required (root): Additional property a is not allowed "
            "b: Invalid type. Expected: string, given: integer "
            "(root): Additional property c is not allowed]");
  EXPECT_EQ(TextOf(schema, R"({"b":"x","d":null})"), "[]");
}

// The same text is parsed into two object types. json keeps its members sorted by name and
// ordered_json keeps them as written, and the failures follow whichever order the object has.
TEST(JsonSchemaMessages, MembersInTheDocumentsOrder) {
  auto schema = Compile(json::parse(R"({"additionalProperties":{"type":"string"}})"));
  ASSERT_TRUE(schema);
  const char* text = R"({"b":1,"a":2})";
  EXPECT_EQ(FormatFailures(schema->Validate(json::parse(text))),
            "[a: Invalid type. Expected: string, given: integer "
            "b: Invalid type. Expected: string, given: integer]");
  EXPECT_EQ(FormatFailures(schema->Validate(nlohmann::ordered_json::parse(text))),
            "[b: Invalid type. Expected: string, given: integer "
            "a: Invalid type. Expected: string, given: integer]");
}

TEST(JsonSchemaMessages, FormattingHelpers) {
  // No failures still give the brackets, not an empty string.
  EXPECT_EQ(FormatFailures({}), "[]");
  // String() joins location and description and leaves the keyword out.
  const Failure failure{"a.0", Keyword::kRequired, "b is required"};
  EXPECT_EQ(failure.String(), "a.0: b is required");
  EXPECT_EQ(KeywordName(Keyword::kExclusiveMaximum), "exclusiveMaximum");
  // kFalse stands for the schema false, which is no keyword, but it has a name too.
  EXPECT_EQ(KeywordName(Keyword::kFalse), "false");

  auto schema = CompileText(R"({"required":["name"]})");
  ASSERT_TRUE(schema);
  // Check folds the failures into one error whose text is that of FormatFailures. Callers tell an
  // invalid document from an unreadable one by the error code, kErrValidation here and
  // kErrUnreadableDocument below.
  const Status status = schema->Check(json::object());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrValidation));
  EXPECT_EQ(status.error().Text(), "[(root): name is required]");
  EXPECT_TRUE(schema->Check(json{{"name", 1}}));

  auto unreadable = schema->ValidateText("{\"name\":");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Is(kErrUnreadableDocument));
  // rfind with position 0 tests for a prefix. What follows is the JSON parser's own wording, which
  // is not pinned here.
  EXPECT_EQ(unreadable.error().Text().rfind("cannot read JSON document: parse error", 0), 0u)
      << unreadable.error().Text();
}

}  // namespace
}  // namespace veyra::jsonschema
