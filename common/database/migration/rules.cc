/*
 * Gathers the rules of all generations and enters them in one registry. The order of the sets does
 * not matter, since the registry sorts by time, but two rules of the same second clash even across
 * sets.
 */
#include "common/database/migration/rules.h"

#include <vector>

#include "common/database/migration/legacy/legacy.h"
#include "common/database/migration/rule_set.h"
#include "common/database/migration/v2021/tables.h"
#include "common/database/migration/v2021/technologies.h"
#include "common/database/migration/v2022/v2022.h"
#include "common/database/migration/v2026/templates.h"
#include "common/database/migration/v2026/v2026.h"

namespace veyra::database::migration {

Status RegisterRules(Registry& registry) {
  std::vector<std::vector<RuleSpec>> sets = {legacy::Rules(),          v2021::TableRules(),
                                             v2021::TechnologyRules(), v2022::Rules(),
                                             v2026::Rules(),           v2026::TemplateRules()};
  for (auto& set : sets) {
    for (auto& rule : set) {
      auto builder = BuildRule(rule.title, rule.time, registry);
      Status s = rule.tx ? builder.WithTransaction(std::move(rule.tx))
                         : builder.WithStatements(std::move(rule.statements));
      // The first refused rule ends the registration, and those entered before it stay in the
      // registry.
      if (!s) return s;
    }
  }
  return Ok();
}

}  // namespace veyra::database::migration
