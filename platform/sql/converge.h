// Brings existing tables to exactly the shape that creating them anew gives: columns (type,
// nullability, default, order, character set and collation), key, indexes and foreign keys with
// their actions. Migration rules reshape tables step by step and leave what they do not name as
// an older release made it; this step compares each table with its description and changes what
// differs, after removing the rows a foreign key would refuse.
//
// A table's shape is read from the database (`Describe`) and derived from its description
// (`Expected`) in the same words, so that two shapes compare as lists of lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"

namespace veyra::sql {

// A table's shape: one line per column (in column order), then the key, the table's own
// settings, and the indexes and foreign keys (sorted).
using Shape = std::vector<std::string>;

// The shape of `table` as the database holds it; empty when the table does not exist.
Result<Shape> Describe(Tx& tx, std::string_view table);
// The shape creating `table` gives on a database of `dialect`.
Shape Expected(Dialect dialect, const Table& table);

// What converging did to one table.
struct Converged {
  std::string table;
  // Rows removed because the row they refer to is gone, and rows whose reference was cleared
  // (a reference that may be empty, as deleting its row would have done).
  uint64_t orphans_removed = 0;
  uint64_t references_cleared = 0;
  // The lines of the shape that differed (expected lines first, prefixed "+", then the ones
  // found, prefixed "-"); empty when only orphans were handled.
  std::vector<std::string> changes;
};

struct ConvergeOptions {
  // Look for orphans in every table, not only in those whose shape differs: rows may have been
  // deleted while foreign keys were not enforced.
  bool all_orphans = false;
  // Told of every table that was changed, as soon as it was.
  std::function<void(const Converged&)> report;
};

// Converges `tables` (each after the tables it refers to). SQLite rebuilds a table that differs
// (a copy in the new shape, filled from the old one), which needs foreign keys unenforced on the
// connection (see `Database::SchemaTransaction`); servers alter it in place.
Status Converge(Tx& tx, const std::vector<const Table*>& tables, const ConvergeOptions& options);

}  // namespace veyra::sql
