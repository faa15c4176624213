// The tables of reactions, reaction templates and reaction runs: validation with the field
// validator, the template type check, partial configuration changes, and the run record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/database/connector.h"
#include "module/alarming/internal/model.h"
#include "platform/base/duration.h"

namespace veyra::module::alarming::persistence {

// The shortest repeat interval a reaction may have unless the configuration says otherwise.
inline constexpr Duration kDefaultRepeatFloor = std::chrono::seconds(1);

// A reaction as a request gives it, with which optional texts it names.
struct ReactionInput {
  models::Reaction reaction;
  bool has_title = false;
  bool has_description = false;
  // The request document; a change that names no type has its configuration read again with
  // the stored type.
  std::string body;
};

struct TemplateInput {
  models::ReactionTemplate tmpl;
  bool has_title = false;
  bool has_description = false;
  std::string body;
};

// Fills the target's absent configuration fields from the stored configuration; configurations
// of two kinds do not merge.
Status Merge(const std::optional<models::ReactionConfig>& stored,
             std::optional<models::ReactionConfig>& target);

class ReactionDatabase {
 public:
  // A repeat interval shorter than `repeat_floor` is refused.
  ReactionDatabase(std::shared_ptr<database::Connector> db, Duration repeat_floor)
      : db_(std::move(db)), repeat_floor_(repeat_floor) {}

  Result<models::Reaction> CreateReaction(uint64_t alarm, ReactionInput input);
  Result<models::Reaction> UpdateReaction(uint64_t id, ReactionInput input);
  Status DeleteReaction(uint64_t id);
  Result<models::Reaction> LoadReaction(uint64_t id);
  Status PersistReactionExecution(const models::Reaction& reaction, uint64_t cycle,
                                  const std::optional<Error>& outcome);

  // Templates belong to a tenant: each operation sees only the templates of `tenant`; another
  // tenant's template is not found.
  Result<std::vector<models::ReactionTemplate>> LoadTemplates(uint64_t tenant);
  Result<models::ReactionTemplate> LoadTemplate(uint64_t tenant, uint64_t id);
  // The template `id` when the tenant of the alarm's thing owns it, else kErrNotFound.
  Result<models::ReactionTemplate> LoadTemplateOfAlarm(uint64_t alarm, uint64_t id);
  Result<models::ReactionTemplate> CreateTemplate(uint64_t tenant, TemplateInput input);
  Result<models::ReactionTemplate> UpdateTemplate(uint64_t tenant, uint64_t id,
                                                  TemplateInput input);
  Status DeleteTemplate(uint64_t tenant, uint64_t id);

 private:
  Status CheckRepeat(const models::Reaction& r) const;

  std::shared_ptr<database::Connector> db_;
  const Duration repeat_floor_;
};

}  // namespace veyra::module::alarming::persistence
