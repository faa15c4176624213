// The automatic table migration: creates missing tables, adds missing columns, widens columns and
// makes them NOT NULL where the description says so, and creates missing indexes and (when asked)
// foreign keys. Nothing is ever dropped or renamed.
#pragma once

#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"

namespace veyra::sql {

struct AutoMigrateOptions {
  // Foreign keys are created with new tables and added to existing ones (servers only: SQLite
  // cannot add a constraint to an existing table).
  bool foreign_keys = true;
};

// Migrates `tables` in dependency order (each after the tables its foreign keys reference).
Status AutoMigrate(Tx& tx, const std::vector<const Table*>& tables,
                   const AutoMigrateOptions& options);

// Whether the table exists in the database the transaction works on.
Result<bool> HasTable(Tx& tx, std::string_view table);

}  // namespace veyra::sql
