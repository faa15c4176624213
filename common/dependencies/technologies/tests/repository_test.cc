/*
 * Tests the technology registry in two ways: against the tree built into the program, read through
 * free functions such as GetTechnology, and against small registries that the tests fill
 * themselves. The built-in tests pin which technologies exist and what their schemas accept, so a
 * changed schema shows up here as a different key set or failure text. The other tests follow a
 * technology's texts from files, which LoadRepository gathers into a descriptor per folder,
 * through Compile, which makes a Technology of a descriptor, to the registry that holds it by
 * name.
 */
#include "common/dependencies/technologies/repository.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"

namespace veyra::dependencies::technologies {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Looks up one built-in technology. It returns a value, so it cannot use ASSERT; an unknown name
// records a failure and gives null. The callers dereference the result at once, so they must pass
// registered names.
std::shared_ptr<const Technology> Get(const std::string& name) {
  auto tech = GetTechnology(Names{name});
  EXPECT_TRUE(tech) << name;
  return tech ? *tech : nullptr;
}

// Collects the keys into an ordered set, so that comparisons do not depend on the order in which
// the map is iterated.
std::set<std::string> Keys(const auto& map) {
  std::set<std::string> out;
  for (const auto& [key, value] : map) out.insert(key);
  return out;
}

TEST(BuiltInTree, RegistersTheTenTechnologiesInByteOrder) {
  // Comparing the whole vector pins the order as well as the names. A technology added to the tree
  // needs its place here, a row in the table of ReadOnlyMarksAndDerivedTables, and a change to the
  // amount and names in the log line expected at the end.
  Names visited;
  AllTechnologies([&](const auto& tech) { visited.push_back(tech->Name); });
  EXPECT_EQ(visited,
            (Names{"coap", "modbus.tcp", "mqtt.generic", "opc.ua", "ovrant.brannic", "ovrant.ptl",
                   "ovrant.quillo4mobile", "ovrant.rfid", "siemens.s7", "virtual.virtual"}));
  for (const auto& name : visited) {
    auto tech = Get(name);
    // The virtual technology is the exception among the ten: it has neither an agent schema nor a
    // default thing.
    const bool virtual_tech = name == "virtual.virtual";
    EXPECT_TRUE(tech->ThingSchema) << name;
    EXPECT_TRUE(tech->PropSchema) << name;
    EXPECT_EQ(tech->AgentSchema.has_value(), !virtual_tech) << name;
    EXPECT_EQ(tech->DefaultThing.size(), virtual_tech ? 0u : 1u) << name;
    for (const auto* texts : {&tech->Descriptor.ThingSchema, &tech->Descriptor.PropertySchema}) {
      EXPECT_EQ(Keys(*texts), (std::set<std::string>{"de", "en", "zh"})) << name;
    }
    // Every named property is read-only, so nothing is writable through the technology.
    EXPECT_TRUE(tech->PropWrites.empty()) << name;
  }
}

TEST(BuiltInTree, GetTechnologyTakesTheFirstRegisteredType) {
  // The caller's order decides, not the registry's: modbus.tcp comes first in byte order, yet
  // virtual.virtual is returned because the list names it first. Types that are not registered are
  // skipped, so "unknown" before "opc.ua" does no harm.
  auto tech = GetTechnology(Names{"virtual.virtual", "modbus.tcp"});
  ASSERT_TRUE(tech);
  EXPECT_EQ((*tech)->Name, "virtual.virtual");
  tech = GetTechnology(Names{"unknown", "opc.ua"});
  ASSERT_TRUE(tech);
  EXPECT_EQ((*tech)->Name, "opc.ua");
  // An empty list, an unknown name and a name in the wrong letter case end in the same error.
  for (const Names& types : {Names{}, Names{"unknown"}, Names{"Modbus.TCP"}}) {
    auto missing = GetTechnology(types);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(kErrNotSupported));
    EXPECT_EQ(missing.error().Text(), "technology not supported");
  }
}

TEST(BuiltInTree, TranslationsTakeTheLanguageKeyExactly) {
  auto en = GetThingTranslation("opc.ua", "en");
  auto de = GetThingTranslation("opc.ua", "de");
  ASSERT_TRUE(en && de);
  // Different texts show that the language key selects the file; a lookup that ignored the key
  // would pass the check before this one.
  EXPECT_NE(*en, *de);
  EXPECT_TRUE(GetPropertyTranslation("virtual.virtual", "zh"));
  EXPECT_TRUE(GetAgentTranslation("mqtt.generic", "de"));
  // The reasons for a miss are told apart only by this table. Callers get one error for an absent
  // technology, schema or language, and have to canonicalize a tag or fall back to its base
  // language themselves.
  const std::pair<Result<std::string_view>, const char*> missing[] = {
      {GetAgentTranslation("virtual.virtual", "en"), "no agent schema"},
      {GetThingTranslation("opc.ua", "fr"), "no file in that language"},
      {GetThingTranslation("opc.ua", "en-US"), "no fall-back to the base language"},
      {GetThingTranslation("opc.ua", "EN"), "no case folding"},
      {GetPropertyTranslation("unknown", "en"), "unknown technology"},
  };
  for (const auto& [result, why] : missing) {
    ASSERT_FALSE(result) << why;
    EXPECT_TRUE(result.error().Is(kErrNotFound)) << why;
    EXPECT_EQ(result.error().Text(), "technology or translation not found");
  }
}

TEST(BuiltInTree, FindDefaultOnlyForTheTechnologysOwnType) {
  EXPECT_FALSE(Get("virtual.virtual")->FindDefault(Names{"virtual.virtual"}));
  auto modbus = Get("modbus.tcp");
  // The technology's own type is found at any position in the list, here the second. What comes
  // back is the factory text of the descriptor, unchanged.
  auto factory = modbus->FindDefault(Names{"virtual.virtual", "modbus.tcp"});
  ASSERT_TRUE(factory);
  EXPECT_EQ(*factory, modbus->Descriptor.DefaultThings.at("modbus.tcp"));
  EXPECT_FALSE(modbus->FindDefault(Names{"opc.ua"}));
  EXPECT_FALSE(modbus->FindDefault(Names{}));
}

TEST(BuiltInTree, ReadOnlyMarksAndDerivedTables) {
  auto quillo = Get("ovrant.quillo4mobile");
  ASSERT_EQ(Keys(quillo->AttributeReadOnly), (std::set<std::string>{"configuration"}));
  // A mark is either true, for a whole attribute, or a struct that names the read-only members.
  // Here it is a struct, so members of configuration other than modules and firmware carry no
  // mark.
  const auto& mark = quillo->AttributeReadOnly.at("configuration");
  ASSERT_TRUE(mark.has_struct_value());
  const auto& fields = mark.struct_value().fields();
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_TRUE(fields.at("modules").bool_value());
  EXPECT_TRUE(fields.at("firmware").bool_value());
  EXPECT_EQ(Keys(quillo->PropertyReadOnly),
            (std::set<std::string>{"CSQ", "channel_status", "configured_logic"}));

  // The expected tables per technology: whether things may have properties beyond those the schema
  // names, which named properties are read-only, and which actions describe an input. An action
  // without an input schema does not show up in the last set.
  struct Want {
    std::string name;
    bool additional;
    std::set<std::string> read_only;
    std::set<std::string> inputs;
  };
  const Want wants[] = {
      {"coap", true, {}, {"discover"}},
      {"ovrant.brannic", false, {"alarm", "configUpdate", "data", "plcStatus"}, {"control"}},
      {"ovrant.ptl",
       true,
       {},
       {"add_display", "add_job", "blink_leds", "turn_off_alarm", "turn_off_leds", "turn_on_alarm",
        "turn_on_leds"}},
      {"ovrant.quillo4mobile",
       true,
       {"CSQ", "channel_status", "configured_logic"},
       {"logic_image", "raw_logic"}},
      {"ovrant.rfid",
       false,
       {"mode", "reader", "scan"},
       {"continuous_scan", "read_usr", "single_scan", "write_usr"}},
      {"modbus.tcp", true, {"last_poll"}, {}},
      {"mqtt.generic", true, {}, {}},
      {"opc.ua", true, {}, {}},
      {"siemens.s7", true, {"last_poll"}, {}},
      {"virtual.virtual", true, {}, {}},
  };
  // The loop looks only at the technologies listed above, so one that has no row is not checked.
  for (const auto& want : wants) {
    auto tech = Get(want.name);
    EXPECT_EQ(tech->AdditionalProperties, want.additional) << want.name;
    EXPECT_EQ(Keys(tech->PropertyReadOnly), want.read_only) << want.name;
    EXPECT_EQ(Keys(tech->ActionInput), want.inputs) << want.name;
    if (want.name != "ovrant.quillo4mobile") {
      EXPECT_TRUE(tech->AttributeReadOnly.empty()) << want.name;
    }
  }
}

// A new thing is its technology's factory plus what the creator gives; the built-in schemas must
// accept that, and refuse the usual mistakes with the validator's texts.
TEST(BuiltInTree, FactoriesMakeValidThings) {
  AllTechnologies([](const auto& tech) {
    auto factory = tech->FindDefault(Names{tech->Name});
    // Without a factory, as for virtual.virtual, the thing starts as a bare object. The inner
    // braces make @type an array with one element, not a string.
    json thing = factory ? json::parse(*factory) : json{{"@type", {tech->Name}}};
    thing["id"] = "0";
    thing["name"] = "line-1_press";
    thing["title"] = "";
    thing["description"] = "";
    EXPECT_EQ(tech->ThingSchema->Validate(thing), std::vector<jsonschema::Failure>{}) << tech->Name;
    // The name is removed from a thing that has just passed, so its absence must be the one
    // failure reported.
    thing.erase("name");
    EXPECT_EQ(tech->ThingSchema->Check(thing).error().Text(), "[(root): name is required]")
        << tech->Name;
  });

  auto modbus = Get("modbus.tcp");
  json thing = json::parse(*modbus->FindDefault(Names{"modbus.tcp"}));
  thing["id"] = "7";
  // Four mistakes at once: a name that starts with a digit, an interval of 5 where at least 10 is
  // needed, an unknown configuration member and a foreign type. The expected text lists them by
  // member name, not in the order in which they are made here.
  thing["name"] = "1press";
  thing["sampling_interval"] = 5;
  thing["configuration"]["colour"] = "red";
  thing["@type"] = {"opc.ua"};
  EXPECT_EQ(modbus->ThingSchema->Check(thing).error().Text(),
            "[@type.0: @type.0 does not match: \"modbus.tcp\" configuration: Additional property "
            "colour is not allowed name: Does not match pattern '^[a-zA-Z][\\w-]{2,50}$' "
            "sampling_interval: Must be greater than or equal to 10]");

  // Things of a technology that refuses other properties get none through the thing schema.
  auto rfid = Get("ovrant.rfid");
  json tag_reader = json::parse(*rfid->FindDefault(Names{"ovrant.rfid"}));
  // Apart from this property the thing is the factory's with a usable id and name, so the refusal
  // comes from the extra property. Indexing creates the properties object if the factory has none.
  tag_reader["id"] = "0";
  tag_reader["name"] = "gate-1";
  tag_reader["properties"]["extra"] = {{"name", "extra"}, {"type", "string"}};
  EXPECT_FALSE(rfid->ThingSchema->IsValid(tag_reader));
}

TEST(BuiltInTree, PropertyAgentAndInputSchemas) {
  struct Case {
    std::string tech;
    // Picks the schema that the document is checked against. The table stores plain function
    // pointers, which is why the lambdas below capture nothing and are converted with a plus sign.
    const jsonschema::Schema* (*schema)(const Technology&);
    std::string document;
    std::string failures;  // empty: valid
  };
  auto prop = +[](const Technology& t) { return &*t.PropSchema; };
  // Dereferences the optional, so a row may use this only for a technology that has an agent
  // schema; virtual.virtual has none.
  auto agent = +[](const Technology& t) { return &*t.AgentSchema; };
  // The failure texts are compared whole, including the order of several failures. In the opc.ua
  // row the identifier type Numeric calls for digits, so "ns" is reported twice: once for the
  // condition whose "then" part does not hold, and once for the pattern itself. "DB1" fails for
  // siemens.s7 because a data block needs an address within it, as in "DB1.DBW4".
  const Case cases[] = {
      {"modbus.tcp", prop,
       R"({"name":"p1","title":"","type":"uint16","readOnly":false,"area":"Coils","address":"17","quantity":1})",
       ""},
      {"modbus.tcp", prop, R"({"name":"p1","type":"int64","area":"Coils","address":"x1"})",
       "[(root): quantity is required address: Does not match pattern '^[0-9]+$' type: type must "
       "be one of the following: \"int8\", \"int16\", \"int32\", \"uint8\", \"uint16\", "
       "\"uint32\", \"float32\", \"float64\", \"boolean\", \"string\", \"array\"]"},
      {"coap", prop, R"({"name":"t","type":"number","path":"/sensors/t"})", ""},
      {"coap", prop, R"({"name":"t","type":"number","path":"sensors","unit":"C"})",
       "[path: Does not match pattern '^/' (root): Additional property unit is not allowed]"},
      {"opc.ua", prop,
       R"({"name":"n","type":"float64","namespace":2,"identifier_type":"Numeric","identifier":"ns"})",
       "[(root): Must validate \"then\" as \"if\" was valid identifier: Does not match pattern "
       "'^[0-9]+$']"},
      {"siemens.s7", prop, R"({"name":"n","type":"int16","addressing":"DB1.DBW4"})", ""},
      {"siemens.s7", prop, R"({"name":"n","type":"int16","addressing":"DB1"})",
       "[addressing: Does not match pattern "
       "'^(DB[0-9]+\\.DB[XBWD][0-9]+(\\.[0-7])?|[IEQAM][BWD]?[0-9]+(\\.[0-7])?|[CZT][0-9]+)$']"},
      {"virtual.virtual", prop, R"({"name":"v","type":"integer","anything":1})", ""},
      {"mqtt.generic", agent, R"({"id":"3","token":"t","gateway":"localhost:8081"})",
       "[(root): broker is required]"},
      {"opc.ua", agent,
       R"({"type":"opc.ua","id":"3","token":"t","gateway":":8081","accept-untrusted":true})", ""},
      {"coap", agent, R"({"id":"3","token":"t","gateway":":8081","root-topic":"a"})",
       "[(root): Additional property root-topic is not allowed]"},
  };
  for (const auto& c : cases) {
    auto tech = Get(c.tech);
    auto failures = c.schema(*tech)->ValidateText(c.document);
    // The outer result tells whether the text could be checked at all; the failures inside it can
    // be read only after that.
    ASSERT_TRUE(failures) << c.document;
    EXPECT_EQ(failures->empty() ? "" : jsonschema::FormatFailures(*failures), c.failures)
        << c.tech << " " << c.document;
  }

  auto rfid = Get("ovrant.rfid");
  // Two failures are expected from one document: data is absent, and the hyphen in "E2-00" is no
  // hexadecimal digit.
  auto input = rfid->ActionInput.at("write_usr").ValidateText(R"({"epc":"E2-00"})");
  ASSERT_TRUE(input);
  EXPECT_EQ(jsonschema::FormatFailures(*input),
            "[(root): data is required epc: Does not match pattern '^[0-9A-Fa-f]+$']");
  EXPECT_TRUE(rfid->ActionInput.at("single_scan").ValidateText(R"({"timeout":500.0})")->empty());
}

// The agency hands agents a configuration of text and boolean settings with the agent's id as
// decimal text; every agent schema must take what it builds and nothing of another kind.
TEST(BuiltInTree, AgentSchemasTakeTheAgencysConfiguration) {
  AllTechnologies([](const auto& tech) {
    // Leaves the callback for this technology alone; the walk goes on with the next one.
    if (!tech->AgentSchema) return;
    // The member types are read from the English source text. A member that declares no type
    // yields an empty string here and so fails the check, as does a number or an object.
    json schema = json::parse(tech->Descriptor.AgentSchema.at("en"));
    for (const auto& [member, sub] : schema["properties"].items()) {
      const std::string type = sub.value("type", "");
      EXPECT_TRUE(type == "string" || type == "boolean") << tech->Name << " " << member;
    }
    json config = {
        {"debug", false}, {"token", "c2VjcmV0"}, {"id", "12"}, {"gateway", "example.com:0"}};
    // These two get a broker address as well. For mqtt.generic the table in the previous test
    // shows that a configuration without one is refused.
    if (tech->Name == "mqtt.generic" || tech->Name == "ovrant.quillo4mobile") {
      config["broker"] = "tcp://127.0.0.1:1883";
    }
    EXPECT_TRUE(tech->AgentSchema->IsValid(config)) << tech->Name;
    // The type is optional: the configuration must pass without it, as just checked, and with it.
    config["type"] = tech->Name;
    EXPECT_TRUE(tech->AgentSchema->IsValid(config)) << tech->Name;
    config.erase("token");
    EXPECT_EQ(tech->AgentSchema->Check(config).error().Text(), "[(root): token is required]")
        << tech->Name;
  });
}

// A thing schema with everything compiling reads: a writable property, an action with input, a
// nested read-only attribute, and names that need escaping in a JSON pointer.
constexpr const char* kThingSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "definitions": {"level": {"type": "integer", "minimum": 0, "maximum": 10}},
  "properties": {
    "name": {"type": "string"},
    "properties": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "a/b~c": {"type": "object", "properties": {"value": {"$ref": "#/definitions/level"}}},
        "status": {"type": "object", "readOnly": true, "properties": {"value": {"type": "string"}}},
        "loose": {"type": "object", "readOnly": false}
      }
    },
    "actions": {
      "type": "object",
      "properties": {
        "move": {"type": "object", "input": {"type": "object", "required": ["to"]}},
        "stop": {"type": "object"}
      }
    },
    "configuration": {
      "type": "object",
      "properties": {
        "endpoint": {"type": "object", "properties": {
          "host": {"type": "string", "readOnly": true},
          "port": {"type": "integer"}}},
        "serial": {"type": "string", "readOnly": true, "properties": {"x": {"readOnly": true}}}
      }
    },
    "locked": {"readOnly": true},
    "free": {"type": "integer"},
    "title": {"readOnly": true}
  }
})";

// Makes the smallest descriptor that Compile can accept, with an English thing schema and nothing
// else. Tests add further texts to it or pass a bad schema to see it refused.
Descriptor WithThing(std::string text) {
  Descriptor d;
  d.ThingSchema["en"] = std::move(text);
  return d;
}

TEST(Compile, ReadsTheEnglishThingSchema) {
  Descriptor d = WithThing(kThingSchema);
  d.ThingSchema["de"] = "not even JSON: other languages are only served";
  d.AgentSchema["en"] = "";
  d.DefaultThings["robot"] = "{\"@type\":[\"robot\"]}";
  auto compiled = Compile("robot", d);
  ASSERT_TRUE(compiled) << compiled.error().Text();
  const Technology& tech = **compiled;
  // Comes from "additionalProperties": false on the schema's properties object.
  EXPECT_FALSE(tech.AdditionalProperties);
  EXPECT_FALSE(tech.AgentSchema);
  EXPECT_FALSE(tech.PropSchema);
  // The property "loose" lands in neither table: its readOnly is false, and it describes no value
  // to check a write against.
  EXPECT_EQ(Keys(tech.PropertyReadOnly), (std::set<std::string>{"status"}));
  // The writable property has a validator for its value alone. Its schema is a reference to a
  // definition at the document's root, so the maximum of 10 shows that the reference was followed
  // and refuses 11. In a JSON pointer this name has to be written "a~1b~0c", or the slash would
  // split it in two.
  ASSERT_EQ(Keys(tech.PropWrites), (std::set<std::string>{"a/b~c"}));
  EXPECT_EQ(jsonschema::FormatFailures(*tech.PropWrites.at("a/b~c").ValidateText("11")),
            "[(root): Must be less than or equal to 10]");
  // "stop" declares no input and therefore gets no entry.
  ASSERT_EQ(Keys(tech.ActionInput), (std::set<std::string>{"move"}));
  EXPECT_EQ(jsonschema::FormatFailures(*tech.ActionInput.at("move").ValidateText("{}")),
            "[(root): to is required]");
  EXPECT_EQ(tech.DefaultThing.at("robot"), "{\"@type\":[\"robot\"]}");

  // Two attributes are left out although the schema has marks in them: "title", which is itself
  // read-only, and "properties", whose marks are kept in PropertyReadOnly.
  ASSERT_EQ(Keys(tech.AttributeReadOnly), (std::set<std::string>{"configuration", "locked"}));
  EXPECT_TRUE(tech.AttributeReadOnly.at("locked").bool_value());
  const auto& config = tech.AttributeReadOnly.at("configuration").struct_value().fields();
  ASSERT_EQ(config.size(), 2u);
  EXPECT_TRUE(config.at("serial").bool_value());  // true: its members are not looked at
  const auto& endpoint = config.at("endpoint").struct_value().fields();
  // Only the marked member is listed. The port has no mark, and it does not appear as false
  // either.
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_TRUE(endpoint.at("host").bool_value());
}

TEST(Compile, RefusesTechnologiesThatCannotServe) {
  // Some of these are valid JSON Schema and still refused, because the compiler reads the places
  // itself: additionalProperties may be a schema in general but must be a boolean here, and true
  // is a legal schema but the value of a property must be an object.
  const std::pair<Descriptor, std::string> cases[] = {
      {Descriptor{}, "no English thing schema"},
      {WithThing("{"), "the English thing schema is no JSON"},
      {WithThing(R"({"type": "nope"})"), "thing schema: "},
      {WithThing(R"({"properties": {"properties": {"additionalProperties": {}}}})"),
       "additionalProperties of properties is no boolean"},
      {WithThing(R"({"properties": {"properties": {"properties": {"p": {"readOnly": "yes"}}}}})"),
       "readOnly of property p is no boolean"},
      {WithThing(
           R"({"properties": {"properties": {"properties": {"p": {"properties": {"value": true}}}}}})"),
       "value of property p is no object"},
      {WithThing(
           R"({"properties": {"properties": {"properties": {"p": {"properties": {"value": {"pattern": "("}}}}}}})"),
       "thing schema: "},
      {WithThing(R"({"properties": {"actions": {"properties": {"go": {"input": []}}}}})"),
       "input of action go is no object"},
      {WithThing(
           R"({"properties": {"actions": {"properties": {"go": {"input": {"$ref": "#/x"}}}}}})"),
       "input of action go: "},
  };
  for (const auto& [descriptor, why] : cases) {
    auto compiled = Compile("robot", descriptor);
    ASSERT_FALSE(compiled) << why;
    EXPECT_TRUE(compiled.error().Is(kErrRegistration));
    // A substring is searched for, so rows ending in a colon leave the validator's own wording
    // open. The prefix makes sure that the error names the technology.
    EXPECT_NE(compiled.error().Text().find("technology robot: " + why), std::string::npos)
        << compiled.error().Text();
  }
  // The thing schema "{}" compiles by itself, as the registry tests show, so the refusal is due to
  // the agent schema, whose minimum is no number.
  Descriptor bad_agent = WithThing("{}");
  bad_agent.AgentSchema["en"] = R"({"minimum": "low"})";
  EXPECT_FALSE(Compile("robot", bad_agent));
}

TEST(Registry, SecondRegistrationOfANameFails) {
  Registry registry;
  ASSERT_TRUE(registry.RegisterTechnology("robot", WithThing("{}")));
  auto again = registry.RegisterTechnology("robot", WithThing("{}"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "colliding technologies with same name tried to register: robot");
  // The refused registration leaves the first one in place and adds nothing.
  EXPECT_EQ(registry.Size(), 1u);
}

TEST(Registry, LoadsATreeByFileNames) {
  // The folder gives the technology's name, and the file name gives the kind of text and its
  // language. Tags are stored in canonical form, so "EN_gb" is found as "en-GB". Files whose tag
  // is not accepted, other files and those in deeper folders are skipped without failing the load.
  // Texts such as "gb" are no JSON and do no harm, since they are not compiled.
  const BuiltInFile files[] = {
      {"zeta/thing_schema_en.json", "{}"},
      {"alpha/thing_schema_en.json", "{\"title\": \"en\"}"},
      {"alpha/thing_schema_EN_gb.json", "gb"},
      {"alpha/thing_schema_12.json", "no tag"},
      {"alpha/thing_schema_e.json", "too short"},
      {"alpha/thing_schema_abcdef.json", "too long"},
      {"alpha/property_schema_de.json", "{}"},
      {"alpha/agent_schema_zh.json", "{}"},
      {"alpha/thing_factory.json", "{\"@type\": [\"alpha\"]}"},
      {"alpha/README.md", "ignored"},
      {"alpha/nested/thing_schema_fr.json", "ignored"},
  };
  Registry registry;
  ASSERT_TRUE(LoadRepository(registry, files));
  Names names;
  registry.AllTechnologies([&](const auto& tech) { names.push_back(tech->Name); });
  // The walk follows byte order, not the order of the files, where zeta comes first.
  EXPECT_EQ(names, (Names{"alpha", "zeta"}));
  auto alpha = *registry.GetTechnology(Names{"alpha"});
  EXPECT_EQ(Keys(alpha->Descriptor.ThingSchema), (std::set<std::string>{"en", "en-GB"}));
  EXPECT_EQ(*registry.GetThingTranslation("alpha", "en-GB"), "gb");
  EXPECT_EQ(Keys(alpha->Descriptor.PropertySchema), (std::set<std::string>{"de"}));
  EXPECT_FALSE(alpha->PropSchema);  // only English texts are compiled
  EXPECT_EQ(Keys(alpha->Descriptor.AgentSchema), (std::set<std::string>{"zh"}));
  // The factory file has no language and is stored under the technology's own name, the key that
  // FindDefault is asked for.
  EXPECT_EQ(Keys(alpha->DefaultThing), (std::set<std::string>{"alpha"}));

  const BuiltInFile without_english[] = {{"alpha/thing_schema_de.json", "{}"}};
  Registry other;
  auto loaded = LoadRepository(other, without_english);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "technology alpha: no English thing schema");
  // A schema file outside any folder belongs to no technology. It fails the load, unlike the stray
  // files within a folder above.
  const BuiltInFile loose_file[] = {{"thing_schema_en.json", "{}"}};
  EXPECT_FALSE(LoadRepository(other, loose_file));
}

// The suite name ends in DeathTest, which makes GoogleTest run it before the other suites.
TEST(RegistryDeathTest, ATreeThatDoesNotLoadEndsTheProcess) {
  const BuiltInFile twice[] = {{"alpha/thing_schema_en.json", "{}"}};
  // The block runs in a child process, so its registry and log redirection do not reach this one.
  // Log lines must go to standard error because that is the output EXPECT_EXIT matches. The first
  // load succeeds and the second collides on "alpha". The expected text is a regular expression,
  // hence the escaped braces.
  EXPECT_EXIT(
      {
        boot::testing::LinesToStderr();
        Registry registry;
        MustLoadRepository(registry, twice);
        MustLoadRepository(registry, twice);
      },
      ::testing::ExitedWithCode(1),
      "fatal\ttechnologies cannot be loaded\t\\{\"error\": \"colliding technologies with same name "
      "tried to register: alpha\"\\}");
  const BuiltInFile without_english[] = {{"alpha/thing_schema_de.json", "{}"}};
  EXPECT_EXIT(
      {
        boot::testing::LinesToStderr();
        Registry registry;
        MustLoadRepository(registry, without_english);
      },
      ::testing::ExitedWithCode(1), "technology alpha: no English thing schema");
}

TEST(Registry, LogsTheRegisteredTechnologies) {
  // Has to exist before anything is logged, as the lines are read back from it.
  boot::testing::LogCapture log;
  Registry empty;
  auto none = empty.LogTechnologies(boot::Logger().Named("commander"));
  EXPECT_TRUE(!none && none.error().Is(kErrNoTechnology));
  EXPECT_EQ(none.error().Text(), "no technology is registered");
  // The free function logs the built-in tree, not the empty registry above.
  ASSERT_TRUE(LogTechnologies(boot::Logger()));
  auto lines = log.Lines();
  // A single line also shows that the failed call on the empty registry logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  // The key "tech" is repeated once per technology, in registry order, after the amount.
  const std::string want =
      "\tinfo\tregistered technologies\t{\"amount\": 10, \"tech\": \"coap\", \"tech\": "
      "\"modbus.tcp\", \"tech\": \"mqtt.generic\", \"tech\": \"opc.ua\", \"tech\": "
      "\"ovrant.brannic\", \"tech\": \"ovrant.ptl\", \"tech\": \"ovrant.quillo4mobile\", "
      "\"tech\": \"ovrant.rfid\", \"tech\": \"siemens.s7\", \"tech\": \"virtual.virtual\"}";
  // The text is searched for within the line, so whatever the logger writes before the level is
  // left open.
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace veyra::dependencies::technologies
