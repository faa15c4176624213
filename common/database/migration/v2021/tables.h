// The rules of 2021 that change tables: tenants, passwords, controllers, events in place of a
// state property, thing attributes in place of a configuration property, renames and purges.
#pragma once

#include <vector>

#include "common/database/migration/rule_set.h"

namespace veyra::database::migration::v2021 {

std::vector<RuleSpec> TableRules();

}  // namespace veyra::database::migration::v2021
