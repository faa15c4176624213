// Small helpers for texts.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace veyra {

// Appends `part` to `out`. An empty `out` takes `part` over without copying it, and `part` gets
// the room `out` had, so that buffers handed along a chain keep circulating.
inline void TakeOrAppend(std::string& out, std::string& part) {
  if (out.empty()) {
    out.swap(part);
  } else {
    out += part;
  }
}

// `s` with its ASCII letters in lower case; other bytes unchanged (names of SQL objects, header
// names, keywords).
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace veyra
