// The dated migration rules of older schema generations, registered by their time and title.
#pragma once

#include "common/database/migration/migrator.h"

namespace veyra::database::migration {

// Registers every rule: the two legacy rules, the rules of 2021 for tables and for technology
// configurations, and the rules of 2022. Their work is not part of this release yet: a database
// stamped before one of them fails to migrate with `kErrRuleNotImplemented`; a fresh database
// runs none of them and takes the stamp of the newest.
Status RegisterRules(Registry& registry = GlobalRegistry());

}  // namespace veyra::database::migration
