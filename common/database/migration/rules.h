// The dated migration rules of older schema generations, registered by their time and title.
#pragma once

#include "common/database/migration/migrator.h"

namespace veyra::database::migration {

// Registers every rule: the two legacy rules, the rules of 2021 for tables and for technology
// configurations, the two rules of 2022 and the two rules of 2026. A fresh database runs none of
// them and takes the stamp of the newest.
Status RegisterRules(Registry& registry = GlobalRegistry());

}  // namespace veyra::database::migration
