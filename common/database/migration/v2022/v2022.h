// The rules of 2022: the last release of every web app, and Modbus addresses as text.
#pragma once

#include <vector>

#include "common/database/migration/rule_set.h"

namespace veyra::database::migration::v2022 {

std::vector<RuleSpec> Rules();

}  // namespace veyra::database::migration::v2022
