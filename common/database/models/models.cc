/*
 * Collects pointers to the table descriptions of all records and join tables into one list, built
 * on the first call. The order is not that of the foreign keys: agents stands before controllers,
 * which it references, so code that walks the list cannot assume that a referenced table came
 * earlier.
 */
#include "common/database/models/models.h"

#include "common/database/models/identity.h"
#include "common/database/models/records.h"

namespace veyra::database::models {

// The pointers refer to function-local statics, which live until the program ends, so callers may
// keep them. A new record's table has to be added here by hand.
const std::vector<const sql::Table*>& AllTables() {
  static const std::vector<const sql::Table*> tables = {
      &Agents::M().table(),
      &ReactionTemplate::M().table(),
      &Alarm::M().table(),
      &Reaction::M().table(),
      &AlarmHistory::M().table(),
      &ReactionExecutionHistory::M().table(),
      &App::M().table(),
      &Controllers::M().table(),
      &Metas::M().table(),
      &Tenant::M().table(),
      &Users::M().table(),
      &UserHasRoles(),
      &AppTokens::M().table(),
      &RefreshTokens::M().table(),
      &Passwords::M().table(),
      &Groups::M().table(),
      &GroupHasRoles(),
      &GroupHasUsers(),
      &Roles::M().table(),
      &RoleScopes::M().table(),
      &ScopeThings::M().table(),
      &ScopeAgents::M().table(),
      &ScopeWorkflows::M().table(),
      &ScopeTenants::M().table(),
      &WebApps::M().table(),
      &WebAppsResources::M().table(),
      &WebAppsReleases::M().table(),
      &WebAppsTemplates::M().table(),
      &Workflows::M().table(),
      &PropertyAttributes::M().table(),
      &Properties::M().table(),
      &ThingAttributes::M().table(),
      &Actions::M().table(),
      &ActionItems::M().table(),
      &Events::M().table(),
      &EventItems::M().table(),
      &Things::M().table(),
  };
  return tables;
}

}  // namespace veyra::database::models
