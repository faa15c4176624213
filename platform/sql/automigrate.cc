/*
 * Brings a live database up to a set of table descriptions by adding what it lacks. AutoMigrate
 * reads the table names once, walks the tables in dependency order, and either creates a table
 * whole or compares its columns, then its indexes, then its foreign keys with the catalogue,
 * running one statement for each difference. The catalogue readers return names in lower case, so
 * a described name has to be lowered before it is looked up. The statements run in the caller's
 * transaction, and the first that fails ends the walk with its error.
 */
#include "platform/sql/automigrate.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/text.h"

namespace veyra::sql {
namespace {

// A column as the catalogue gives it. `size` is the character length; it stays 0 for SQLite, and
// NeedsAlter takes 0 to mean that there is no length to compare.
struct ExistingColumn {
  std::string type;
  int64_t size = 0;
  bool not_null = false;
};

// The query must give the name as its first column. Names that differ only in case fall together
// in the set.
Result<std::set<std::string>> Names(Tx& tx, std::string_view query, const Params& p) {
  auto rows = tx.Query(query, p);
  if (!rows) return Fail(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(AsciiLower(r.at(0).Text()));
  return out;
}

Result<std::set<std::string>> TableNames(Tx& tx) {
  switch (tx.dialect()) {
    case Dialect::kSqlite:
      return Names(tx, "SELECT name FROM sqlite_master WHERE type = 'table'", {});
    case Dialect::kMysql:
      return Names(tx,
                   "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                   "DATABASE()",
                   {});
    case Dialect::kSqlServer:
      return Names(tx, "SELECT table_name FROM INFORMATION_SCHEMA.TABLES", {});
  }
  return std::set<std::string>{};
}

Result<std::map<std::string, ExistingColumn>> Columns(Tx& tx, const Table& t) {
  std::map<std::string, ExistingColumn> out;
  if (tx.dialect() == Dialect::kSqlite) {
    auto rows = tx.Query("PRAGMA table_info(" + QuoteIdent(Dialect::kSqlite, t.name) + ")");
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      out[AsciiLower(r["name"].Text())] = {AsciiLower(r["type"].Text()), 0,
                                           r["notnull"].Int() != 0};
    }
    return out;
  }
  auto rows = tx.Query(
      std::string("SELECT column_name, data_type, character_maximum_length, is_nullable FROM ") +
          (tx.dialect() == Dialect::kMysql
               ? "information_schema.columns WHERE table_schema = DATABASE() AND table_name = ?"
               : "INFORMATION_SCHEMA.COLUMNS WHERE table_name = ?"),
      {t.name});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    out[AsciiLower(r.at(0).Text())] = {AsciiLower(r.at(1).Text()), r.at(2).Int(),
                                       r.at(3).Text() == "NO"};
  }
  return out;
}

Result<std::set<std::string>> IndexNames(Tx& tx, const Table& t) {
  switch (tx.dialect()) {
    case Dialect::kSqlite:
      return Names(tx, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?",
                   {t.name});
    case Dialect::kMysql:
      // The statistics view holds one row per column of an index, hence DISTINCT.
      return Names(tx,
                   "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                   "table_schema = DATABASE() AND table_name = ?",
                   {t.name});
    case Dialect::kSqlServer:
      return Names(tx, "SELECT name FROM sys.indexes WHERE object_id = OBJECT_ID(?)", {t.name});
  }
  return std::set<std::string>{};
}

// A dialect other than MySQL gets the SQL Server query, so SQLite must not come here; AutoMigrate
// tests for it before the call.
Result<std::set<std::string>> ForeignKeyNames(Tx& tx, const Table& t) {
  if (tx.dialect() == Dialect::kMysql) {
    return Names(tx,
                 "SELECT constraint_name FROM information_schema.table_constraints WHERE "
                 "table_schema = DATABASE() AND table_name = ? AND constraint_type = 'FOREIGN KEY'",
                 {t.name});
  }
  return Names(tx, "SELECT name FROM sys.foreign_keys WHERE parent_object_id = OBJECT_ID(?)",
               {t.name});
}

// A column added to a filled table needs a value for the rows it already has.
std::string AddColumn(Dialect d, const Table& t, const Column& c) {
  Column added = c;
  added.primary_key = false;
  added.auto_increment = false;
  added.unique = false;
  // SQLite refuses to add a NOT NULL column without a default. A kInt64 column thus ends in
  // DEFAULT 0 and a kString one in DEFAULT ''; a column that has a default of its own keeps it.
  if (d == Dialect::kSqlite && added.not_null && added.def.kind == Default::Kind::kNone) {
    bool text = c.type != Type::kUint64 && c.type != Type::kInt64 && c.type != Type::kInt32 &&
                c.type != Type::kUint16 && c.type != Type::kBool;
    std::string def = ColumnDefinition(d, t, added);
    return "ALTER TABLE " + QuoteIdent(d, t.name) + " ADD COLUMN " + def +
           (text ? " DEFAULT ''" : " DEFAULT 0");
  }
  return "ALTER TABLE " + QuoteIdent(d, t.name) +
         (d == Dialect::kSqlServer ? " ADD " : " ADD COLUMN ") + ColumnDefinition(d, t, added);
}

// A string column is altered when its stored length differs, say 64 stored and 255 described. NOT
// NULL goes one way only: a column that is NOT NULL in the database but nullable in the
// description is left as it is.
bool NeedsAlter(Dialect d, const Column& want, const ExistingColumn& have) {
  if (d == Dialect::kSqlite) return false;  // SQLite keeps no sizes and cannot alter columns
  if (want.type == Type::kString && have.size != 0 && have.size != want.size) return true;
  return want.not_null && !want.primary_key && !have.not_null;
}

}  // namespace

Result<bool> HasTable(Tx& tx, std::string_view table) {
  auto names = TableNames(tx);
  if (!names) return Fail(names.error());
  return names->count(AsciiLower(std::string(table))) > 0;
}

Status AutoMigrate(Tx& tx, const std::vector<const Table*>& tables,
                   const AutoMigrateOptions& options) {
  const Dialect d = tx.dialect();
  auto existing = TableNames(tx);
  if (!existing) return Fail(existing.error());
  for (const Table* t : DependencyOrder(tables)) {
    if (!existing->count(AsciiLower(t->name))) {
      for (const auto& stmt : CreateStatements(d, *t, options.foreign_keys)) {
        VEYRA_TRY(tx.Run(stmt));
      }
      // Keeps the set in step with the database, so the same name met again would be compared, not
      // created a second time.
      existing->insert(AsciiLower(t->name));
      continue;
    }
    auto cols = Columns(tx, *t);
    if (!cols) return Fail(cols.error());
    for (const auto& c : t->columns) {
      auto it = cols->find(AsciiLower(c.name));
      if (it == cols->end()) {
        VEYRA_TRY(tx.Run(AddColumn(d, *t, c)));
      } else if (NeedsAlter(d, c, it->second)) {
        // The column keeps its constraints; restating UNIQUE would add a second index, and SQL
        // Server takes no default in ALTER COLUMN.
        Column altered = c;
        altered.unique = false;
        if (d == Dialect::kSqlServer) altered.def = {};
        std::string verb = d == Dialect::kMysql ? " MODIFY COLUMN " : " ALTER COLUMN ";
        VEYRA_TRY(tx.Run("ALTER TABLE " + QuoteIdent(d, t->name) + verb +
                         ColumnDefinition(d, *t, altered)));
      }
    }
    // Read after the columns are done, since a missing index may cover a column that was added
    // just above.
    auto idx = IndexNames(tx, *t);
    if (!idx) return Fail(idx.error());
    for (const auto& i : t->indexes) {
      // Only the name is compared: an index of that name over other columns stays as it is.
      if (idx->count(AsciiLower(i.name))) continue;
      VEYRA_TRY(tx.Run(CreateIndex(d, *t, i)));
    }
    if (options.foreign_keys && d != Dialect::kSqlite && !t->foreign_keys.empty()) {
      auto fks = ForeignKeyNames(tx, *t);
      if (!fks) return Fail(fks.error());
      for (const auto& fk : t->foreign_keys) {
        if (fks->count(AsciiLower(fk.name))) continue;
        VEYRA_TRY(tx.Run(AddForeignKey(d, *t, fk)));
      }
    }
  }
  return Ok();
}

}  // namespace veyra::sql
