// Validates any bytes as a JSON document against every schema of the built-in technologies:
// things, properties, agent configurations, written property values and action inputs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/dependencies/technologies/repository.h"

namespace {

using veyra::dependencies::technologies::Technology;

std::vector<std::shared_ptr<const Technology>> All() {
  std::vector<std::shared_ptr<const Technology>> all;
  veyra::dependencies::technologies::AllTechnologies(
      [&](const std::shared_ptr<const Technology>& t) { all.push_back(t); });
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::shared_ptr<const Technology>> technologies = All();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& t : technologies) {
    for (const auto* schema : {&t->ThingSchema, &t->PropSchema, &t->AgentSchema}) {
      if (*schema) (void)(*schema)->ValidateText(text);
    }
    for (const auto& [name, schema] : t->PropWrites) (void)schema.ValidateText(text);
    for (const auto& [name, schema] : t->ActionInput) (void)schema.ValidateText(text);
  }
  return 0;
}
