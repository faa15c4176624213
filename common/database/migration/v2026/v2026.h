// The rules of 2026: ids that are never given twice.
#pragma once

#include <vector>

#include "common/database/migration/rule_set.h"

namespace veyra::database::migration::v2026 {

std::vector<RuleSpec> Rules();

}  // namespace veyra::database::migration::v2026
