// Parses any text as a mail address; an address that parses must format to a header that parses
// to the same envelope address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/smtp/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = smtp::ParseAddress(text);
  if (!parsed) return 0;
  auto again = smtp::ParseAddress(smtp::FormatAddress(*parsed));
  if (!again || again->address != parsed->address) std::abort();
  return 0;
}
