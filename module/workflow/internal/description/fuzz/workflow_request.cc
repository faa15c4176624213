// Reads any bytes as the body that creates or changes a script, and writes the description
// that such a request makes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "module/workflow/internal/description/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra::module::workflow::description;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = DecodeRequest(body);
  if (!request) return 0;
  WorkflowDescription d;
  d.Name = request->Name;
  d.Title = request->Title;
  d.Description = request->Description;
  (void)MarshalList({d});  // only crashes count
  return 0;
}
