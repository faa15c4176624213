#include "common/database/migration/v2026/templates.h"

#include <optional>

#include "platform/sql/automigrate.h"

namespace veyra::database::migration::v2026 {
namespace {

// The first value of the first row of `query`; none when it yields no row, a null, or fails
// because the table or column is of a generation that does not have it.
std::optional<uint64_t> FirstId(sql::Tx& tx, const std::string& query, const sql::Params& params) {
  auto rows = tx.Query(query, params);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (auto id = row.at(0).OptUint(); id && *id != 0) return id;
  }
  return std::nullopt;
}

// Gives every reaction template the column tenant_id and an owner: the tenant of the first user
// who used it in a reaction (the author of the alarm of its oldest reaction), else the management
// tenant, else the only tenant. A template that fits none of these keeps no owner and is then
// seen by no tenant.
Status TemplatesOwnedByTenants(sql::Tx& tx) {
  auto has = sql::HasTable(tx, "reaction_templates");
  if (!has) return Fail(has.error());
  if (!*has) return Ok();
  sql::Table reduced;
  reduced.name = "reaction_templates";
  reduced.columns = {sql::U64("id").Pk().AutoIncrement(), sql::U64("tenant_id")};
  VEYRA_TRY(sql::AutoMigrate(tx, {&reduced}, {.foreign_keys = false}));

  std::optional<uint64_t> fallback =
      FirstId(tx, "SELECT id FROM tenants WHERE management = ? ORDER BY id", {true});
  if (!fallback) {
    auto tenants = tx.Query("SELECT id FROM tenants");
    if (tenants && tenants->size() == 1) fallback = (*tenants)[0].at(0).OptUint();
  }

  auto templates =
      tx.Query("SELECT id FROM reaction_templates WHERE tenant_id IS NULL OR tenant_id = ?", {0});
  if (!templates) return Fail(templates.error());
  for (const auto& row : *templates) {
    const uint64_t id = row.at(0).Uint();
    std::optional<uint64_t> owner =
        FirstId(tx,
                "SELECT u.tenant_id FROM reactions r JOIN alarms a ON a.id = r.alarm_id "
                "JOIN users u ON u.id = a.author_id WHERE r.template_id = ? ORDER BY r.id",
                {id});
    if (!owner) owner = fallback;
    if (!owner) continue;
    if (auto r = tx.Exec("UPDATE reaction_templates SET tenant_id = ? WHERE id = ?", {*owner, id});
        !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace

std::vector<RuleSpec> TemplateRules() {
  return {
      {"TEMPLATES: reaction templates belong to a tenant",
       std::string("16.12.26 03:00"),
       {},
       TemplatesOwnedByTenants},
  };
}

}  // namespace veyra::database::migration::v2026
