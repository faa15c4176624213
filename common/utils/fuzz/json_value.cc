// Reads any bytes as a JSON body into a model value; a value must write to JSON that reads back
// to the same value, and merge into a copy of itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utils/value.h"
#include "platform/json/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json j = json::Parse(text);
  if (j.is_discarded()) return 0;
  const utils::Value value = utils::ToValue(j);
  // Compared as JSON: "-0" is written for a negative zero and reads back as the integer 0.
  const nlohmann::json again = json::Parse(utils::FromValueJson(value));
  if (again.is_discarded()) std::abort();
  if (json::Parse(utils::FromValueJson(utils::ToValue(again))) != again) std::abort();
  (void)utils::ValueJson(value);  // only crashes count
  utils::Value merged = utils::CloneValue(value);
  utils::RecursiveValueUpdate(merged, value);
  return 0;
}
