// The first steps of every start: logger, configuration, log level, version record, registry.
#pragma once

#include <string>

#include "common/boot/logger/logger.h"
#include "platform/base/error.h"

namespace veyra::boot {

// Makes the root logger, loads the configuration (a failure logs "error initialising
// configuration" at fatal level: exit code 1), switches to debug level when configured, logs the
// version record (the `version` flag ends the process here with exit code 0, also where a
// required key is blank) and makes the service registry. Returns the root logger.
Logger Initialize();

// Logs "version information"; ends the process with exit code 0 when `Internal.Version` is set.
void HandleVersion(const Logger& logger);

// Makes the data directory `dir` when missing and keeps what the server makes there its own: the
// directory itself 0711 (others may pass it, to reach their own script's directory below, but not
// list it), the history's and the queue's files, the app designer's tree and the scripts' tree
// (but the library and the scripts' own directories) for the server's user only. What an older
// version left wider is brought to that; what the server does not make there (an operator's
// files) keeps its modes. An empty `dir`, or one that is the working directory, is not the
// server's to change: it is left as it is. An entry that cannot be changed is logged; a directory
// that cannot be made fails.
Status PrepareDataDirectory(const std::string& dir, const Logger& logger);

}  // namespace veyra::boot
