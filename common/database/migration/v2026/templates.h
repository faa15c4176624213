// The rules of 2026 for reaction templates: every template gets an owning tenant.
#pragma once

#include <vector>

#include "common/database/migration/rule_set.h"

namespace veyra::database::migration::v2026 {

std::vector<RuleSpec> TemplateRules();

}  // namespace veyra::database::migration::v2026
