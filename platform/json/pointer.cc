/*
 * Escapes in one pass over the input, so the tilde of an inserted "~1" is not escaped again.
 */
#include "platform/json/pointer.h"

namespace veyra::json {

std::string EscapePointerToken(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace veyra::json
