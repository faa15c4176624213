// Look-ups of stored things that the projection cannot answer.
#pragma once

#include <cstdint>
#include <string>

#include "common/database/connector.h"
#include "platform/base/error.h"

namespace veyra::module::things::persistence {

// The id of the stored thing named exactly `name` (letter case included) in `tenant`; the thing
// model's kErrNotFound when there is none.
Result<uint64_t> ResolveThingName(database::Connector& db, const std::string& name,
                                  uint64_t tenant);

}  // namespace veyra::module::things::persistence
