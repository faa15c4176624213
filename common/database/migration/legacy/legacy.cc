#include "common/database/migration/legacy/legacy.h"

#include "platform/sql/alter.h"

namespace veyra::database::migration::legacy {
namespace {

// The rights tables were keyed by an id of their own; they become keyed by role and resource.
Status RekeyRights(sql::Tx& tx, const std::string& kind, const std::string& column) {
  const std::string table = "scope_" + kind;
  const std::string fk = table + "_" + column + "_" + kind + "_id_foreign";
  if (tx.dialect() == sql::Dialect::kSqlite) {
    // SQLite renames the column inside the foreign key too; one copy of the table then drops
    // the key, the id and sets the new primary key.
    VEYRA_TRY(sql::RenameColumn(tx, table, column, "reference"));
    return sql::RebuildSqliteTable(tx, table,
                                   {.drop_columns = {"id"},
                                    .primary_key = {"role_id", "reference"},
                                    .drop_foreign_keys = {fk}});
  }
  VEYRA_TRY(sql::DropForeignKey(tx, table, fk));
  VEYRA_TRY(sql::RenameColumn(tx, table, column, "reference"));
  VEYRA_TRY(sql::DropColumn(tx, table, "id"));
  return sql::AddPrimaryKey(tx, table, {sql::U64("role_id"), sql::U64("reference")});
}

// Role scopes referred to a row of "scopes"; they come to carry the scope's name.
Status ScopesByName(sql::Tx& tx) {
  const bool lite = tx.dialect() == sql::Dialect::kSqlite;
  const std::string fk = "role_scopes_scope_id_scopes_id_foreign";
  if (!lite) VEYRA_TRY(sql::DropForeignKey(tx, "role_scopes", fk));
  VEYRA_TRY(sql::AddColumn(tx, "role_scopes", sql::Str("scope", 100)));
  // A run that stopped after the references were dropped has filled the names already.
  auto referenced = sql::CommitsSchemaChanges(tx.dialect())
                        ? sql::HasColumn(tx, "role_scopes", "scope_id")
                        : Result<bool>(true);
  if (!referenced) return Fail(referenced.error());
  auto rows = *referenced ? tx.Query("SELECT id, scope_id FROM role_scopes")
                          : Result<std::vector<sql::Row>>(std::vector<sql::Row>{});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    std::string name;
    auto scope = tx.QueryOne("SELECT name FROM scopes WHERE id = ?", {row["scope_id"]});
    if (scope) {
      name = scope->at(0).Text();
    } else if (!scope.error().Is(sql::kErrNotFound)) {
      return Fail(scope.error());
    }
    // A scope that is gone leaves the empty name, not NULL, so that two such rows of one role
    // meet in the new key on every back-end.
    if (auto r = tx.Exec("UPDATE role_scopes SET scope = ? WHERE id = ?", {name, row["id"]}); !r) {
      return Fail(r.error());
    }
  }
  if (lite) {
    VEYRA_TRY(sql::RebuildSqliteTable(tx, "role_scopes",
                                      {.drop_columns = {"scope_id", "id"},
                                       .primary_key = {"role_id", "scope"},
                                       .drop_foreign_keys = {fk}}));
  } else {
    VEYRA_TRY(sql::DropColumn(tx, "role_scopes", "scope_id"));
    VEYRA_TRY(sql::DropColumn(tx, "role_scopes", "id"));
    VEYRA_TRY(sql::AddPrimaryKey(tx, "role_scopes", {sql::U64("role_id"), sql::Str("scope", 100)}));
  }
  return sql::DropTablesIfExist(tx, {"scopes"});
}

Status MajorUpdate(sql::Tx& tx) {
  VEYRA_TRY(sql::RenameColumn(tx, "action_items", "id", "item_id"));
  VEYRA_TRY(sql::RenameColumn(tx, "web_apps", "name", "title"));
  VEYRA_TRY(sql::DropTablesIfExist(tx, {"keywords"}));
  VEYRA_TRY(sql::RenameColumn(tx, "users", "username", "name"));
  VEYRA_TRY(sql::AddPrimaryKey(tx, "password_resets", {sql::U64("user_id")}));
  VEYRA_TRY(RekeyRights(tx, "agents", "agent_id"));
  VEYRA_TRY(RekeyRights(tx, "things", "thing_id"));
  VEYRA_TRY(RekeyRights(tx, "workflows", "workflow_id"));
  return ScopesByName(tx);
}

// The app designer's tables of the older generation go; the table migration makes them anew.
Status AppDesignerRelease(sql::Tx& tx) {
  return sql::DropTablesIfExist(tx, {"web_apps_resources", "web_apps"});
}

}  // namespace

std::vector<RuleSpec> Rules() {
  return {
      {"Major DB Update 2.0 -> 2.1", Legacy{2}, {}, MajorUpdate},
      {"AppDesigner Release", Legacy{3}, {}, AppDesignerRelease},
  };
}

}  // namespace veyra::database::migration::legacy
