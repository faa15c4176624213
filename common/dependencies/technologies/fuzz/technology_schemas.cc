// Validates any bytes as a JSON document against every schema of the built-in technologies:
// things, properties, agent configurations, written property values and action inputs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/dependencies/technologies/repository.h"
#include "platform/jsonschema/schema.h"

namespace {

using veyra::dependencies::technologies::Technology;
using veyra::jsonschema::Schema;

// Every schema of every technology, in a fixed order.
std::vector<const Schema*> All() {
  static std::vector<std::shared_ptr<const Technology>> technologies;
  veyra::dependencies::technologies::AllTechnologies(
      [&](const std::shared_ptr<const Technology>& t) { technologies.push_back(t); });
  std::vector<const Schema*> all;
  for (const auto& t : technologies) {
    for (const auto* schema : {&t->ThingSchema, &t->PropSchema, &t->AgentSchema}) {
      if (*schema) all.push_back(&**schema);
    }
    for (const auto& [name, schema] : t->PropWrites) all.push_back(&schema);
    for (const auto& [name, schema] : t->ActionInput) all.push_back(&schema);
  }
  return all;
}

}  // namespace

// The text is read once, by the first schema; the document it gives is then checked against every
// schema (reading it again for each would only fuzz the JSON reader a hundred times over).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const Schema*> schemas = All();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (schemas.empty() || !schemas.front()->ValidateText(text)) return 0;
  const nlohmann::json document = nlohmann::json::parse(text);
  for (const Schema* schema : schemas) (void)schema->Validate(document);  // only crashes count
  return 0;
}
