// Files built into the program at build time (cmake/Embed.cmake).
#pragma once

#include <string_view>

namespace veyra {

// One built-in file: its path inside its set without a leading "/" ("css/app.css") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

}  // namespace veyra
