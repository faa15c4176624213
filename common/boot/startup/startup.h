// The first steps of every start: logger, configuration, log level, version record, registry.
#pragma once

#include "common/boot/logger/logger.h"

namespace veyra::boot {

// Makes the root logger, loads the configuration (a failure logs "error initialising
// configuration" at fatal level: exit code 1), switches to debug level when configured, logs the
// version record (the `version` flag ends the process here with exit code 0) and makes the
// service registry. Returns the root logger.
Logger Initialize();

// Logs "version information"; ends the process with exit code 0 when `Internal.Version` is set.
void HandleVersion(const Logger& logger);

}  // namespace veyra::boot
