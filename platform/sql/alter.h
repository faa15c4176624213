// Schema changes on existing tables, for migration rules: renaming and dropping columns and
// tables, adding and dropping keys, foreign keys and indexes.
//
// The statement builders give the text a server runs. SQLite lacks some of these statements
// (adding a primary key or a foreign key, dropping a key column or a foreign key); the
// operations on a transaction then rebuild the table (a copy with the new shape, filled from
// the old one, which is dropped) or, for an added foreign key, rewrite the table's stored
// definition, always inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"

namespace veyra::sql {

// A SQLite table cannot be rebuilt while rows of other tables refer to it: dropping the old copy
// would fire their ON DELETE actions.
inline const Error kErrRebuildReferenced =
    Error::New("table is referenced by rows of another table");
// An added foreign key that rows already break.
inline const Error kErrForeignKeyBroken = Error::New("rows violate the new foreign key");

// --- statement builders ------------------------------------------------------------------------

std::string RenameColumnSql(Dialect d, std::string_view table, std::string_view from,
                            std::string_view to);
std::string RenameTableSql(Dialect d, std::string_view from, std::string_view to);
// The column without key, increment and unique marks, which an existing table cannot take so.
std::string AddColumnSql(Dialect d, std::string_view table, const Column& column);
// SQL Server first drops the primary key and default constraints that depend on the column.
std::string DropColumnSql(Dialect d, std::string_view table, std::string_view column);
// One statement on servers; one per table on SQLite, which drops a single table at a time.
std::vector<std::string> DropTablesSql(Dialect d, const std::vector<std::string>& tables);
// Servers only.
std::string DropForeignKeySql(Dialect d, std::string_view table, std::string_view name);
// Servers only; SQL Server first makes the key columns NOT NULL, which its primary keys need.
std::vector<std::string> AddPrimaryKeySql(Dialect d, std::string_view table,
                                          const std::vector<Column>& key);
// SQL Server drops a unique constraint of that name, or else the index.
std::string DropIndexSql(Dialect d, std::string_view table, std::string_view index);

// --- operations --------------------------------------------------------------------------------
//
// On MariaDB and MySQL, which commit every schema change at once (`CommitsSchemaChanges`), each
// operation first looks whether its change is there already and then does nothing, since a rule
// that failed half-way runs again on a database that holds the changes it made before. Adding a
// foreign key that exists does nothing everywhere.
bool CommitsSchemaChanges(Dialect dialect);

Result<bool> HasColumn(Tx& tx, std::string_view table, std::string_view column);
// The key's columns in order, in lower case (empty on SQL Server, which is not asked).
Result<std::vector<std::string>> PrimaryKeyColumns(Tx& tx, std::string_view table);

Status RenameColumn(Tx& tx, std::string_view table, std::string_view from, std::string_view to);
Status RenameTable(Tx& tx, std::string_view from, std::string_view to);
Status AddColumn(Tx& tx, std::string_view table, const Column& column);
Status DropColumn(Tx& tx, std::string_view table, std::string_view column);
Status DropTablesIfExist(Tx& tx, const std::vector<std::string>& tables);
Status DropForeignKey(Tx& tx, std::string_view table, std::string_view name);
Status AddPrimaryKey(Tx& tx, std::string_view table, const std::vector<Column>& key);
Status AddForeignKey(Tx& tx, std::string_view table, const ForeignKey& fk);
Result<bool> HasForeignKey(Tx& tx, std::string_view table, std::string_view name);
Result<bool> HasIndex(Tx& tx, std::string_view table, std::string_view index);
Status DropIndexIfExists(Tx& tx, std::string_view table, std::string_view index);

// What a SQLite table rebuild changes (foreign keys to drop that the table lacks are passed
// over, as older SQLite databases often have none); everything else (columns, defaults, unique
// constraints, indexes, other foreign keys) is kept.
struct SqliteRebuild {
  std::vector<std::string> drop_columns;
  // Replaces the primary key when not empty.
  std::vector<std::string> primary_key;
  std::vector<std::string> drop_foreign_keys;
};
Status RebuildSqliteTable(Tx& tx, std::string_view table, const SqliteRebuild& change);

// The copy that replaces a SQLite table in a rebuild.
struct SqliteCopy {
  // CREATE TABLE of the copy, named `SqliteCopyName` of the table.
  std::string create;
  // The copy's columns that are filled, and what each takes: an expression over the columns of
  // the table.
  std::vector<std::string> columns;
  std::vector<std::string> values;
  // CREATE INDEX statements, run once the copy bears the table's name.
  std::vector<std::string> indexes;
};
std::string SqliteCopyName(std::string_view table);
// Fills the copy from `table` and puts it in the table's place. A copy whose key hands out
// every id once (AUTOINCREMENT) goes on from where the table's sequence stood, above every id it
// holds. Refused with `kErrRebuildReferenced` while foreign keys are enforced and rows of other
// tables refer to the table.
Status ReplaceSqliteTable(Tx& tx, std::string_view table, const SqliteCopy& copy);

// A SQLite table's index as PRAGMA index_list and index_info give it; the key's own index is
// left out.
struct SqliteIndex {
  std::string name;
  // "u" for a UNIQUE constraint of the table's definition, "c" for CREATE INDEX.
  std::string origin;
  bool unique = false;
  std::vector<std::string> columns;
};
Result<std::vector<SqliteIndex>> SqliteIndexes(Tx& tx, std::string_view table);

// A SQLite table's foreign key with the name its constraint was given, which only the stored
// definition keeps (empty when it has none). Actions as SQLite reports them ("NO ACTION", ...).
struct SqliteForeignKey {
  std::string name;
  std::string ref_table;
  std::vector<std::string> from, to;
  std::string on_update, on_delete;
};
Result<std::vector<SqliteForeignKey>> SqliteForeignKeys(Tx& tx, std::string_view table);

// Sets the sequence of an AUTOINCREMENT table: its next id is above `seq`.
Status SetSqliteSequence(Tx& tx, std::string_view table, int64_t seq);

// Makes a SQLite table whose key is its row id (one INTEGER PRIMARY KEY column) hand out every
// id once only: its key gets AUTOINCREMENT and the table's sequence starts at its highest id, so
// ids of deleted rows are never given again. The table's rows, indexes and foreign keys stay as
// they are: the key's kind is a mark of the stored definition only (the rows' layout is the same),
// so the definition is rewritten in place rather than the table copied, which would fire the
// ON DELETE actions of the rows that refer to it. False when the table has no such key or has
// the mark already.
Result<bool> SqliteAutoIncrement(Tx& tx, std::string_view table);

}  // namespace veyra::sql
