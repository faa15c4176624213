// Small helpers for texts handed from one owner to another.
#pragma once

#include <string>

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

}  // namespace veyra
