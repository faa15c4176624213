// The engine that runs every script as a child process of the Node.js runtime found on the PATH.
#pragma once

#include <memory>

#include "module/workflow/internal/engine/engine.h"
#include "module/workflow/internal/library/provider.h"

namespace veyra::module::workflow::engine {

inline const Error kErrNoNode = Error::New("no node is installed on system, or not in PATH");
inline const Error kErrNodeOut = Error::New("node version cannot be parsed");
inline const Error kErrNodeVer = Error::New("node version must be at least version 10.16.0");
inline constexpr const char* kMinimumNodeVersion = "10.16.0";

// Scripts live in `deps.data_dir`/"workflows"; the library installed there comes from `archive`.
std::shared_ptr<Engine> NewNodeEngine(const EngineDeps& deps, const library::Archive& archive);
// The same with the library this program carries.
std::shared_ptr<Engine> NewNodeEngine(const EngineDeps& deps);

}  // namespace veyra::module::workflow::engine
