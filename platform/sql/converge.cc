/*
 * Makes existing tables match their descriptions by comparing text. DescribeParts reads a live
 * table into Parts, ExpectedParts derives the same from a Table, and Lines flattens either into a
 * Shape; equal shapes mean there is nothing to change, so both sides must word a line alike. Where
 * they differ, Converge removes or clears orphaned references and either copies the table anew
 * (SQLite) or alters it in place (MariaDB, MySQL). SchemaTransaction gives such work its
 * transaction: on SQLite one with foreign key enforcement off and a check of the references before
 * the commit.
 */
#include "platform/sql/converge.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/sql/alter.h"

namespace veyra::sql {
namespace {

std::string LowerText(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string JoinNames(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// For callers that need only success or failure; the row count is dropped.
Status Execute(Tx& tx, const std::string& stmt, const Params& params = {}) {
  if (auto r = tx.Exec(stmt, params); !r) return Fail(r.error());
  return Ok();
}

// A shape in parts. Indexes and foreign keys are keyed by name, those without a name (SQLite's
// unique constraints, unnamed foreign keys) by their line.
struct Parts {
  // In table order, which is part of the shape.
  std::vector<std::string> columns;
  std::string key;
  std::vector<std::string> settings;
  std::map<std::string, std::string> indexes;
  std::map<std::string, std::string> foreign_keys;
};

// The columns come first and unsorted, so a mere change of their order makes two shapes differ.
// The rest is sorted, because the order in which a catalogue lists settings, indexes and keys
// means nothing.
Shape Lines(const Parts& p) {
  Shape out = p.columns;
  std::vector<std::string> rest = p.settings;
  if (!p.key.empty()) rest.push_back(p.key);
  for (const auto& [_, line] : p.indexes) rest.push_back(line);
  for (const auto& [_, line] : p.foreign_keys) rest.push_back(line);
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Empty for a table without a key, and Lines then leaves it out. Columns a and b give "primary key
// (a, b)".
std::string KeyLine(const std::vector<std::string>& columns) {
  return columns.empty() ? "" : "primary key (" + JoinNames(columns) + ")";
}

// Gives, for example, "index i unique (a, b)". The described and the expected side both build
// their lines here, so a change of wording reaches both at once.
std::string IndexLine(const std::string& name, bool unique, const std::vector<std::string>& cols) {
  return "index " + name + (unique ? " unique (" : " (") + JoinNames(cols) + ")";
}

std::string ForeignKeyLine(const std::string& name, const std::vector<std::string>& from,
                           const std::string& ref_table, const std::vector<std::string>& to,
                           const std::string& on_update, const std::string& on_delete) {
  return "foreign key " + name + " (" + JoinNames(from) + ") references " + ref_table + " (" +
         JoinNames(to) + ") on update " + on_update + " on delete " + on_delete;
}

// A key column counts as NOT NULL even where its description does not say so.
bool Nullable(const Column& c) { return !c.not_null && !c.primary_key; }

bool IsNumeric(Type t) {
  return t == Type::kUint64 || t == Type::kInt64 || t == Type::kInt32 || t == Type::kUint16 ||
         t == Type::kBool;
}

// --- SQLite ------------------------------------------------------------------------------------

Result<Parts> DescribeSqlite(Tx& tx, std::string_view table, bool* exists) {
  // `*exists` is set as soon as the stored definition was looked up; when it is false, the empty
  // parts returned say nothing about a shape.
  Parts p;
  auto create =
      tx.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!create) return Fail(create.error());
  *exists = !create->empty();
  if (!*exists) return p;
  const Dialect d = Dialect::kSqlite;
  auto info = tx.Query("PRAGMA table_info(" + QuoteIdent(d, table) + ")");
  if (!info) return Fail(info.error());
  // The pk field is 0 outside the key and otherwise the column's place in it, from 1. Sorting by
  // it gives the key's own order: with columns a, b and key (b, a), a has 2 and b has 1, so the
  // line reads (b, a).
  std::vector<std::pair<int64_t, std::string>> key;
  for (const auto& r : *info) {
    std::string line = "column " + r["name"].Text() + " " + LowerText(r["type"].Text());
    if (r["notnull"].Int() != 0) line += " not null";
    if (!r["dflt_value"].IsNull()) line += " default " + r["dflt_value"].Text();
    p.columns.push_back(line);
    if (r["pk"].Int() > 0) key.emplace_back(r["pk"].Int(), r["name"].Text());
  }
  std::sort(key.begin(), key.end());
  std::vector<std::string> key_columns;
  for (const auto& [_, name] : key) key_columns.push_back(name);
  p.key = KeyLine(key_columns);
  // table_info does not tell about AUTOINCREMENT, so it is looked for in the stored definition,
  // lowered because SQLite keeps the keyword as it was typed.
  if (LowerText(create->front().at(0).Text()).find("autoincrement") != std::string::npos) {
    p.settings.push_back("autoincrement");
  }
  auto list = tx.Query("PRAGMA index_list(" + QuoteIdent(d, table) + ")");
  if (!list) return Fail(list.error());
  for (const auto& idx : *list) {
    const std::string origin = idx["origin"].Text();
    // The key is already described from table_info.
    if (origin == "pk") continue;
    auto cols = tx.Query("PRAGMA index_info(" + QuoteIdent(d, idx["name"].Text()) + ")");
    if (!cols) return Fail(cols.error());
    std::vector<std::string> names;
    for (const auto& c : *cols) names.push_back(c["name"].Text());
    // SQLite names the index of a UNIQUE constraint itself, from the table's name and a number, so
    // that name is left out of the line and cannot count as a difference.
    if (origin == "u") {
      std::string line = "unique (" + JoinNames(names) + ")";
      p.indexes[line] = line;
    } else {
      p.indexes[idx["name"].Text()] =
          IndexLine(idx["name"].Text(), idx["unique"].Int() != 0, names);
    }
  }
  auto fks = SqliteForeignKeys(tx, table);
  if (!fks) return Fail(fks.error());
  for (const auto& fk : *fks) {
    std::string line =
        ForeignKeyLine(fk.name, fk.from, fk.ref_table, fk.to, fk.on_update, fk.on_delete);
    p.foreign_keys[fk.name.empty() ? line : fk.name] = line;
  }
  return p;
}

// --- MySQL / MariaDB ---------------------------------------------------------------------------

Result<Parts> DescribeMysql(Tx& tx, std::string_view table, bool* exists) {
  // The parts of each column line must come in the same order as in ExpectedColumn, or equal
  // columns would compare as different.
  Parts p;
  auto t = tx.Query(
      "SELECT engine, table_collation FROM information_schema.tables WHERE table_schema = "
      "DATABASE() AND table_name = ?",
      {table});
  if (!t) return Fail(t.error());
  *exists = !t->empty();
  if (!*exists) return p;
  p.settings = {"engine " + t->front().at(0).Text(), "collation " + t->front().at(1).Text()};
  auto cols = tx.Query(
      "SELECT column_name, data_type, column_type, character_maximum_length, is_nullable, "
      "column_default, extra, collation_name FROM information_schema.columns WHERE table_schema "
      "= DATABASE() AND table_name = ? ORDER BY ordinal_position",
      {table});
  if (!cols) return Fail(cols.error());
  for (const auto& r : *cols) {
    const std::string type = LowerText(r.at(1).Text());
    std::string line = "column " + r.at(0).Text() + " " + type;
    if (type == "varchar" || type == "char") line += "(" + r.at(3).Text() + ")";
    // data_type gives only "bigint" where column_type gives "bigint(20) unsigned". Taking just the
    // sign from column_type leaves the display width out of the comparison.
    if (LowerText(r.at(2).Text()).find(" unsigned") != std::string::npos) line += " unsigned";
    if (r.at(4).Text() == "NO") line += " not null";
    if (!r.at(5).IsNull()) line += " default " + r.at(5).Text();
    if (LowerText(r.at(6).Text()).find("auto_increment") != std::string::npos) {
      line += " auto_increment";
    }
    if (!r.at(7).IsNull()) line += " collate " + r.at(7).Text();
    p.columns.push_back(line);
  }
  auto idx = tx.Query(
      "SELECT index_name, non_unique, column_name FROM information_schema.statistics WHERE "
      "table_schema = DATABASE() AND table_name = ? ORDER BY index_name, seq_in_index",
      {table});
  if (!idx) return Fail(idx.error());
  // One row comes per index column, sorted by its place in the index, so appending keeps the
  // column order. non_unique is 0 for a unique index.
  std::map<std::string, std::pair<bool, std::vector<std::string>>> indexes;
  for (const auto& r : *idx) {
    auto& entry = indexes[r.at(0).Text()];
    entry.first = r.at(1).Int() == 0;
    entry.second.push_back(r.at(2).Text());
  }
  for (const auto& [name, entry] : indexes) {
    // PRIMARY is the fixed name of the primary key's index; it becomes the key line and is not
    // listed among the indexes.
    if (name == "PRIMARY") {
      p.key = KeyLine(entry.second);
    } else {
      p.indexes[name] = IndexLine(name, entry.first, entry.second);
    }
  }
  auto fks = tx.Query(
      "SELECT rc.constraint_name, rc.update_rule, rc.delete_rule, rc.referenced_table_name, "
      "k.column_name, k.referenced_column_name FROM information_schema.referential_constraints rc "
      "JOIN information_schema.key_column_usage k ON k.constraint_schema = rc.constraint_schema "
      "AND k.constraint_name = rc.constraint_name AND k.table_name = rc.table_name WHERE "
      "rc.constraint_schema = DATABASE() AND rc.table_name = ? ORDER BY rc.constraint_name, "
      "k.ordinal_position",
      {table});
  if (!fks) return Fail(fks.error());
  struct Fk {
    std::string update, del, ref;
    std::vector<std::string> from, to;
  };
  std::map<std::string, Fk> by_name;
  // A key over several columns comes as several rows. The rules and the referenced table repeat in
  // each, while `from` and `to` grow together and so stay paired by position.
  for (const auto& r : *fks) {
    auto& fk = by_name[r.at(0).Text()];
    fk.update = r.at(1).Text();
    fk.del = r.at(2).Text();
    fk.ref = r.at(3).Text();
    fk.from.push_back(r.at(4).Text());
    fk.to.push_back(r.at(5).Text());
  }
  for (const auto& [name, fk] : by_name) {
    p.foreign_keys[name] = ForeignKeyLine(name, fk.from, fk.ref, fk.to, fk.update, fk.del);
  }
  return p;
}

Result<Parts> DescribeParts(Tx& tx, std::string_view table, bool* exists) {
  switch (tx.dialect()) {
    case Dialect::kSqlite:
      return DescribeSqlite(tx, table, exists);
    case Dialect::kMysql:
      return DescribeMysql(tx, table, exists);
    case Dialect::kSqlServer:
      break;
  }
  // Converge returns before it gets here for SQL Server, so this error is met through Describe.
  return Fail("describing tables is not supported on SQL Server");
}

// --- expected ----------------------------------------------------------------------------------

// The default as the database reports it; empty for none. MariaDB reports booleans as numbers
// and the default of a column that may be NULL as NULL unless it has another.
std::string DefaultText(Dialect d, const Column& c) {
  switch (c.def.kind) {
    case Default::Kind::kNone:
      return d == Dialect::kMysql && Nullable(c) ? "NULL" : "";
    case Default::Kind::kNull:
      return "NULL";
    case Default::Kind::kNumber:
      return std::to_string(c.def.number);
    case Default::Kind::kBool:
      // SQLite reports a default as the text that was written in the definition, hence the words
      // here and digits for the servers.
      if (d == Dialect::kSqlite) return c.def.flag ? "true" : "false";
      return c.def.flag ? "1" : "0";
  }
  return "";
}

std::string ExpectedColumn(Dialect d, const Table& t, const Column& c) {
  const std::string type = SqlType(d, t, c);
  std::string line = "column " + c.name + " ";
  if (d == Dialect::kSqlite) {
    line += type;
    // The line of a row id key ends at its type, as SQLite does not report an INTEGER PRIMARY KEY
    // as NOT NULL unless the definition says so.
    if (RowIdKey(d, t, c)) return line;
  } else {
    // MariaDB reports the type without its options, and booleans as tinyint.
    std::string base = type.substr(0, type.find_first_of(" ("));
    line += base == "boolean" ? "tinyint" : base;
    // Puts the length back that the cut above took off: in "varchar(64)" the brackets stand at 7
    // and 10, so four characters, "(64)", are appended.
    if (base == "varchar") line += type.substr(type.find('('), type.find(')') - type.find('(') + 1);
    if (type.find(" unsigned") != std::string::npos) line += " unsigned";
  }
  if (!Nullable(c)) line += " not null";
  if (std::string def = DefaultText(d, c); !def.empty()) line += " default " + def;
  if (d == Dialect::kMysql) {
    if (c.auto_increment) line += " auto_increment";
    if (std::string collation = MysqlCollation(type); !collation.empty()) {
      line += " collate " + collation;
    }
  }
  return line;
}

// Derives what DescribeParts would read from a table in the described shape, including the indexes
// that a server adds by itself.
Parts ExpectedParts(Dialect d, const Table& t) {
  Parts p;
  for (const auto& c : t.columns) p.columns.push_back(ExpectedColumn(d, t, c));
  p.key = KeyLine(t.PrimaryKey());
  // Column lists that an index leads with; MariaDB serves a foreign key from any of them.
  std::vector<std::vector<std::string>> served = {t.PrimaryKey()};
  for (const auto& c : t.columns) {
    // A row id key needs no index of its own, since the table itself is ordered by it.
    if (!c.unique || RowIdKey(d, t, c)) continue;
    if (d == Dialect::kSqlite) {
      std::string line = "unique (" + c.name + ")";
      p.indexes[line] = line;
    } else {
      // MySQL names the index of a UNIQUE column after the column, and AlterMysql makes it under
      // that name too.
      p.indexes[c.name] = IndexLine(c.name, true, {c.name});
    }
    served.push_back({c.name});
  }
  for (const auto& i : t.indexes) {
    p.indexes[i.name] = IndexLine(i.name, i.unique, i.columns);
    served.push_back(i.columns);
  }
  // What the database reports for an action that the definition leaves out, which is the case
  // where FkActionSql gives null.
  const std::string none = d == Dialect::kSqlite ? "NO ACTION" : "RESTRICT";
  for (const auto& fk : t.foreign_keys) {
    const char* update = FkActionSql(d, fk.on_update);
    const char* del = FkActionSql(d, fk.on_delete);
    p.foreign_keys[fk.name] = ForeignKeyLine(fk.name, fk.columns, fk.ref_table, fk.ref_columns,
                                             update ? update : none, del ? del : none);
    if (d != Dialect::kMysql) continue;
    // An index serves a foreign key when it begins with the key's columns in the same order: (a,
    // b) serves a key on a, but neither one on b nor one on (b, a).
    bool covered = std::any_of(served.begin(), served.end(), [&](const auto& cols) {
      return cols.size() >= fk.columns.size() &&
             std::equal(fk.columns.begin(), fk.columns.end(), cols.begin());
    });
    if (covered) continue;
    // The server makes an index of its own for a foreign key that no other index serves.
    p.indexes[fk.name] = IndexLine(fk.name, false, fk.columns);
    // A later foreign key that begins with the same columns shares this index and gets none of its
    // own.
    served.push_back(fk.columns);
  }
  if (d == Dialect::kSqlite) {
    // A row id key is expected to carry AUTOINCREMENT, so a table whose key lacks the mark counts
    // as different and is rebuilt.
    if (std::any_of(t.columns.begin(), t.columns.end(),
                    [&](const Column& c) { return RowIdKey(d, t, c); })) {
      p.settings.push_back("autoincrement");
    }
  } else {
    // These must agree with kMysqlTableOptions, which AlterMysql applies; otherwise a table would
    // still differ after it was altered and be altered again on the next run.
    p.settings = {"engine InnoDB", "collation utf8mb4_unicode_ci"};
  }
  return p;
}

// --- converging --------------------------------------------------------------------------------

// The value a NOT NULL column takes for a row that holds NULL there, as adding the column to a
// filled table gives.
std::string ZeroLiteral(Dialect d, const Column& c) {
  if (IsNumeric(c.type)) return "0";
  // SQLite keeps '' as text even in a blob column, so an empty blob needs its own literal.
  if (c.type == Type::kBytes && d == Dialect::kSqlite) return "X''";
  return "''";
}

// Rows whose reference names a row that is gone: removed, or, where the reference may be empty
// and deleting the row it names would not remove it, cleared.
Status Orphans(Tx& tx, const Table& t, Converged& out) {
  // Works through the foreign keys one at a time, with a single UPDATE or DELETE for each, and
  // adds the row counts to `out`.
  const Dialect d = tx.dialect();
  const std::string child = QuoteIdent(d, t.name);
  for (const auto& fk : t.foreign_keys) {
    std::string present, matches;
    // Stays true only if all columns of the key may be NULL; one NOT NULL column among them means
    // that the row is deleted.
    bool nullable = true;
    for (size_t i = 0; i < fk.columns.size(); ++i) {
      // The child's column bears its table name because the subquery also sees the parent's
      // columns: where both tables have an `id`, a bare name would mean the parent's.
      const std::string col = child + "." + QuoteIdent(d, fk.columns[i]);
      // A reference with a NULL in one of its columns refers to nothing and so breaks no key; only
      // rows with all columns filled are looked up.
      present += (i ? " AND " : "") + col + " IS NOT NULL";
      matches +=
          (i ? " AND " : "") + std::string("p.") + QuoteIdent(d, fk.ref_columns[i]) + " = " + col;
      const Column* c = t.Find(fk.columns[i]);
      nullable = nullable && c && Nullable(*c);
    }
    const std::string where = " WHERE " + present + " AND NOT EXISTS (SELECT 1 FROM " +
                              QuoteIdent(d, fk.ref_table) + " p WHERE " + matches + ")";
    // Under CASCADE the row would have gone together with its parent, so it is deleted even where
    // its columns could be cleared.
    if (nullable && fk.on_delete != FkAction::kCascade) {
      std::string sets;
      for (const auto& c : fk.columns)
        sets += (sets.empty() ? "" : ", ") + QuoteIdent(d, c) + " = NULL";
      auto n = tx.Exec("UPDATE " + child + " SET " + sets + where);
      if (!n) return Fail(n.error());
      out.references_cleared += *n;
    } else {
      auto n = tx.Exec("DELETE FROM " + child + where);
      if (!n) return Fail(n.error());
      out.orphans_removed += *n;
    }
  }
  return Ok();
}

// A copy in the new shape, filled from the old table, which it then replaces.
Status RebuildSqlite(Tx& tx, const Table& t) {
  // Needs foreign key enforcement off, as SchemaTransaction leaves it: dropping a table deletes
  // its rows first, which would otherwise set off the ON DELETE actions of the rows that refer to
  // them.
  const Dialect d = Dialect::kSqlite;
  Table copy = t;
  copy.name = t.name + "__converge";
  // Read before the drop, because SQLite removes a table's entry in sqlite_sequence along with the
  // table. sqlite_sequence itself exists only once some AUTOINCREMENT table was created, hence the
  // query that comes first.
  std::optional<int64_t> sequence;
  auto has_sequence = tx.Query("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'");
  if (!has_sequence) return Fail(has_sequence.error());
  if (!has_sequence->empty()) {
    auto seq = tx.Query("SELECT seq FROM sqlite_sequence WHERE name = ?", {t.name});
    if (!seq) return Fail(seq.error());
    if (!seq->empty()) sequence = seq->front().at(0).Int();
  }
  VEYRA_TRY(Execute(tx, CreateTable(d, copy, true)));
  std::vector<std::string> names;
  std::string values;
  for (const auto& c : t.columns) {
    names.push_back(c.name);
    std::string col = QuoteIdent(d, c.name);
    // A NULL in a column that is now NOT NULL would fail the whole INSERT, so it becomes 0, '' or
    // X''. A row id key is left out of this, as it cannot hold NULL.
    if (!Nullable(c) && !RowIdKey(d, t, c)) {
      col = "COALESCE(" + col + ", " + ZeroLiteral(d, c) + ")";
    }
    values += (values.empty() ? "" : ", ") + col;
  }
  // Both sides name the columns, so their order in the old table does not matter, and columns that
  // the description no longer has stay behind.
  VEYRA_TRY(Execute(tx, "INSERT INTO " + QuoteIdent(d, copy.name) + " (" +
                            QuoteIdentList(d, names) + ") SELECT " + values + " FROM " +
                            QuoteIdent(d, t.name)));
  VEYRA_TRY(Execute(tx, "DROP TABLE " + QuoteIdent(d, t.name)));
  // Foreign keys refer to a table by name, so those of other tables, and the table's own to
  // itself, find it again once the copy bears the name.
  VEYRA_TRY(Execute(
      tx, "ALTER TABLE " + QuoteIdent(d, copy.name) + " RENAME TO " + QuoteIdent(d, t.name)));
  // Index names are unique in the whole database, so these can be taken only after the old table
  // has gone with its indexes.
  for (const auto& i : t.indexes) VEYRA_TRY(Execute(tx, CreateIndex(d, t, i)));
  // The sequence goes on from where it stood, above every id given before.
  for (const auto& c : t.columns) {
    if (!RowIdKey(d, t, c)) continue;
    auto high = tx.QueryOne("SELECT max(rowid) FROM " + QuoteIdent(d, t.name));
    if (!high) return Fail(high.error());
    // The sequence may stand above the highest id when rows were deleted: with 12 stored and 9 the
    // highest id, 12 is kept and the next id is 13. An empty table gives NULL for max(rowid),
    // taken as 0.
    int64_t seq = std::max(sequence.value_or(0), high->at(0).IsNull() ? 0 : high->at(0).Int());
    VEYRA_TRY(SetSqliteSequence(tx, t.name, seq));
  }
  return Ok();
}

// Alters a MariaDB table in place: foreign keys and indexes that differ go, the columns are
// restated in their order with the key and the table's settings, then the indexes and foreign
// keys are made that are missing (after the orphans went, by the caller's `between`).
Status AlterMysql(Tx& tx, const Table& t, const Parts& have, const Parts& want,
                  const std::function<Status()>& between) {
  const Dialect d = Dialect::kMysql;
  const std::string name = QuoteIdent(d, t.name);
  // True when `b` lacks the entry or words it differently; `key` must be in `a`. Called with
  // (have, want) it finds what has to go, and with (want, have) what has to be made.
  auto differs = [](const std::map<std::string, std::string>& a,
                    const std::map<std::string, std::string>& b, const std::string& key) {
    auto it = b.find(key);
    return it == b.end() || it->second != a.at(key);
  };
  bool index_drop = false;
  for (const auto& [key, _] : have.indexes)
    index_drop = index_drop || differs(have.indexes, want.indexes, key);
  // An index to drop may be the one a kept foreign key uses: then every foreign key goes first
  // and comes back at the end.
  std::set<std::string> dropped_fks;
  for (const auto& [key, _] : have.foreign_keys) {
    if (!index_drop && !differs(have.foreign_keys, want.foreign_keys, key)) continue;
    VEYRA_TRY(Execute(tx, DropForeignKeySql(d, t.name, key)));
    // Remembered because `have` still lists the key: one that was dropped only for an index's sake
    // would otherwise look present at the end and not be made again.
    dropped_fks.insert(key);
  }
  for (const auto& [key, _] : have.indexes) {
    if (!differs(have.indexes, want.indexes, key)) continue;
    VEYRA_TRY(Execute(tx, DropIndexSql(d, t.name, key)));
  }
  if (have.columns != want.columns || have.key != want.key || have.settings != want.settings) {
    // The NULLs have to go before the ALTER makes these columns NOT NULL, which can fail on them.
    for (const auto& c : t.columns) {
      if (Nullable(c)) continue;
      VEYRA_TRY(Execute(tx, "UPDATE " + name + " SET " + QuoteIdent(d, c.name) + " = " +
                                ZeroLiteral(d, c) + " WHERE " + QuoteIdent(d, c.name) +
                                " IS NULL"));
    }
    auto present = tx.Query(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND "
        "table_name = ?",
        {t.name});
    if (!present) return Fail(present.error());
    // All goes into one statement, so no state in between has to be valid by itself, such as an
    // AUTO_INCREMENT column whose key was just dropped. Each part ends in a comma, and the table
    // options close the list.
    std::string alter = "ALTER TABLE " + name + " ";
    std::string previous;
    for (const auto& r : *present) {
      const std::string col = r.at(0).Text();
      if (!t.Find(col)) alter += "DROP COLUMN " + QuoteIdent(d, col) + ", ";
    }
    for (const auto& c : t.columns) {
      // Columns a and b give "MODIFY COLUMN a ... FIRST, MODIFY COLUMN b ... AFTER a", which also
      // sets their order.
      Column restated = c;
      restated.unique = false;  // its index is kept or made apart
      alter += "MODIFY COLUMN " + ColumnDefinition(d, t, restated) +
               (previous.empty() ? " FIRST" : " AFTER " + QuoteIdent(d, previous)) + ", ";
      previous = c.name;
    }
    if (have.key != want.key) {
      if (!have.key.empty()) alter += "DROP PRIMARY KEY, ";
      if (!t.PrimaryKey().empty()) {
        alter += "ADD PRIMARY KEY (" + QuoteIdentList(d, t.PrimaryKey()) + "), ";
      }
    }
    alter += kMysqlTableOptions;
    VEYRA_TRY(Execute(tx, alter));
  }
  // Comes after the ALTER, when the columns that Orphans clears already accept NULL as described,
  // and before the foreign keys, whose check would refuse orphans.
  VEYRA_TRY(between());
  // The ALTER left UNIQUE out, so a missing index is made here, under the column's name as
  // ExpectedParts has it.
  for (const auto& c : t.columns) {
    if (!c.unique) continue;
    if (!differs(want.indexes, have.indexes, c.name)) continue;
    VEYRA_TRY(Execute(tx, "CREATE UNIQUE INDEX " + QuoteIdent(d, c.name) + " ON " + name + "(" +
                              QuoteIdent(d, c.name) + ")"));
  }
  for (const auto& i : t.indexes) {
    if (!differs(want.indexes, have.indexes, i.name)) continue;
    VEYRA_TRY(Execute(tx, CreateIndex(d, t, i)));
  }
  // Made with the checks on: made without, MariaDB stores ON UPDATE RESTRICT as NO ACTION; the
  // rows that would fail the check are gone by now.
  VEYRA_TRY(Execute(tx, "SET SESSION FOREIGN_KEY_CHECKS = 1"));
  for (const auto& fk : t.foreign_keys) {
    if (!dropped_fks.count(fk.name) && !differs(want.foreign_keys, have.foreign_keys, fk.name)) {
      continue;
    }
    VEYRA_TRY(Execute(tx, AddForeignKey(d, t, fk)));
  }
  // Converge goes on to further tables with the checks off. If a statement above fails, this is
  // skipped, but Converge turns the checks on in the end anyway.
  VEYRA_TRY(Execute(tx, "SET SESSION FOREIGN_KEY_CHECKS = 0"));
  return Ok();
}

// "+" marks a line the table lacks and "-" one it should not have; a changed column gives both,
// such as "+column a bigint" and "-column a int". Called only for shapes that differ, so if
// neither side has a line of its own, the order is what differs.
std::vector<std::string> Changes(const Shape& want, const Shape& have) {
  std::vector<std::string> out;
  std::set<std::string> w(want.begin(), want.end()), h(have.begin(), have.end());
  for (const auto& l : want) {
    if (!h.count(l)) out.push_back("+" + l);
  }
  for (const auto& l : have) {
    if (!w.count(l)) out.push_back("-" + l);
  }
  if (out.empty()) out.push_back("columns in another order");
  return out;
}

}  // namespace

// A missing table gives an empty shape, not an error.
Result<Shape> Describe(Tx& tx, std::string_view table) {
  bool exists = false;
  auto p = DescribeParts(tx, table, &exists);
  if (!p) return Fail(p.error());
  if (!exists) return Shape{};
  return Lines(*p);
}

Shape Expected(Dialect dialect, const Table& table) { return Lines(ExpectedParts(dialect, table)); }

// The described columns must exist already: the MySQL path only modifies columns, and the SQLite
// copy selects them from the old table.
Status Converge(Tx& tx, const std::vector<const Table*>& tables, const ConvergeOptions& options) {
  const Dialect d = tx.dialect();
  if (d == Dialect::kSqlServer) return Ok();
  // MariaDB refuses to change a column that a foreign key names, and checks the rows of a new
  // foreign key, unless the checks are off; orphans are removed before each key is made.
  if (d == Dialect::kMysql) VEYRA_TRY(Execute(tx, "SET SESSION FOREIGN_KEY_CHECKS = 0"));
  // Kept in a lambda so that an early return on an error still reaches the statement below that
  // turns the checks on again.
  auto converge = [&]() -> Status {
    // Referenced tables come first, so rows removed from them as orphans are already gone when the
    // rows that refer to them are looked for.
    for (const Table* t : DependencyOrder(tables)) {
      bool exists = false;
      auto have = DescribeParts(tx, t->name, &exists);
      if (!have) return Fail(have.error());
      if (!exists) continue;
      const Parts want = ExpectedParts(d, *t);
      const Shape have_lines = Lines(*have), want_lines = Lines(want);
      const bool differs = have_lines != want_lines;
      // With `all_orphans`, a table whose shape already matches is still searched for broken
      // references.
      if (!differs && !options.all_orphans) continue;
      Converged done{t->name};
      if (differs) done.changes = Changes(want_lines, have_lines);
      auto orphans = [&] { return Orphans(tx, *t, done); };
      if (d == Dialect::kSqlite) {
        // Done on the old table, so the copy is filled without the orphans.
        VEYRA_TRY(orphans());
        if (differs) VEYRA_TRY(RebuildSqlite(tx, *t));
      } else if (differs) {
        VEYRA_TRY(AlterMysql(tx, *t, *have, want, orphans));
      } else {
        VEYRA_TRY(orphans());
      }
      if (options.report && (differs || done.orphans_removed || done.references_cleared)) {
        options.report(done);
      }
    }
    return Ok();
  };
  Status result = converge();
  if (d == Dialect::kMysql) {
    Status on = Execute(tx, "SET SESSION FOREIGN_KEY_CHECKS = 1");
    // An error from the work itself takes precedence over one from turning the checks on.
    if (result && !on) result = on;
  }
  return result;
}

Status SchemaTransaction(Database& db, const Context& ctx, const Tracer* tracer,
                         const std::function<Status(Tx&)>& fn) {
  if (db.dialect() != Dialect::kSqlite) return db.Transaction(ctx, fn);
  // Foreign key enforcement cannot change inside a transaction, and a pooled connection must
  // keep it: a connection of its own, closed afterwards.
  auto conn = Connect(db.options());
  if (!conn) return Fail(conn.error());
  Conn* c = conn->get();
  // Cleared before the connection closes: an interrupt that comes late never reaches it.
  struct Target {
    std::mutex mu;
    Conn* conn = nullptr;
  };
  // Shared with the callback, which may outlive this call's own variables.
  auto target = std::make_shared<Target>();
  target->conn = c;
  const uint64_t cb = ctx.OnDone([target] {
    std::lock_guard lock(target->mu);
    if (target->conn != nullptr) target->conn->Interrupt();
  });
  Status result;
  {
    Tx tx(*c, ctx, tracer, true);
    auto step = [&](const char* stmt) { return Execute(tx, stmt); };
    // What the transaction changed, rows and schema: an unchanged database is not checked again.
    auto changes = [&]() -> std::string {
      auto r = tx.Query("SELECT total_changes(), schema_version FROM pragma_schema_version");
      return r && !r->empty() ? r->front().at(0).Text() + " " + r->front().at(1).Text() : "";
    };
    result = step("PRAGMA foreign_keys = OFF");
    // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows before
    // `fn` has done any work.
    if (result) result = step("BEGIN IMMEDIATE");
    if (result) {
      const std::string before = changes();
      // An exception becomes an error here, so the ROLLBACK below is still reached.
      try {
        result = fn(tx);
      } catch (const std::exception& e) {
        result = Fail(std::string("transaction aborted: ") + e.what());
      }
      if (result && (before.empty() || changes() != before)) {
        // With enforcement off, SQLite let broken references pass, so they are looked for in the
        // whole database before the commit; one found turns the result into an error and rolls
        // everything back.
        auto broken = tx.Query("PRAGMA foreign_key_check");
        if (!broken) {
          result = Fail(broken.error());
        } else if (!broken->empty()) {
          const auto& r = broken->front();
          result = Fail(std::to_string(broken->size()) +
                        " rows violate foreign keys, the first in table " + r.at(0).Text() +
                        " (row " + r.at(1).Text() + ", referring to " + r.at(2).Text() + ")");
        }
      }
      // A context that ended after the last statement still stops the commit.
      if (result && ctx.Done()) result = Fail(*ctx.Err());
      if (result) {
        result = step("COMMIT");
      }
      // Also reached when COMMIT itself fails, as with a busy database, which leaves the
      // transaction open.
      if (!result) (void)c->Exec("ROLLBACK", {});  // the first error is told
    }
  }
  ctx.RemoveOnDone(cb);
  // The lock waits for an interrupt that is under way. Locals go in reverse order, so it is
  // released before `target` and `conn` are destroyed.
  std::lock_guard lock(target->mu);
  target->conn = nullptr;
  return result;
}

}  // namespace veyra::sql
