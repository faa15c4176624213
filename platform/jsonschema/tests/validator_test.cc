// What the test suite leaves open: exact numbers across representations, formats, RE2
// patterns, reference resolution, schemas refused at compile time and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/jsonschema/regex.h"
#include "platform/jsonschema/schema.h"

// Counts allocations, to show that validating a valid document allocates nothing. The replaced
// operators pair malloc with free; g++ cannot see that once it inlines them, hence the pragma.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<long> allocations{0};

// Array and nothrow forms of new end up here by default, so they are counted too; a direct call of
// malloc is not. Relaxed order is enough because the counter guards no other data.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new has to return a usable pointer, so a request for
  // nothing becomes one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, since the compiler may call either
// for memory that came from malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace veyra::jsonschema {
namespace {

using nlohmann::json;

// Holds parsed values rather than text, so that a case can fix how a number is stored and can use
// NaN or infinity, which JSON text cannot express.
struct Case {
  json schema;
  json document;
  bool valid;
};

// Compiles each schema and asks for the verdict in both modes. A failed assertion leaves this
// helper alone: the remaining cases are skipped, but the calling test goes on.
void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto schema = Compile(c.schema);
    ASSERT_TRUE(schema) << c.schema.dump() << ": " << schema.error().Text();
    EXPECT_EQ(schema->IsValid(c.document), c.valid) << c.schema.dump() << " " << c.document.dump();
    EXPECT_EQ(schema->Validate(c.document).empty(), c.valid)
        << c.schema.dump() << " " << c.document.dump();
  }
}

TEST(JsonSchemaValidator, NumbersCompareExactlyAcrossRepresentations) {
  // 2^64 - 1. As a double it rounds up to 2^64, so a comparison made in doubles could not tell it
  // from max_u64 - 1 or from 18446744073709551616.0.
  const uint64_t max_u64 = std::numeric_limits<uint64_t>::max();
  // -2^63, which a double holds exactly, whereas min_i64 + 1 would round back to it.
  const int64_t min_i64 = std::numeric_limits<int64_t>::min();
  // Signed, unsigned and double values meet here in mixed pairs. Read as signed, max_u64 would be
  // -1 and wrongly satisfy "maximum" -1. 2^63 + 1 is odd but rounds to the even 2^63 as a double,
  // so multipleOf 2 needs integer arithmetic. Dividing 0.3 by 0.1 in doubles gives
  // 2.9999999999999996, yet 0.3 must count as a multiple. The constant max_u64 differs from
  // 18446744073709551615.0 because that literal is already rounded to 2^64.
  ExpectCases({
      // 2^53 + 1 has no double; the double 2^53 is below it.
      {{{"maximum", 9007199254740992.0}}, json(int64_t{9007199254740993}), false},
      {{{"maximum", int64_t{9007199254740993}}}, json(9007199254740992.0), true},
      {{{"exclusiveMaximum", int64_t{9007199254740993}}}, json(9007199254740992.0), true},
      {{{"maximum", max_u64 - 1}}, json(max_u64), false},
      {{{"maximum", 18446744073709551616.0}}, json(max_u64), true},
      {{{"exclusiveMaximum", 18446744073709551616.0}}, json(max_u64), true},
      {{{"minimum", min_i64 + 1}}, json(min_i64), false},
      {{{"minimum", -9223372036854775808.0}}, json(min_i64), true},
      {{{"minimum", -1}}, json(max_u64), true},
      {{{"maximum", -1}}, json(max_u64), false},
      {{{"minimum", 0.5}}, json(0), false},
      {{{"exclusiveMinimum", -0.5}}, json(0), true},
      // Values converted from protobuf arrive as doubles.
      {{{"type", "integer"}}, json(1000.0), true},
      {{{"type", "integer"}}, json(1e300), true},
      {{{"type", "integer"}}, json(0.5), false},
      {{{"type", "integer"}}, json(std::numeric_limits<double>::infinity()), false},
      {{{"type", "number"}}, json(max_u64), true},
      {{{"multipleOf", 0.0001}}, json(0.0075), true},
      {{{"multipleOf", 0.0001}}, json(0.00751), false},
      {{{"multipleOf", 0.1}}, json(0.3), true},
      {{{"multipleOf", 0.01}}, json(19.99), true},
      {{{"multipleOf", 3}}, json(max_u64), true},
      {{{"multipleOf", 2}}, json(uint64_t{9223372036854775809ULL}), false},
      {{{"multipleOf", 2.0}}, json(min_i64), true},
      {{{"multipleOf", 7}}, json(min_i64), false},
      {{{"const", 1}}, json(1.0), true},
      {{{"const", max_u64}}, json(18446744073709551615.0), false},
      {{{"enum", {{1, 2}}}}, json::parse("[1.0, 2]"), true},
      {{{"const", {{"a", 0}}}}, json::parse(R"({"a":-0.0})"), true},
      // NaN is no number any bound could hold.
      {{{"minimum", 0}}, json(std::nan("")), false},
      {{{"maximum", 0}}, json(std::nan("")), false},
      {{{"multipleOf", 1}}, json(std::nan("")), false},
  });
}

TEST(JsonSchemaValidator, Formats) {
  // Builds a schema with "format" as its single keyword, so the verdict depends on the format
  // check alone.
  auto f = [](const char* format) { return json{{"format", format}}; };
  // Many refused values sit just beside an accepted one. 29 February exists in 2024 but not in
  // 2023, second 60 is allowed but hour 24 is not, and a host label may have 63 characters, so 64
  // fail. "//localhost/path" lacks the scheme a uri needs. In a JSON pointer "~" must be followed
  // by 0 or 1, so "/a~2" fails. The last two rows show that an unknown format and a value that is
  // no string both pass.
  ExpectCases({
      {f("date-time"), "2026-12-14T13:29:14Z", true},
      {f("date-time"), "2026-12-14t13:29:14.123+01:00", true},
      {f("date-time"), "2024-02-29T23:59:60Z", true},
      {f("date-time"), "2023-02-29T10:00:00Z", false},
      {f("date-time"), "2026-12-14 13:29:14Z", false},
      {f("date-time"), "2026-12-14T13:29:14", false},
      {f("date-time"), "2026-12-14T24:00:00Z", false},
      {f("email"), "joe.bloggs@example.com", true},
      {f("email"), "joe..bloggs@example.com", false},
      {f("email"), "joe@", false},
      {f("email"), "joe bloggs@example.com", false},
      {f("hostname"), "plc-1.factory.example", true},
      {f("hostname"), "-plc.example", false},
      {f("hostname"), std::string(64, 'a') + ".example", false},
      {f("ipv4"), "192.168.0.10", true},
      {f("ipv4"), "192.168.0.256", false},
      {f("ipv4"), "192.168.00.1", false},
      {f("ipv4"), "1.2.3.4.5", false},
      {f("ipv6"), "::ffff:192.168.0.1", true},
      {f("ipv6"), "fe80::1%eth0", false},
      {f("ipv6"), "12345::", false},
      {f("uri"), "opc.tcp://localhost:4840/path?q=1#f", true},
      {f("uri"), "//localhost/path", false},
      {f("uri"), "http://exa mple.com", false},
      {f("uri-reference"), "../folder/file.json#/definitions/a", true},
      {f("uri-reference"), "http://[::1]:80/", true},
      {f("uri-reference"), "\\\\WINDOWS\\share", false},
      {f("regex"), "^[a-z]+(\\d{2})?$", true},
      {f("regex"), "^(abc]", false},
      {f("json-pointer"), "/a~1b/0", true},
      {f("json-pointer"), "/a~2", false},
      {f("no-such-format"), "anything", true},
      {f("ipv4"), 12, true},
  });
}

TEST(JsonSchemaValidator, PatternsUseRe2) {
  ExpectCases({
      {{{"pattern", "\\u00e9"}}, "caf\u00e9", true},
      {{{"pattern", "^.$"}}, "\u00e9", true},
      {{{"pattern", "a+"}}, "xxaaxx", true},
      {{{"pattern", "^a+$"}}, "aa\n", false},
      {{{"patternProperties", {{"^x-", {{"type", "string"}}}}}, {"additionalProperties", false}},
       {{"x-a", "1"}},
       true},
      {{{"patternProperties", {{"^x-", {{"type", "string"}}}}}, {"additionalProperties", false}},
       {{"y", "1"}},
       false},
  });
  // Lookahead, a back reference and lookbehind, which RE2 does not support. They have to be
  // refused when the schema is compiled, with the place in the schema named, and not when a
  // document is checked.
  for (const char* pattern : {"(?=a)b", "(a)\\1", "(?<!a)b"}) {
    auto schema = Compile(json{{"pattern", pattern}});
    ASSERT_FALSE(schema) << pattern;
    EXPECT_TRUE(schema.error().Is(kErrInvalidSchema));
    EXPECT_NE(schema.error().Text().find("not supported by RE2"), std::string::npos)
        << schema.error().Text();
    EXPECT_NE(schema.error().Text().find("#/pattern"), std::string::npos);
  }
  // The member names of "patternProperties" are patterns too and are refused in the same way.
  EXPECT_FALSE(Compile(json{{"patternProperties", {{"(?=x)", json::object()}}}}));
}

// Whole-text patterns of character classes are answered without RE2; the answers must be
// RE2's, for the patterns taken that way and for those left to RE2.
TEST(JsonSchemaValidator, SimplePatternsAgreeWithRe2) {
  struct Pattern {
    const char* text;
    // Whether the pattern is expected to be answered without RE2. It is checked as well as the
    // matches, since a pattern that silently moved to the other side would still give correct
    // answers.
    bool simple;
  };
  // In "^a*a$" a greedy run takes the last a that the rest still needs, so it is left to RE2; in
  // "^[a-z]+-[0-9]*$" the hyphen is outside the first class and ends the run clearly. "^a|b$"
  // means "^a" or "b$", so neither half covers the whole text. In "^a\\$" the dollar is an escaped
  // character and no end anchor. A "]" placed first in a class, as in "^[]a]x?$", is an ordinary
  // member of it.
  const Pattern patterns[] = {
      {"^[a-zA-Z][\\w-]{2,50}$", true},
      {"^[0-9]+$", true},
      {"^\\d{1,3}\\.\\d{1,3}$", false},
      {"^\\d+\\.[a-z]{1,3}$", true},
      {"^[a-z]+-[0-9]*$", true},
      {"^[A-Z]{2}[0-9]{4}$", true},
      {"^/[\\w/.-]*$", true},
      {"^[]a]x?$", true},
      {"^$", true},
      {"^a*a$", false},
      {"^[a-z]+[0-9a-f]$", false},
      {"^a+?$", false},
      {"^[^a]+$", false},
      {"^.+$", true},
      {"^.*$", true},
      {"^a.{2}$", true},
      {"^.{1,2}$", true},
      {"^[0-9]+.$", false},
      {"^.*a$", false},
      {"^a|b$", false},
      {"^a\\$", false},
      {"[0-9]+", false},
      {"^(ab)+$", false},
      {"^\\D+$", false},
  };
  // The escaped bytes \xc3\xa4 are one character in UTF-8, which matters to patterns with a dot
  // and a count. "a\xc3" ends in the middle of a character, and the line feeds test both the dot
  // and the end anchor.
  const char* texts[] = {
      "",           "a",          "ab",
      "abc",        "a-b",        "abc-",
      "abc-123",    "x1_-",       "1abc",
      "123",        "12a",        "1.2",
      "12.abc",     "1.abcd",     "123.456",
      "1234.5",     "AB1234",     "AB123",
      "/a/b.c",     "a/b",        "]",
      "]x",         "aa",         "a$",
      "abcd\n",     "ab\xc3\xa4", "\xc3\xa4",
      "a\xc3\xa4",  "a\r\t",      "\n",
      "12\xc3\xa4", "a\xc3",      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  // Longer than eight bytes, with a line feed or a byte outside ASCII in the first word, the
  // second word or the tail.
  const char* long_texts[] = {"abc\ndefghijk",
                              "abcdefghij\nklmnopq",
                              "abcdefghijklmnopq\n",
                              "\xc3\xa4"
                              "bcdefghijk",
                              "abcdefghij\xc3\xa4klmnop",
                              "abcdefghijklmnop",
                              "abcdefghij\xc3klmnop",
                              "abcdefgh\xc3\xa4\n"};
  std::vector<const char*> all(std::begin(texts), std::end(texts));
  all.insert(all.end(), std::begin(long_texts), std::end(long_texts));
  for (const auto& p : patterns) {
    std::string error;
    auto regex = internal::Regex::Compile(p.text, &error);
    ASSERT_TRUE(regex) << p.text << ": " << error;
    // Checked apart from the matches below, which hold for either way of answering.
    EXPECT_EQ(regex->simple(), p.simple) << p.text;
    RE2::Options options;
    // Keeps RE2 from writing its own messages to the log.
    options.set_log_errors(false);
    const RE2 reference(p.text, options);
    ASSERT_TRUE(reference.ok());
    for (const char* text : all) {
      // PartialMatch looks for the pattern anywhere in the text, as Search does; the anchors in a
      // pattern are what tie it to the whole text.
      const bool expected = RE2::PartialMatch(text, reference);
      EXPECT_EQ(regex->Search(text), expected) << p.text << " on \"" << text << "\"";
      // The same bytes from another place in memory: the answer must not depend on where the text
      // lies or on what follows its end.
      EXPECT_EQ(regex->Search(std::string(text)), expected) << p.text << " on \"" << text << "\"";
    }
  }
}

TEST(JsonSchemaValidator, ReferencesResolveInsideTheDocument) {
  // An "$id" changes the base against which references below it resolve. Inside nested,
  // "#/definitions/flag" means nested's own definitions, as the root has no flag, and
  // "../root.json" leads back from nested/schema.json to the root. The reference in "odd" is
  // decoded in two steps: %25 becomes %, then ~1 becomes / and ~0 becomes ~, which gives the name
  // a~b/c%d. "meta" points at the draft-07 schema, which this document does not contain.
  const json schema = json::parse(R"({
    "$id": "http://example.com/root.json",
    "definitions": {
      "port": {"type": "integer", "minimum": 1, "maximum": 65535},
      "named": {"$id": "#named", "required": ["name"]},
      "nested": {
        "$id": "nested/schema.json",
        "definitions": {"flag": {"type": "boolean"}},
        "properties": {"on": {"$ref": "#/definitions/flag"}, "up": {"$ref": "../root.json#/definitions/port"}}
      },
      "a~b/c%d": {"type": "string"}
    },
    "properties": {
      "port": {"$ref": "#/definitions/port"},
      "thing": {"$ref": "#named"},
      "nested": {"$ref": "http://example.com/nested/schema.json"},
      "odd": {"$ref": "#/definitions/a~0b~1c%25d"},
      "meta": {"$ref": "http://json-schema.org/draft-07/schema#"},
      "list": {"items": [{"type": "string"}, {"$ref": "#/properties/list/items/0"}]}
    }
  })");
  // Values that fail show which schema was reached: "up" 0 is below the minimum of 1 in the root's
  // port, and 2 in "list" meets the string schema of item 0.
  ExpectCases({
      {schema, json::parse(R"({"port": 80, "thing": {"name": 1}, "odd": "x"})"), true},
      {schema, json::parse(R"({"port": 0})"), false},
      {schema, json::parse(R"({"thing": {}})"), false},
      {schema, json::parse(R"({"nested": {"on": true, "up": 22}})"), true},
      {schema, json::parse(R"({"nested": {"on": 1}})"), false},
      {schema, json::parse(R"({"nested": {"up": 0}})"), false},
      {schema, json::parse(R"({"odd": 1})"), false},
      {schema, json::parse(R"({"meta": {"type": "string"}})"), true},
      {schema, json::parse(R"({"meta": {"type": 12}})"), false},
      {schema, json::parse(R"({"list": ["a", 2]})"), false},
  });

  // A subschema compiled on its own still resolves against the whole document, as the
  // schemas of written values and action inputs inside a thing schema do.
  auto port = CompileAt(schema, "/properties/port");
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_TRUE(port->IsValid(json(443)));
  // The location is relative to the document being checked, not to the place of the subschema,
  // hence "(root)" and not "port".
  EXPECT_EQ(FormatFailures(port->Validate(json(70000))),
            "[(root): Must be less than or equal to 65535]");
  // A pointer that leads nowhere is an error and does not give a schema that accepts everything.
  EXPECT_FALSE(CompileAt(schema, "/properties/none"));
}

// Every member finds its own schema in "properties", whatever its name is alike to, in a
// std::map and in an ordered object alike.
TEST(JsonSchemaValidator, EveryMemberNameFindsItsSchema) {
  const std::string long_name = std::string(70, 'x');
  // Names that are alike stand next to each other, often with the same length and one differing
  // character. The empty string is a valid member name as well.
  const std::vector<std::string> names = {
      "", "a", "maximum", "minimum", "readOnly", "quantity", "sampling_interval",
      "sampling_intervaL", "0123456789abcdef", "0123456789abcdeg", long_name + "a", long_name + "b",
      // Alike in their first and last 8 bytes.
      "abcdefgh-A-0123456789ijklmnopq", "abcdefgh-B-0123456789ijklmnopq",
      long_name + "-A-" + long_name, long_name + "-B-" + long_name};
  json properties = json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    // Types alternate, so two similar neighbours have opposite ones. Mixing up "maximum" and
    // "minimum", for instance, makes a right value fail and a wrong one pass.
    properties[names[i]] = {{"type", i % 2 == 0 ? "string" : "number"}};
  }
  for (const bool closed : {false, true}) {
    json schema_json = {{"properties", properties}};
    if (closed) schema_json["additionalProperties"] = false;
    auto schema = Compile(schema_json);
    ASSERT_TRUE(schema);
    for (size_t i = 0; i < names.size(); ++i) {
      const json right = i % 2 == 0 ? json("text") : json(1.5);
      const json wrong = i % 2 == 0 ? json(1.5) : json("text");
      const std::string& name = names[i];
      EXPECT_TRUE(schema->IsValid(json{{name, right}})) << name;
      EXPECT_TRUE(schema->IsValid(nlohmann::ordered_json{{name, right}})) << name;
      EXPECT_FALSE(schema->IsValid(json{{name, wrong}})) << name;
      EXPECT_FALSE(schema->IsValid(nlohmann::ordered_json{{name, wrong}})) << name;
      // "b" has no schema either, which a closed object reports too.
      std::vector<Keyword> keywords;
      // "b" comes before or after the tested name in sorted order, so its failure may stand on
      // either side of the type failure.
      for (const auto& failure : schema->Validate(json{{"b", true}, {name, wrong}})) {
        keywords.push_back(failure.keyword);
      }
      std::vector<Keyword> expected = {Keyword::kType};
      // For "a", which sorts before "b", the type failure comes first; for "maximum" the refused
      // "b" does. An open object reports the type failure alone.
      if (closed)
        expected.insert(name < "b" ? expected.end() : expected.begin(),
                        Keyword::kAdditionalProperties);
      EXPECT_EQ(keywords, expected) << name;
      // An empty name has no character to replace, and size() - 1 would wrap around.
      if (name.empty()) continue;
      // Names of the same length that have no schema.
      for (const size_t at : {name.size() - 1, name.size() / 2}) {
        std::string unknown = name;
        // None of the names contains "~", so the changed name is certain to have no schema. Its
        // value passes in an open object and is refused in a closed one.
        unknown[at] = '~';
        EXPECT_EQ(schema->IsValid(json{{unknown, wrong}}), !closed) << unknown;
        EXPECT_EQ(schema->IsValid(nlohmann::ordered_json{{unknown, wrong}}), !closed) << unknown;
      }
    }
  }

  // Every member is visited, in objects of every size.
  json many = json::object();
  // The names "100" to "139" have equal length, so their sorted order is also their numeric order.
  for (int i = 0; i < 40; ++i) many[std::to_string(100 + i)] = {{"type", "string"}};
  auto every = Compile(json{{"properties", many}});
  ASSERT_TRUE(every);
  for (int size = 1; size <= 40; ++size) {
    json document = json::object();
    for (int i = 0; i < size; ++i) document[std::to_string(100 + i)] = "text";
    EXPECT_TRUE(every->IsValid(document)) << size;
    // Puts a number in each position in turn. A member that was skipped would show up as a
    // document wrongly accepted.
    for (int wrong = 0; wrong < size; ++wrong) {
      json changed = document;
      changed[std::to_string(100 + wrong)] = wrong;
      EXPECT_FALSE(every->IsValid(changed)) << size << " " << wrong;
      const auto failures = every->Validate(changed);
      ASSERT_EQ(failures.size(), 1u) << size << " " << wrong;
      EXPECT_EQ(failures[0].field, std::to_string(100 + wrong));
    }
  }

  // Required names are found whatever their values.
  auto required = CompileText(
      R"({"properties": {"a": {"type": "string"}, "maximum": {}}, "required": ["maximum", "a"]})");
  ASSERT_TRUE(required);
  EXPECT_TRUE(required->IsValid(json{{"a", "x"}, {"maximum", 1}}));
  // "minimum" has the length of "maximum" and differs in two letters, so it must not stand in for
  // the missing name.
  EXPECT_EQ(FormatFailures(required->Validate(json{{"a", "x"}, {"minimum", 1}})),
            "[(root): maximum is required]");
  // A member whose value is null is present, so just "a" is missing.
  EXPECT_EQ(FormatFailures(required->Validate(json{{"maximum", nullptr}})),
            "[(root): a is required]");
}

TEST(JsonSchemaValidator, RefusesUnusableSchemas) {
  // A reference to "#" beside nothing else, and the pair a and b, lead back to themselves without
  // moving on in the document, so they could never be decided. A bad pattern is refused even in a
  // definition that nothing refers to. The last text lacks its closing brace: unreadable text
  // gives the same error code as an unusable schema.
  const char* cases[] = {
      R"(5)",
      R"({"type": "strng"})",
      R"({"type": 1})",
      R"({"minLength": -1})",
      R"({"maxItems": 1.5})",
      R"({"multipleOf": 0})",
      R"({"required": [1]})",
      R"({"allOf": []})",
      R"({"properties": {"a": 1}})",
      R"({"$ref": "#/definitions/missing"})",
      R"({"$ref": "http://elsewhere.example/schema.json"})",
      R"({"$ref": "#"})",
      R"({"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}},
          "$ref": "#/definitions/a"})",
      R"j({"definitions": {"unused": {"pattern": "(?=x)"}}})j",
      R"({"$schema": "http://json-schema.org/draft-04/schema#"})",
      R"({"items": "x"})",
      R"({"type": "object")",
  };
  for (const char* text : cases) {
    auto schema = CompileText(text);
    ASSERT_FALSE(schema) << text;
    EXPECT_TRUE(schema.error().Is(kErrInvalidSchema)) << text;
  }
  // The location runs down to the offending keyword, not just to the subschema that holds it.
  EXPECT_EQ(CompileText(R"({"properties": {"a": {"minLength": -1}}})").error().Text(),
            "invalid JSON schema at #/properties/a/minLength: must be a non-negative integer");
  EXPECT_TRUE(CompileText(R"({"$schema": "http://json-schema.org/draft-07/schema#"})"));
  // Unknown formats and keywords are ignored along with their content: {"type": 5} would be
  // refused if it were read as a schema.
  EXPECT_TRUE(CompileText(R"({"format": "anything", "unknownKeyword": {"type": 5}})"));
}

TEST(JsonSchemaValidator, CompiledSchemaIsSharedByThreads) {
  auto schema = CompileText(R"({
    "type": "object",
    "required": ["name"],
    "properties": {"name": {"type": "string", "pattern": "^[a-z]+$"}, "n": {"multipleOf": 3}}
  })");
  ASSERT_TRUE(schema);
  const json good = {{"name", "abc"}, {"n", 9}};
  const json bad = {{"name", "ABC"}, {"n", 10}};
  // "n" sorts before "name", and 10 is no multiple of 3, so both failures appear in this fixed
  // order.
  const std::string bad_text =
      "[n: Must be a multiple of 3 name: Does not match pattern '^[a-z]+$']";
  std::vector<std::thread> threads;
  // One counter per thread. Different elements of a vector of int may be written at the same time
  // without a lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The copy is made here on the main thread, before the new thread starts. The lambda is not
    // mutable, so the copy is const inside it and is used through const methods.
    threads.emplace_back([&, t, copy = *schema] {
      for (int i = 0; i < 500; ++i) {
        if (!copy.IsValid(good) || FormatFailures(copy.Validate(bad)) != bad_text) {
          ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read once the threads have been joined, not earlier.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(JsonSchemaValidator, ValidDocumentsAllocateNothing) {
  // The schema mixes keywords that can hold a failure inside a passing document. For "mode" 3 the
  // first anyOf branch fails before the second matches, and below "not" the missing "port" is a
  // failure that makes the document pass. Such inner failures must not allocate either.
  auto schema = CompileText(R"({
    "type": "object",
    "required": ["name", "configuration"],
    "additionalProperties": false,
    "properties": {
      "name": {"type": "string", "pattern": "^[a-zA-Z][\\w-]{2,50}$", "maxLength": 50},
      "configuration": {"$ref": "#/definitions/configuration"},
      "tags": {"type": "array", "items": {"enum": ["a", "b", 1]}, "uniqueItems": true},
      "interval": {"type": "integer", "minimum": 10, "multipleOf": 5},
      "mode": {"anyOf": [{"const": "auto"}, {"type": "integer"}]}
    },
    "definitions": {
      "configuration": {
        "type": "object",
        "properties": {"endpoint": {"type": "string", "format": "hostname"}},
        "patternProperties": {"^x-": {"type": "string", "pattern": "(a|b)+"}},
        "if": {"required": ["endpoint"]},
        "then": {"not": {"required": ["port"]}}
      }
    }
  })");
  ASSERT_TRUE(schema) << schema.error().Text();
  const json document = json::parse(R"({
    "name": "press-1",
    "configuration": {"endpoint": "plc.example", "x-mode": "abba"},
    "tags": ["a", "b", 1],
    "interval": 1000.0,
    "mode": 3
  })");
  // This first run also takes one-off work out of the measurement, such as the matching state RE2
  // builds while it searches.
  ASSERT_TRUE(schema->IsValid(document));
  const long before = allocations.load();
  bool valid = schema->IsValid(document);
  // Validate stands to the left of &&, so it runs whatever the quick check answered. With no
  // failures it returns an empty vector, which needs no memory.
  valid = schema->Validate(document).empty() && valid;
  const long after = allocations.load();
  // Checked after the second reading of the counter, since the test macros may allocate on their
  // own.
  EXPECT_TRUE(valid);
  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace veyra::jsonschema
