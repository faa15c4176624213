// Validations per second of a Modbus TCP thing with 20 properties against a thing schema of the
// shape the built-in technologies use, in the quick mode (IsValid), the collecting mode
// (Validate) on a valid and on an invalid document, and from JSON text.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/jsonschema/schema.h"

namespace {

using nlohmann::json;

// Measures a JSON schema validator on one fixed workload. The benchmarks with a precompiled schema
// take it from a shared static and build their document before the timed loop, so neither
// compiling nor building counts; BM_Compile times the compiling by itself. The schema, the
// generated document and the failure count that BM_ValidateInvalid expects depend on each other,
// so a change to one must be carried into the others. The literal is raw, so the doubled backslash
// in the patterns reaches the JSON parser, which turns it into the single one of \w.
constexpr const char* kThingSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "additionalProperties": false,
  "required": ["@type", "id", "name", "configuration"],
  "definitions": {
    "property": {
      "type": "object",
      "required": ["name", "type", "readOnly"],
      "properties": {
        "name": {"type": "string", "pattern": "^[a-zA-Z][\\w-]{0,50}$"},
        "title": {"type": "string", "maxLength": 100},
        "description": {"type": "string", "maxLength": 1000},
        "type": {"enum": ["int8", "int16", "int32", "uint8", "uint16", "uint32", "float32",
                          "float64", "boolean", "string", "array"]},
        "readOnly": {"type": "boolean"},
        "unit": {"type": "string"},
        "minimum": {"type": "number"},
        "maximum": {"type": "number"},
        "area": {"enum": ["Coils", "Discrete Input", "Holding Registers", "Input Registers"]},
        "address": {"type": "string", "pattern": "^[0-9]+$"},
        "quantity": {"type": "integer", "minimum": 1, "default": 1}
      }
    },
    "action": {
      "type": "object",
      "required": ["name"],
      "properties": {
        "name": {"type": "string"},
        "title": {"type": "string"},
        "description": {"type": "string"},
        "input": {"type": "object"}
      }
    }
  },
  "properties": {
    "@type": {"type": "array", "minItems": 1, "maxItems": 1,
              "items": {"type": "string", "const": "modbus.tcp"}},
    "id": {"type": "string"},
    "name": {"type": "string", "pattern": "^[a-zA-Z][\\w-]{2,50}$"},
    "title": {"type": "string", "maxLength": 100},
    "description": {"type": "string", "maxLength": 1000},
    "href": {"type": "string", "format": "uri-reference"},
    "links": {"type": "array"},
    "sampling_interval": {"type": "integer", "minimum": 10},
    "configuration": {
      "type": "object",
      "additionalProperties": false,
      "required": ["endpoint"],
      "properties": {
        "endpoint": {
          "type": "object",
          "required": ["address", "port"],
          "properties": {
            "address": {"type": "string", "format": "hostname"},
            "port": {"type": "integer", "minimum": 1, "maximum": 65535}
          }
        },
        "endianness": {"enum": ["Big-Endian", "Little-Endian"]},
        "slaveId": {"type": "integer", "minimum": 0, "maximum": 255}
      }
    },
    "properties": {
      "type": "object",
      "additionalProperties": {"$ref": "#/definitions/property"},
      "properties": {
        "last_poll": {
          "type": "object",
          "readOnly": true,
          "properties": {"value": {"type": "object"}}
        }
      }
    },
    "actions": {
      "type": "object",
      "properties": {
        "connect": {"$ref": "#/definitions/action"},
        "disconnect": {"$ref": "#/definitions/action"}
      }
    },
    "events": {"type": "object"}
  }
})";

// Builds the document in memory. With `valid` false it differs in three values: the name, one
// property's area and another's quantity. "1-press" fails the name pattern because that must begin
// with a letter.
json ThingDocument(bool valid) {
  // Whole numbers are written as doubles (1000.0, 502.0), so the schema's "integer" has to accept
  // a floating-point value without a fraction. The braces around "modbus.tcp" make an array of one
  // string, as "@type" requires.
  json thing = {
      {"@type", {"modbus.tcp"}},
      {"id", "42"},
      {"name", valid ? "press-line-1" : "1-press"},
      {"title", "Press line 1"},
      {"description", "Hydraulic press on line 1"},
      {"sampling_interval", 1000.0},
      {"configuration",
       {{"endpoint", {{"address", "plc1.factory.example"}, {"port", 502.0}}},
        {"endianness", "Big-Endian"},
        {"slaveId", 1.0}}},
      {"actions",
       {{"connect", {{"name", "connect"}, {"title", "Connect"}, {"description", ""}}},
        {"disconnect", {{"name", "disconnect"}, {"title", "Disconnect"}, {"description", ""}}}}},
      {"events", {{"state", {{"name", "state"}, {"type", "string"}}}}},
  };
  // The key does not exist yet: operator[] inserts null, and the first assignment below turns it
  // into an object.
  json& properties = thing["properties"];
  // Its type "object" is not in the enum of the "property" definition. It passes because the
  // schema names last_poll explicitly, which exempts it from additionalProperties.
  properties["last_poll"] = {{"name", "last_poll"}, {"type", "object"}, {"readOnly", true}};
  // Starts at 1 because last_poll is already there: 1 + 19 registers = 20 properties, with
  // addresses 40001 to 40019.
  for (int i = 1; i < 20; ++i) {
    const std::string name = "register_" + std::to_string(i);
    properties[name] = {
        {"name", name},
        {"title", "Register " + std::to_string(i)},
        {"type", i % 2 == 0 ? "float32" : "uint16"},
        {"readOnly", false},
        {"unit", "bar"},
        {"minimum", 0.0},
        {"maximum", 400.5},
        {"area", "Holding Registers"},
        {"address", std::to_string(40000 + i)},
        {"quantity", 1.0},
    };
  }
  // Both registers exist by now, so these lines overwrite values and add no keys. "Registers" is
  // not in the area enum, and 0.5 is no integer.
  if (!valid) {
    properties["register_3"]["area"] = "Registers";
    properties["register_4"]["quantity"] = 0.5;
  }
  return thing;
}

// Compiles on the first call only; later calls, also from other benchmarks, get the same object.
const veyra::jsonschema::Schema& ThingSchema() {
  static const veyra::jsonschema::Schema schema = *veyra::jsonschema::CompileText(kThingSchema);
  return schema;
}

void BM_IsValid(benchmark::State& state) {
  const auto& schema = ThingSchema();
  const json thing = ThingDocument(true);
  // Checked once before timing; after SkipWithError the loop body does not run, so no rate is
  // reported for a wrong setup.
  if (!schema.IsValid(thing)) state.SkipWithError("document should be valid");
  // DoNotOptimize keeps the compiler from dropping a call whose result is unused.
  for (auto _ : state) benchmark::DoNotOptimize(schema.IsValid(thing));
  // One item is one validation, which gives the rate per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsValid);

void BM_ValidateValid(benchmark::State& state) {
  const auto& schema = ThingSchema();
  const json thing = ThingDocument(true);
  for (auto _ : state) benchmark::DoNotOptimize(schema.Validate(thing));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateValid);

void BM_ValidateInvalid(benchmark::State& state) {
  const auto& schema = ThingSchema();
  const json thing = ThingDocument(false);
  // The check expects one failure for each of the three altered values, so the timed work is known
  // to include collecting them all.
  if (schema.Validate(thing).size() != 3) state.SkipWithError("expected three failures");
  for (auto _ : state) benchmark::DoNotOptimize(schema.Validate(thing));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateInvalid);

void BM_ValidateText(benchmark::State& state) {
  const auto& schema = ThingSchema();
  // Serialized before the loop, so only work that starts from the text is timed.
  const std::string text = ThingDocument(true).dump();
  for (auto _ : state) benchmark::DoNotOptimize(schema.ValidateText(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateText);

void BM_Compile(benchmark::State& state) {
  // Calls CompileText directly, since ThingSchema() would compile only once. Here an item is one
  // compilation, and destroying the result is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(veyra::jsonschema::CompileText(kThingSchema));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compile);

}  // namespace

BENCHMARK_MAIN();
