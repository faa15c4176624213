// Parses any text as a URL; a URL that parses must write back to a text that parses to it.
#include "platform/url/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = url::Parse(text);
  if (!parsed) return 0;
  (void)parsed->Hostname();  // only crashes count
  (void)parsed->Port();      // only crashes count
  auto again = url::Parse(parsed->String());
  if (!again || again->String() != parsed->String()) std::abort();
  (void)url::PathEscape(text);   // only crashes count
  (void)url::QueryEscape(text);  // only crashes count
  return 0;
}
