// The technology tree built into the program: every file below "repository" with its path
// relative to it ("modbus.tcp/thing_schema_en.json"), generated at build time from the source
// tree.
#pragma once

#include <span>

#include "platform/base/embedded.h"

namespace veyra::dependencies::technologies {

using BuiltInFile = EmbeddedFile;

// Sorted by path.
std::span<const BuiltInFile> BuiltInRepository();

}  // namespace veyra::dependencies::technologies
