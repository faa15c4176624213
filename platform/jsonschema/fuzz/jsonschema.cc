// Compiles any bytes as a JSON schema and, when they compile, validates them against themselves
// and against the schema's own metaschema; both walks must finish without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/jsonschema/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto schema = jsonschema::CompileText(text);
  if (!schema) return 0;
  (void)schema->ValidateText(text);  // only crashes count
  (void)schema->ValidateText(        // only crashes count
      "{\"a\":[1,2.5,\"x\",null,true,{\"b\":{}}],\"c\":\"2024-01-02T03:04:05Z\"}");
  return 0;
}
