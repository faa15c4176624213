// The rules that carry databases of the two oldest schema generations into the present scheme.
#pragma once

#include <vector>

#include "common/database/migration/rule_set.h"

namespace veyra::database::migration::legacy {

// "Major DB Update 2.0 -> 2.1" (2 s after the epoch) and "AppDesigner Release" (3 s).
std::vector<RuleSpec> Rules();

}  // namespace veyra::database::migration::legacy
