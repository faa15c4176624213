/*
 * Changes tables that already exist in SQLite, MySQL and SQL Server. The statement builders only
 * return text; the operations on a Tx run it, and on MySQL they first look at what is there,
 * because a schema change commits at once and an interrupted migration may run again. Where SQLite
 * cannot alter a table in place, RebuildSqliteTable works out the new shape and ReplaceSqliteTable
 * swaps in a filled copy, or RewriteSqliteDefinition edits the stored text.
 */
#include "platform/sql/alter.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "platform/base/text.h"
#include "platform/sql/automigrate.h"

namespace veyra::sql {
namespace {

// A T-SQL string literal of an identifier that the program itself names.
std::string NLit(std::string_view s) {
  // A quote inside the name is doubled, so it's becomes N'it''s' and the literal does not end
  // early.
  std::string out = "N'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

// Ignores ASCII case, as SQLite does with column names, so a caller's spelling may differ from the
// stored one.
bool Contains(const std::vector<std::string>& list, std::string_view name) {
  std::string want = AsciiLower(name);
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& s) { return AsciiLower(s) == want; });
}

// "name", `name`, [name] or name, unquoted.
std::string Unquote(std::string_view s) {
  if (s.size() >= 2 &&
      ((s.front() == '"' && s.back() == '"') || (s.front() == '`' && s.back() == '`') ||
       (s.front() == '[' && s.back() == ']'))) {
    // A closing quote written twice inside the name stands for one: "a""b" gives a"b. The i + 2
    // bound keeps the outer closing quote from being taken for the second half of such a pair.
    std::string out;
    char close = s.back();
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      if (s[i] == close && i + 2 < s.size() && s[i + 1] == close) ++i;
    }
    return out;
  }
  return std::string(s);
}

std::vector<std::string> SplitColumns(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) {
      part.remove_prefix(1);
    }
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) {
      part.remove_suffix(1);
    }
    if (!part.empty()) out.push_back(AsciiLower(Unquote(part)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

using SqliteFk = SqliteForeignKey;

// The foreign keys of a SQLite table with the names their constraints were given, which only
// the stored definition keeps.
Result<std::vector<SqliteFk>> SqliteForeignKeys(Tx& tx, std::string_view table,
                                                const std::string& create_sql) {
  // The alternatives are the quoting styles that Unquote takes off, and a bare name. Unnamed keys
  // and REFERENCES written with a column do not match, so they come back without a name.
  static const RE2 kNamed(
      R"re((?i)CONSTRAINT\s+("(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\]|[A-Za-z0-9_$]+)\s+FOREIGN\s+KEY\s*\(([^)]*)\))re");
  std::map<std::vector<std::string>, std::string> names;
  re2::StringPiece input(create_sql);
  std::string name, cols;
  while (RE2::FindAndConsume(&input, kNamed, &name, &cols)) {
    names[SplitColumns(cols)] = Unquote(name);
  }
  auto rows = tx.Query("PRAGMA foreign_key_list(" + QuoteIdent(Dialect::kSqlite, table) + ")");
  if (!rows) return Fail(rows.error());
  std::map<int64_t, SqliteFk> by_id;
  std::vector<int64_t> order;
  for (const auto& r : *rows) {
    int64_t id = r["id"].Int();
    if (!by_id.count(id)) order.push_back(id);
    auto& fk = by_id[id];
    fk.ref_table = r["table"].Text();
    fk.from.push_back(r["from"].Text());
    fk.to.push_back(r["to"].Text());
    fk.on_update = r["on_update"].Text();
    fk.on_delete = r["on_delete"].Text();
  }
  std::vector<SqliteFk> out;
  for (int64_t id : order) {
    auto fk = by_id[id];
    std::vector<std::string> key;
    for (const auto& c : fk.from) key.push_back(AsciiLower(c));
    if (auto it = names.find(key); it != names.end()) fk.name = it->second;
    out.push_back(std::move(fk));
  }
  return out;
}

// The name is compared exactly, case included, so the table must be spelled as it is stored.
Result<std::string> SqliteTableSql(Tx& tx, std::string_view table) {
  auto row =
      tx.QueryOne("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!row) return Fail(row.error());
  return row->at(0).Text();
}

// Refuses a rebuild that would fire the ON DELETE actions of rows elsewhere (only while foreign
// keys are enforced: without, dropping the old copy touches no other table).
Status CheckUnreferenced(Tx& tx, std::string_view table) {
  auto enforced = tx.QueryOne("PRAGMA foreign_keys");
  if (!enforced) return Fail(enforced.error());
  if (enforced->at(0).Int() == 0) return Ok();
  auto tables =
      tx.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> ?", {table});
  if (!tables) return Fail(tables.error());
  for (const auto& t : *tables) {
    std::string child = t.at(0).Text();
    auto fks = tx.Query("PRAGMA foreign_key_list(" + QuoteIdent(Dialect::kSqlite, child) + ")");
    if (!fks) return Fail(fks.error());
    for (const auto& fk : *fks) {
      if (AsciiLower(fk["table"].Text()) != AsciiLower(table)) continue;
      auto used =
          tx.Query("SELECT 1 FROM " + QuoteIdent(Dialect::kSqlite, child) + " WHERE " +
                   QuoteIdent(Dialect::kSqlite, fk["from"].Text()) + " IS NOT NULL LIMIT 1");
      if (!used) return Fail(used.error());
      if (!used->empty()) {
        return Fail(Error::WithText(
            kErrRebuildReferenced,
            std::string(table) + " " + kErrRebuildReferenced.Text() + " (" + child + ")"));
      }
    }
  }
  return Ok();
}

// NO ACTION is SQLite's default and is left out. A key fk_a with CASCADE reads, apart from
// quoting, CONSTRAINT fk_a FOREIGN KEY (a) REFERENCES p(id) ON DELETE CASCADE.
std::string FkClause(const SqliteFk& fk) {
  const Dialect d = Dialect::kSqlite;
  std::string out;
  if (!fk.name.empty()) out += "CONSTRAINT " + QuoteIdent(d, fk.name) + " ";
  out += "FOREIGN KEY (" + QuoteIdentList(d, fk.from) + ") REFERENCES " +
         QuoteIdent(d, fk.ref_table) + "(" + QuoteIdentList(d, fk.to) + ")";
  if (!fk.on_delete.empty() && fk.on_delete != "NO ACTION") out += " ON DELETE " + fk.on_delete;
  if (!fk.on_update.empty() && fk.on_update != "NO ACTION") out += " ON UPDATE " + fk.on_update;
  return out;
}

// Replaces the stored definition of a SQLite table, the documented way for changes that leave
// the rows' layout as it is.
Status RewriteSqliteDefinition(Tx& tx, std::string_view table, const std::string& text) {
  // Raising the schema version tells connections that their parsed copy of the schema is out of
  // date; without it they could go on working with the old definition.
  auto version = tx.QueryOne("PRAGMA schema_version");
  if (!version) return Fail(version.error());
  const int64_t next = version->at(0).Int() + 1;
  VEYRA_TRY(tx.Run("PRAGMA writable_schema = ON"));
  // The results are kept instead of returned at once, so that writable_schema is switched off
  // again even when the edit failed. The earliest failure is the one reported.
  Status edited =
      tx.Run("UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = ?", {text, table});
  Status bumped = tx.Run("PRAGMA schema_version = " + std::to_string(next));
  Status off = tx.Run("PRAGMA writable_schema = OFF");
  if (!edited) return edited;
  if (!bumped) return bumped;
  return off;
}

}  // namespace

// sqlite_sequence has no unique key on name, so the old row is deleted before the new one goes in;
// otherwise a table could have two. seq is the last id given out: 12 makes the next insert get 13,
// if no higher id is stored. The sequence table must exist already, which it does once the file
// has had an AUTOINCREMENT key.
Status SetSqliteSequence(Tx& tx, std::string_view table, int64_t seq) {
  if (auto r = tx.Exec("DELETE FROM sqlite_sequence WHERE name = ?", {table}); !r) {
    return Fail(r.error());
  }
  auto set = tx.Exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", {table, seq});
  if (!set) return Fail(set.error());
  return Ok();
}

Result<std::vector<SqliteForeignKey>> SqliteForeignKeys(Tx& tx, std::string_view table) {
  auto create = SqliteTableSql(tx, table);
  if (!create) return Fail(create.error());
  return SqliteForeignKeys(tx, table, *create);
}

// --- statement builders ------------------------------------------------------------------------

std::string RenameColumnSql(Dialect d, std::string_view table, std::string_view from,
                            std::string_view to) {
  // sp_rename takes the column as one string, table.column, and the new name literally: brackets
  // around it would become part of the name, hence NLit and not QuoteIdent.
  if (d == Dialect::kSqlServer) {
    return "EXEC sp_rename " + NLit(std::string(table) + "." + std::string(from)) + ", " +
           NLit(to) + ", 'COLUMN'";
  }
  return "ALTER TABLE " + QuoteIdent(d, table) + " RENAME COLUMN " + QuoteIdent(d, from) + " TO " +
         QuoteIdent(d, to);
}

std::string RenameTableSql(Dialect d, std::string_view from, std::string_view to) {
  if (d == Dialect::kSqlServer) return "EXEC sp_rename " + NLit(from) + ", " + NLit(to);
  return "ALTER TABLE " + QuoteIdent(d, from) + " RENAME TO " + QuoteIdent(d, to);
}

// Works on a copy of the column with key, numbering and uniqueness switched off, so that
// ColumnDefinition describes the bare column. A caller that wants those must add them with
// separate statements.
std::string AddColumnSql(Dialect d, std::string_view table, const Column& column) {
  Table shape;
  shape.name = std::string(table);
  Column c = column;
  c.primary_key = c.auto_increment = c.unique = false;
  shape.columns.push_back(c);
  return "ALTER TABLE " + QuoteIdent(d, table) +
         (d == Dialect::kSqlServer ? " ADD " : " ADD COLUMN ") + ColumnDefinition(d, shape, c);
}

std::string DropColumnSql(Dialect d, std::string_view table, std::string_view column) {
  std::string drop =
      "ALTER TABLE " + QuoteIdent(d, table) + " DROP COLUMN " + QuoteIdent(d, column);
  if (d != Dialect::kSqlServer) return drop;
  // A column that carries the primary key or a default cannot be dropped before them.
  std::string t = NLit(table), c = NLit(column);
  // ALTER TABLE cannot take a constraint name from a variable, hence the EXEC of a built string.
  // @name is set back to NULL between the lookups because a SELECT that finds no row leaves it as
  // it was, and the key's name would then be dropped a second time. A key over several columns
  // goes as a whole.
  return "DECLARE @name sysname; "
         "SELECT @name = kc.name FROM sys.key_constraints kc "
         "JOIN sys.index_columns ic ON ic.object_id = kc.parent_object_id AND ic.index_id = "
         "kc.unique_index_id "
         "JOIN sys.columns col ON col.object_id = ic.object_id AND col.column_id = ic.column_id "
         "WHERE kc.type = 'PK' AND kc.parent_object_id = OBJECT_ID(" +
         t + ") AND col.name = " + c + "; IF @name IS NOT NULL EXEC(N'ALTER TABLE " +
         QuoteIdent(d, table) +
         " DROP CONSTRAINT [' + @name + N']'); SET @name = NULL; "
         "SELECT @name = dc.name FROM sys.default_constraints dc "
         "JOIN sys.columns col ON col.object_id = dc.parent_object_id AND col.column_id = "
         "dc.parent_column_id WHERE dc.parent_object_id = OBJECT_ID(" +
         t + ") AND col.name = " + c + "; IF @name IS NOT NULL EXEC(N'ALTER TABLE " +
         QuoteIdent(d, table) + " DROP CONSTRAINT [' + @name + N']'); " + drop;
}

std::vector<std::string> DropTablesSql(Dialect d, const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  // An empty list gives no statement, since DROP TABLE without a name is a syntax error. SQLite
  // takes one table per DROP, so {a, b} is two statements there and one elsewhere.
  if (tables.empty()) return out;
  if (d == Dialect::kSqlite) {
    for (const auto& t : tables) out.push_back("DROP TABLE IF EXISTS " + QuoteIdent(d, t));
    return out;
  }
  out.push_back("DROP TABLE IF EXISTS " + QuoteIdentList(d, tables));
  return out;
}

std::string DropForeignKeySql(Dialect d, std::string_view table, std::string_view name) {
  if (d == Dialect::kMysql) {
    return "ALTER TABLE " + QuoteIdent(d, table) + " DROP FOREIGN KEY " + QuoteIdent(d, name);
  }
  return "ALTER TABLE " + QuoteIdent(d, table) + " DROP CONSTRAINT " + QuoteIdent(d, name);
}

std::vector<std::string> AddPrimaryKeySql(Dialect d, std::string_view table,
                                          const std::vector<Column>& key) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  Table shape;
  shape.name = std::string(table);
  // The shape receives the whole key before SqlType is asked for a type, so the types are worked
  // out with all key columns known and marked.
  for (auto c : key) {
    c.primary_key = true;
    shape.columns.push_back(c);
    names.push_back(c.name);
  }
  if (d == Dialect::kSqlServer) {
    // SQL Server refuses a primary key over nullable columns, so these statements must run before
    // the key is added. A key of two columns gives three statements.
    for (const auto& c : shape.columns) {
      out.push_back("ALTER TABLE " + QuoteIdent(d, table) + " ALTER COLUMN " +
                    QuoteIdent(d, c.name) + " " + SqlType(d, shape, c) + " NOT NULL");
    }
  }
  out.push_back("ALTER TABLE " + QuoteIdent(d, table) + " ADD PRIMARY KEY(" +
                QuoteIdentList(d, names) + ")");
  return out;
}

std::string DropIndexSql(Dialect d, std::string_view table, std::string_view index) {
  switch (d) {
    case Dialect::kSqlite:
      return "DROP INDEX " + QuoteIdent(d, index);
    case Dialect::kMysql:
      return "DROP INDEX " + QuoteIdent(d, index) + " ON " + QuoteIdent(d, table);
    // An index that backs a primary key or unique constraint goes only with its constraint, which
    // has the same name; DROP INDEX would be refused. The batch picks the form when it runs.
    case Dialect::kSqlServer:
      return "IF EXISTS (SELECT 1 FROM sys.key_constraints WHERE name = " + NLit(index) +
             " AND parent_object_id = OBJECT_ID(" + NLit(table) + ")) ALTER TABLE " +
             QuoteIdent(d, table) + " DROP CONSTRAINT " + QuoteIdent(d, index) +
             " ELSE DROP INDEX " + QuoteIdent(d, index) + " ON " + QuoteIdent(d, table);
  }
  return "";
}

// --- operations --------------------------------------------------------------------------------

Result<bool> HasColumn(Tx& tx, std::string_view table, std::string_view column) {
  Result<std::vector<Row>> rows;
  switch (tx.dialect()) {
    case Dialect::kSqlite:
      rows = tx.Query("SELECT name FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE",
                      {table, column});
      break;
    case Dialect::kMysql:
      rows = tx.Query(
          "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
          "AND table_name = ? AND column_name = ?",
          {table, column});
      break;
    case Dialect::kSqlServer:
      rows = tx.Query(
          "SELECT column_name FROM INFORMATION_SCHEMA.COLUMNS WHERE table_name = ? AND "
          "column_name = ?",
          {table, column});
      break;
  }
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

// Names come back lower-cased and in key order, not table order, so that AddPrimaryKey can compare
// whole lists: (b, a) is a different key from (a, b).
Result<std::vector<std::string>> PrimaryKeyColumns(Tx& tx, std::string_view table) {
  Result<std::vector<Row>> rows;
  switch (tx.dialect()) {
    case Dialect::kSqlite:
      rows = tx.Query("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", {table});
      break;
    case Dialect::kMysql:
      rows = tx.Query(
          "SELECT column_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
          "AND table_name = ? AND index_name = 'PRIMARY' ORDER BY seq_in_index",
          {table});
      break;
    case Dialect::kSqlServer:
      return std::vector<std::string>{};
  }
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(AsciiLower(r.at(0).Text()));
  return out;
}

// MySQL commits implicitly at statements such as ALTER TABLE, so a migration that fails halfway
// keeps the steps already done and meets them again on its next run. The operations below ask this
// to decide whether to look for their own result first; elsewhere a rollback undoes the change.
bool CommitsSchemaChanges(Dialect d) { return d == Dialect::kMysql; }

Status RenameColumn(Tx& tx, std::string_view table, std::string_view from, std::string_view to) {
  if (!CommitsSchemaChanges(tx.dialect()))
    return tx.Run(RenameColumnSql(tx.dialect(), table, from, to));
  auto has_from = HasColumn(tx, table, from);
  if (!has_from) return Fail(has_from.error());
  // The old name gone and the new one present means that the step was done before. With neither
  // present the rename still runs, so that the database reports the missing column.
  if (!*has_from) {
    auto has_to = HasColumn(tx, table, to);
    if (!has_to) return Fail(has_to.error());
    if (*has_to) return Ok();
  }
  return tx.Run(RenameColumnSql(tx.dialect(), table, from, to));
}

Status RenameTable(Tx& tx, std::string_view from, std::string_view to) {
  if (!CommitsSchemaChanges(tx.dialect())) return tx.Run(RenameTableSql(tx.dialect(), from, to));
  auto has_from = HasTable(tx, from);
  if (!has_from) return Fail(has_from.error());
  // When both tables exist the rename runs as well, and the database reports the clash instead of
  // the step passing as done.
  if (!*has_from) {
    auto has_to = HasTable(tx, to);
    if (!has_to) return Fail(has_to.error());
    if (*has_to) return Ok();
  }
  return tx.Run(RenameTableSql(tx.dialect(), from, to));
}

Status AddColumn(Tx& tx, std::string_view table, const Column& column) {
  if (CommitsSchemaChanges(tx.dialect())) {
    auto has = HasColumn(tx, table, column.name);
    if (!has) return Fail(has.error());
    // Only the name decides: a column already there stays as it is, even if its type or default
    // differs from the one asked for.
    if (*has) return Ok();
  }
  return tx.Run(AddColumnSql(tx.dialect(), table, column));
}

Status DropColumn(Tx& tx, std::string_view table, std::string_view column) {
  if (CommitsSchemaChanges(tx.dialect())) {
    auto has = HasColumn(tx, table, column);
    if (!has) return Fail(has.error());
    if (!*has) return Ok();
  }
  if (tx.dialect() == Dialect::kSqlite) {
    // SQLite drops plain columns itself, but not those of the key or of a foreign key.
    auto info = tx.Query("PRAGMA table_info(" + QuoteIdent(Dialect::kSqlite, table) + ")");
    if (!info) return Fail(info.error());
    // The key is looked up in table_info because SqliteIndexes leaves out the key's index, and an
    // INTEGER PRIMARY KEY has no index at all.
    bool keyed = false;
    for (const auto& r : *info) {
      if (AsciiLower(r["name"].Text()) == AsciiLower(column) && r["pk"].Int() > 0) keyed = true;
    }
    auto fks = tx.Query("PRAGMA foreign_key_list(" + QuoteIdent(Dialect::kSqlite, table) + ")");
    if (!fks) return Fail(fks.error());
    for (const auto& r : *fks) {
      if (AsciiLower(r["from"].Text()) == AsciiLower(column)) keyed = true;
    }
    // Nor those of an index or a unique constraint.
    auto indexes = SqliteIndexes(tx, table);
    if (!indexes) return Fail(indexes.error());
    for (const auto& idx : *indexes) keyed = keyed || Contains(idx.columns, column);
    // The rebuild copies all rows and can be refused while other tables refer to this one, so it
    // is kept for columns that need it.
    if (keyed) return RebuildSqliteTable(tx, table, {.drop_columns = {std::string(column)}});
  }
  return tx.Run(DropColumnSql(tx.dialect(), table, column));
}

Status DropTablesIfExist(Tx& tx, const std::vector<std::string>& tables) {
  for (const auto& stmt : DropTablesSql(tx.dialect(), tables)) {
    VEYRA_TRY(tx.Run(stmt));
  }
  return Ok();
}

Status DropForeignKey(Tx& tx, std::string_view table, std::string_view name) {
  // Older SQLite databases often carry no foreign keys at all: nothing to drop then.
  if (tx.dialect() == Dialect::kSqlite || CommitsSchemaChanges(tx.dialect())) {
    // On SQL Server there is no such check, so an unknown name is an error from the database
    // there, while here it counts as done.
    auto has = HasForeignKey(tx, table, name);
    if (!has) return Fail(has.error());
    if (!*has) return Ok();
  }
  if (tx.dialect() == Dialect::kSqlite) {
    return RebuildSqliteTable(tx, table, {.drop_foreign_keys = {std::string(name)}});
  }
  return tx.Run(DropForeignKeySql(tx.dialect(), table, name));
}

Status AddPrimaryKey(Tx& tx, std::string_view table, const std::vector<Column>& key) {
  // The caller's spelling goes to the rebuild, the lower-cased list to the comparison. On MySQL a
  // different key already present does not count as done: the ALTER runs and the database refuses
  // it. On SQLite the given key replaces the old one.
  std::vector<std::string> names, lower;
  for (const auto& c : key) {
    names.push_back(c.name);
    lower.push_back(AsciiLower(c.name));
  }
  if (CommitsSchemaChanges(tx.dialect())) {
    auto present = PrimaryKeyColumns(tx, table);
    if (!present) return Fail(present.error());
    if (*present == lower) return Ok();
  }
  if (tx.dialect() == Dialect::kSqlite) {
    return RebuildSqliteTable(tx, table, {.primary_key = names});
  }
  for (const auto& stmt : AddPrimaryKeySql(tx.dialect(), table, key)) {
    VEYRA_TRY(tx.Run(stmt));
  }
  return Ok();
}

Status AddForeignKey(Tx& tx, std::string_view table, const ForeignKey& fk) {
  // Checked on all dialects and by name alone: a key of that name with other columns or actions
  // counts as done.
  auto has = HasForeignKey(tx, table, fk.name);
  if (!has) return Fail(has.error());
  if (*has) return Ok();
  Table shape;
  shape.name = std::string(table);
  // This overload only builds the text. On SQLite the start of the statement is cut off by its
  // length, so the builder must keep exactly the prefix spelled out below, or the clause would
  // begin in the wrong place.
  std::string add = AddForeignKey(tx.dialect(), shape, fk);
  if (tx.dialect() != Dialect::kSqlite) return tx.Run(add);

  // SQLite keeps a foreign key only in the table's stored definition, and adding one changes
  // nothing else of the file's format; so the definition itself is extended (the documented
  // way for such changes) instead of copying the table, which would fire the ON DELETE actions
  // of the rows that refer to it.
  std::string clause =
      add.substr(("ALTER TABLE " + QuoteIdent(Dialect::kSqlite, table) + " ADD ").size());
  auto create = SqliteTableSql(tx, table);
  if (!create) return Fail(create.error());
  std::string text = *create;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // The clause goes in just before the parenthesis that closes the column list. A table with
  // options after it, such as WITHOUT ROWID, is refused here, before anything is written.
  if (text.empty() || text.back() != ')') {
    return Fail("unexpected definition of table " + std::string(table));
  }
  text.pop_back();
  text += "," + clause + ")";
  VEYRA_TRY(RewriteSqliteDefinition(tx, table, text));
  // Editing the definition checks no rows, so this looks for rows whose parent is missing. The new
  // text is already stored in the transaction by then, and a failure returned here does not take
  // it back: the caller has to roll back.
  auto broken = tx.Query("PRAGMA foreign_key_check(" + QuoteIdent(Dialect::kSqlite, table) + ")");
  if (!broken) return Fail(broken.error());
  if (!broken->empty()) {
    return Fail(Error::WithText(kErrForeignKeyBroken, kErrForeignKeyBroken.Text() + " " + fk.name));
  }
  return Ok();
}

Result<bool> HasForeignKey(Tx& tx, std::string_view table, std::string_view name) {
  Result<std::vector<Row>> rows;
  switch (tx.dialect()) {
    case Dialect::kSqlite: {
      auto fks = SqliteForeignKeys(tx, table);
      if (!fks) return Fail(fks.error());
      return std::any_of(fks->begin(), fks->end(), [&](const SqliteFk& fk) {
        return AsciiLower(fk.name) == AsciiLower(name);
      });
    }
    case Dialect::kMysql:
      rows = tx.Query(
          "SELECT constraint_name FROM information_schema.table_constraints WHERE table_schema = "
          "DATABASE() AND table_name = ? AND constraint_name = ? AND constraint_type = 'FOREIGN "
          "KEY'",
          {table, name});
      break;
    case Dialect::kSqlServer:
      rows = tx.Query(
          "SELECT name FROM sys.foreign_keys WHERE parent_object_id = OBJECT_ID(?) AND name = ?",
          {table, name});
      break;
  }
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

Result<bool> HasIndex(Tx& tx, std::string_view table, std::string_view index) {
  Result<std::vector<Row>> rows;
  switch (tx.dialect()) {
    case Dialect::kSqlite:
      rows = tx.Query(
          "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
          {table, index});
      break;
    case Dialect::kMysql:
      rows = tx.Query(
          "SELECT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
          "AND table_name = ? AND index_name = ?",
          {table, index});
      break;
    case Dialect::kSqlServer:
      rows = tx.Query("SELECT name FROM sys.indexes WHERE object_id = OBJECT_ID(?) AND name = ?",
                      {table, index});
      break;
  }
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

Status DropIndexIfExists(Tx& tx, std::string_view table, std::string_view index) {
  // MySQL's DROP INDEX has no IF EXISTS, so the index is looked up first on all dialects.
  auto has = HasIndex(tx, table, index);
  if (!has) return Fail(has.error());
  if (!*has) return Ok();
  return tx.Run(DropIndexSql(tx.dialect(), table, index));
}

Result<std::vector<SqliteIndex>> SqliteIndexes(Tx& tx, std::string_view table) {
  const Dialect d = Dialect::kSqlite;
  auto list = tx.Query("PRAGMA index_list(" + QuoteIdent(d, table) + ")");
  if (!list) return Fail(list.error());
  std::vector<SqliteIndex> out;
  for (const auto& idx : *list) {
    SqliteIndex index{idx["name"].Text(), idx["origin"].Text(), idx["unique"].Int() != 0, {}};
    // The rebuild writes the key from its columns, so the key's own index is not needed. What
    // remains has origin u for UNIQUE constraints or c for CREATE INDEX.
    if (index.origin == "pk") continue;
    auto cols = tx.Query("PRAGMA index_info(" + QuoteIdent(d, index.name) + ")");
    if (!cols) return Fail(cols.error());
    for (const auto& c : *cols) index.columns.push_back(c["name"].Text());
    out.push_back(std::move(index));
  }
  return out;
}

// The CREATE text and the later copy and rename must agree on this name, so both sides take it
// from here: users gives users__rebuild.
std::string SqliteCopyName(std::string_view table) { return std::string(table) + "__rebuild"; }

// Expects copy.create to make a table called SqliteCopyName(table), and copy.values to hold one
// expression for each entry of copy.columns, in the same order. It needs a transaction around it:
// a failure after the DROP would otherwise leave only the copy.
Status ReplaceSqliteTable(Tx& tx, std::string_view table, const SqliteCopy& copy) {
  const Dialect d = Dialect::kSqlite;
  VEYRA_TRY(CheckUnreferenced(tx, table));
  // Read before the old table goes, because DROP TABLE also deletes its row in sqlite_sequence. A
  // file that never had an AUTOINCREMENT key lacks that table, and asking it would fail.
  std::optional<int64_t> sequence;
  auto has_sequence = tx.Query("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'");
  if (!has_sequence) return Fail(has_sequence.error());
  if (!has_sequence->empty()) {
    auto seq = tx.Query("SELECT seq FROM sqlite_sequence WHERE name = ?", {table});
    if (!seq) return Fail(seq.error());
    if (!seq->empty()) sequence = seq->front().at(0).Int();
  }
  const std::string name = QuoteIdent(d, table), copy_name = QuoteIdent(d, SqliteCopyName(table));
  std::string values;
  for (const auto& v : copy.values) values += (values.empty() ? "" : ", ") + v;
  VEYRA_TRY(tx.Run(copy.create));
  VEYRA_TRY(tx.Run("INSERT INTO " + copy_name + " (" + QuoteIdentList(d, copy.columns) +
                   ") SELECT " + values + " FROM " + name));
  // The old table has to go before the copy can take its name. Indexes come last, because their
  // stored text speaks of the final table name and their own names are free only after the DROP.
  VEYRA_TRY(tx.Run("DROP TABLE " + name));
  VEYRA_TRY(tx.Run("ALTER TABLE " + copy_name + " RENAME TO " + name));
  for (const auto& index : copy.indexes) VEYRA_TRY(tx.Run(index));
  if (AsciiLower(copy.create).find("autoincrement") == std::string::npos) return Ok();
  // The copy's sequence stands at the highest id copied: it goes on from the table's instead,
  // which is above every id given before.
  auto high = tx.QueryOne("SELECT max(rowid) FROM " + name);
  if (!high) return Fail(high.error());
  // If 12 ids were given and the highest one left is 7, the copy's sequence stands at 7 and would
  // give 8 again. The larger of 12 and 7 makes the next id 13. An empty table keeps the old value.
  if (!high->at(0).IsNull()) sequence = std::max(sequence.value_or(0), high->at(0).Int());
  if (sequence) VEYRA_TRY(SetSqliteSequence(tx, table, *sequence));
  return Ok();
}

// Only reads happen here until ReplaceSqliteTable is called, so a refusal before that leaves the
// database as it was. The key is settled before the column definitions, because a single integer
// key is written inside its column's definition.
Status RebuildSqliteTable(Tx& tx, std::string_view table, const SqliteRebuild& change) {
  const Dialect d = Dialect::kSqlite;
  auto create = SqliteTableSql(tx, table);
  if (!create) return Fail(create.error());
  auto info = tx.Query("PRAGMA table_info(" + QuoteIdent(d, table) + ")");
  if (!info) return Fail(info.error());
  auto fks = SqliteForeignKeys(tx, table, *create);
  if (!fks) return Fail(fks.error());

  // A key that hands out every id once keeps doing so.
  bool autoincrement = AsciiLower(*create).find("autoincrement") != std::string::npos;

  // Columns kept, in their order, and the key.
  std::vector<std::string> kept;
  // table_info lists columns in table order and gives each one's place in the key. Sorting by that
  // number restores the key's order: a at 2 and b at 1 give (b, a).
  std::vector<std::pair<int64_t, std::string>> old_key;
  std::vector<std::string> defs;
  bool integer_key = false;
  for (const auto& r : *info) {
    std::string name = r["name"].Text();
    if (r["pk"].Int() > 0) old_key.emplace_back(r["pk"].Int(), name);
    if (Contains(change.drop_columns, name)) continue;
    kept.push_back(name);
  }
  std::sort(old_key.begin(), old_key.end());
  // An empty primary_key means that the present key stays; a given one replaces it entirely.
  // Either way its columns must be among those kept, or the new definition would name a missing
  // column.
  std::vector<std::string> key = change.primary_key;
  if (key.empty()) {
    for (const auto& [pos, name] : old_key) key.push_back(name);
  }
  for (const auto& k : key) {
    if (!Contains(kept, k))
      return Fail("key column " + k + " is not a column of " + std::string(table));
  }
  for (const auto& r : *info) {
    std::string name = r["name"].Text();
    if (!Contains(kept, name)) continue;
    std::string def = QuoteIdent(d, name);
    std::string type = r["type"].Text();
    if (!type.empty()) def += " " + type;
    // A single integer key stays the row id, so that inserts keep getting their numbers.
    if (key.size() == 1 && AsciiLower(key[0]) == AsciiLower(name) &&
        AsciiLower(type) == "integer") {
      def += autoincrement ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
      // The key now stands with its column, so the PRIMARY KEY clause below must be left out:
      // SQLite refuses a table with two.
      integer_key = true;
    }
    if (r["notnull"].Int() != 0) def += " NOT NULL";
    if (!r["dflt_value"].IsNull()) def += " DEFAULT " + r["dflt_value"].Text();
    defs.push_back(def);
  }

  // Unique constraints and indexes whose columns all remain.
  auto indexes = SqliteIndexes(tx, table);
  if (!indexes) return Fail(indexes.error());
  SqliteCopy copy;
  std::vector<std::string> uniques;
  for (const auto& idx : *indexes) {
    if (!std::all_of(idx.columns.begin(), idx.columns.end(),
                     [&](const std::string& c) { return Contains(kept, c); })) {
      continue;
    }
    // The index of a UNIQUE constraint has no CREATE text in sqlite_master, so it is written back
    // as a clause of the new table. Other indexes keep their stored text, to be run after the
    // rename.
    if (idx.origin == "u") {
      uniques.push_back("UNIQUE (" + QuoteIdentList(d, idx.columns) + ")");
    } else {
      auto sql = tx.QueryOne("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                             {idx.name});
      if (!sql) return Fail(sql.error());
      if (!sql->at(0).IsNull()) copy.indexes.push_back(sql->at(0).Text());
    }
  }

  copy.create = "CREATE TABLE " + QuoteIdent(d, SqliteCopyName(table)) + " (";
  for (size_t i = 0; i < defs.size(); ++i) copy.create += (i ? "," : "") + defs[i];
  if (!key.empty() && !integer_key) {
    copy.create += ",PRIMARY KEY (" + QuoteIdentList(d, key) + ")";
  }
  for (const auto& u : uniques) copy.create += "," + u;
  for (const auto& fk : *fks) {
    // An unnamed key cannot be asked for by name and stays as long as its columns do. A key that
    // loses one of its columns is left out whole.
    if (!fk.name.empty() && Contains(change.drop_foreign_keys, fk.name)) continue;
    bool all = std::all_of(fk.from.begin(), fk.from.end(),
                           [&](const std::string& c) { return Contains(kept, c); });
    if (all) copy.create += "," + FkClause(fk);
  }
  copy.create += ")";
  copy.columns = kept;
  for (const auto& c : kept) copy.values.push_back(QuoteIdent(d, c));
  return ReplaceSqliteTable(tx, table, copy);
}

namespace {

// The top-level items of a table definition's column list (column definitions and table
// constraints), as offsets into `text`, outside quotes and nested parentheses.
std::vector<std::pair<size_t, size_t>> DefinitionItems(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t open = text.find('(');
  if (open == std::string::npos) return out;
  // While inside quotes, quote holds the character that ends them. A doubled quote needs no case
  // of its own: in 'it''s' the first closes and the second opens again at once. The list's own
  // closing parenthesis is met at depth 0 and ends the scan, so table options are not read.
  int depth = 0;
  char quote = 0;
  size_t start = open + 1;
  for (size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      // In CREATE TABLE t (a int, b numeric(10,2)) the ranges are 16 to 21 and 22 to 38, the end
      // not included. The comma in (10,2) is at depth 1 and does not split.
      out.emplace_back(start, i);
      if (c == ')') break;
      start = i + 1;
    }
  }
  return out;
}

// The first name of a definition item, unquoted, and whether it was quoted.
std::pair<std::string, bool> LeadingName(std::string_view item) {
  while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) {
    item.remove_prefix(1);
  }
  if (item.empty()) return {"", false};
  char open = item.front();
  char close = open == '[' ? ']' : open;
  if (open == '"' || open == '`' || open == '[') {
    size_t end = 1;
    while (end < item.size()) {
      if (item[end] == close) {
        // A doubled quote belongs to the name and is skipped as a pair.
        if (close != ']' && end + 1 < item.size() && item[end + 1] == close) {
          end += 2;
          continue;
        }
        break;
      }
      ++end;
    }
    return {Unquote(item.substr(0, end + 1)), true};
  }
  size_t end = 0;
  while (end < item.size() && (std::isalnum(static_cast<unsigned char>(item[end])) ||
                               item[end] == '_' || item[end] == '$')) {
    ++end;
  }
  return {std::string(item.substr(0, end)), false};
}

// Where AUTOINCREMENT goes into the definition of a table keyed by `key`: after PRIMARY KEY of
// the key's column, or inside the parentheses of a table's PRIMARY KEY constraint.
std::optional<size_t> AutoIncrementOffset(const std::string& text, std::string_view key) {
  // In a column definition AUTOINCREMENT must follow the sort order and the conflict clause, so
  // the match takes both in.
  static const RE2 kColumnKey(
      R"re((?i)(\bPRIMARY\s+KEY(?:\s+(?:ASC|DESC))?(?:\s+ON\s+CONFLICT\s+[A-Za-z]+)?))re");
  static const RE2 kTableKey(R"re((?i)^\s*((?:CONSTRAINT\s+\S+\s+)?PRIMARY\s+KEY\s*\([^)]*\)))re");
  for (const auto& [begin, end] : DefinitionItems(text)) {
    std::string_view item(text.data() + begin, end - begin);
    auto [name, quoted] = LeadingName(item);
    std::string lower = AsciiLower(name);
    // The same word in quotes is an ordinary column name, which is why LeadingName reports the
    // quoting.
    bool constraint = !quoted && (lower == "constraint" || lower == "primary" ||
                                  lower == "unique" || lower == "check" || lower == "foreign");
    re2::StringPiece input(item.data(), item.size());
    re2::StringPiece match;
    if (constraint) {
      // In CREATE TABLE t (id INTEGER, PRIMARY KEY(id)) the item begins at 27 and the match of 15
      // characters one later: 27 + 1 + 15 - 1 = 42, giving PRIMARY KEY(id AUTOINCREMENT).
      if (RE2::PartialMatch(input, kTableKey, &match)) {
        // The match is the whole constraint: the mark goes before its closing parenthesis.
        return begin + (match.data() - item.data()) + match.size() - 1;
      }
    } else if (lower == AsciiLower(key)) {
      // The column's own definition; a key declared by the table comes later.
      if (RE2::PartialMatch(input, kColumnKey, &match)) {
        // For CREATE TABLE t (id INTEGER PRIMARY KEY) this is 16 + 11 + 11 = 38, right behind KEY.
        return begin + (match.data() - item.data()) + match.size();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns true only when the definition was changed. A second call finds the keyword in the stored
// text and returns false, so it can be repeated.
Result<bool> SqliteAutoIncrement(Tx& tx, std::string_view table) {
  const Dialect d = Dialect::kSqlite;
  if (tx.dialect() != d) return false;
  auto create = SqliteTableSql(tx, table);
  if (!create) return Fail(create.error());
  std::string text = *create;
  std::string lower = AsciiLower(text);
  if (lower.find("autoincrement") != std::string::npos ||
      lower.find("without rowid") != std::string::npos) {
    return false;
  }
  auto info = tx.Query("PRAGMA table_info(" + QuoteIdent(d, table) + ")");
  if (!info) return Fail(info.error());
  std::vector<std::string> key;
  std::string key_type;
  for (const auto& r : *info) {
    if (r["pk"].Int() > 0) {
      key.push_back(r["name"].Text());
      key_type = AsciiLower(r["type"].Text());
    }
  }
  // Only a single column declared INTEGER is the row id; other keys have no sequence to mark.
  if (key.size() != 1 || key_type != "integer") return false;
  auto at = AutoIncrementOffset(text, key[0]);
  if (!at) return Fail("no key found in the definition of table " + std::string(table));
  std::string marked = text.substr(0, *at) + " AUTOINCREMENT" + text.substr(*at);

  // The rewritten definition must read as a table of its own before it replaces the stored one
  // (a definition SQLite cannot read would leave the file unusable). Creating it also creates
  // the sequence table when this is the file's first such key.
  std::string scratch = std::string(table) + "__autoincrement";
  // Taking the text from its first parenthesis on gives the scratch table the same columns under
  // another name.
  VEYRA_TRY(
      tx.Run("CREATE TABLE " + QuoteIdent(d, scratch) + " " + marked.substr(marked.find('('))));
  VEYRA_TRY(tx.Run("DROP TABLE " + QuoteIdent(d, scratch)));

  VEYRA_TRY(RewriteSqliteDefinition(tx, table, marked));

  // The sequence starts at the highest id there is; ids given before and deleted since cannot
  // be known any more.
  auto high = tx.QueryOne("SELECT max(rowid) FROM " + QuoteIdent(d, table));
  if (!high) return Fail(high.error());
  // With no rows there is no highest id, so a leftover sequence row is removed and numbering
  // starts at 1.
  if (high->at(0).IsNull()) {
    if (auto r = tx.Exec("DELETE FROM sqlite_sequence WHERE name = ?", {table}); !r) {
      return Fail(r.error());
    }
  } else {
    VEYRA_TRY(SetSqliteSequence(tx, table, high->at(0).Int()));
  }
  return true;
}

}  // namespace veyra::sql
