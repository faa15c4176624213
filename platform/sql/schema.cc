/*
 * Turns table descriptions into the SQL that creates them on SQLite, MySQL and SQL Server, and
 * orders tables so that referenced ones come first. Column builders fill in the descriptions;
 * SqlType then picks a type per dialect, ColumnDefinition adds the column's constraints around it,
 * and CreateTable joins the columns with the key and foreign keys. CreateStatements puts the
 * indexes after the table. The functions keep no state and run nothing: they return text or
 * pointers, and the caller executes the statements in the order given.
 */
#include "platform/sql/schema.h"

#include <algorithm>
#include <set>

namespace veyra::sql {
namespace {

// Key, null, default and uniqueness settings stay as Column initialises them; a caller sets them
// on the returned value.
Column Make(std::string name, Type type, int size = 0) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.size = size;
  return c;
}

}  // namespace

const char* FkActionSql(Dialect d, FkAction a) {
  switch (a) {
    case FkAction::kNone:
      // Null means that no clause is written at all, which ForeignKeyClause relies on when it
      // tests the pointer.
      return nullptr;
    case FkAction::kRestrict:
      // SQL Server knows no RESTRICT; NO ACTION refuses the change the same way.
      return d == Dialect::kSqlServer ? "NO ACTION" : "RESTRICT";
    case FkAction::kCascade:
      return "CASCADE";
    case FkAction::kSetNull:
      return "SET NULL";
    case FkAction::kNoAction:
      return "NO ACTION";
  }
  return nullptr;
}

// True when the key has to be declared inside the column definition, because SQLite accepts
// AUTOINCREMENT only directly after a column's own PRIMARY KEY. ColumnDefinition and CreateTable
// both ask this, so that exactly one of them writes the key.
bool RowIdKey(Dialect d, const Table& t, const Column& c) {
  return d == Dialect::kSqlite && c.auto_increment && t.PrimaryKey().size() == 1;
}

// Takes the type text that SqlType produced, so the two must agree on spelling: "varchar(191)"
// matches by its prefix, "text" and "longtext" as a whole. An empty result means the column gets
// no character set or collation clause, as for numbers and blobs.
std::string MysqlCollation(const std::string& sql_type) {
  if (sql_type.rfind("varchar", 0) == 0) return "utf8mb4_bin";
  if (sql_type == "text" || sql_type == "longtext") return std::string(kMysqlCollation);
  return "";
}

std::string MysqlTableOptions() {
  return "ENGINE=" + std::string(kMysqlEngine) + " DEFAULT CHARSET=" + std::string(kMysqlCharset) +
         " COLLATE=" + std::string(kMysqlCollation);
}

namespace {

std::string ForeignKeyClause(Dialect d, const ForeignKey& fk) {
  std::string out = "CONSTRAINT " + QuoteIdent(d, fk.name) + " FOREIGN KEY (" +
                    QuoteIdentList(d, fk.columns) + ") REFERENCES " + QuoteIdent(d, fk.ref_table) +
                    "(" + QuoteIdentList(d, fk.ref_columns) + ")";
  if (const char* a = FkActionSql(d, fk.on_delete)) out += std::string(" ON DELETE ") + a;
  if (const char* a = FkActionSql(d, fk.on_update)) out += std::string(" ON UPDATE ") + a;
  return out;
}

}  // namespace

Column U64(std::string name) { return Make(std::move(name), Type::kUint64); }
Column I64(std::string name) { return Make(std::move(name), Type::kInt64); }
Column I32(std::string name) { return Make(std::move(name), Type::kInt32); }
Column U16(std::string name) { return Make(std::move(name), Type::kUint16); }
Column Bool(std::string name) { return Make(std::move(name), Type::kBool); }
Column Str(std::string name, int size) { return Make(std::move(name), Type::kString, size); }
Column StrAuto(std::string name) { return Make(std::move(name), Type::kStringAuto); }
Column StrUnlimited(std::string name) { return Make(std::move(name), Type::kStringUnlimited); }
Column Text(std::string name) { return Make(std::move(name), Type::kText); }
// The size stays in the description only: SqlType maps kBytes to a fixed type on each dialect and
// never reads it.
Column Bytes(std::string name) { return Make(std::move(name), Type::kBytes, 250000); }

// The pointer refers into `columns`, so adding or removing columns can leave it dangling.
const Column* Table::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

std::vector<std::string> Table::PrimaryKey() const {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.primary_key) out.push_back(c.name);
  }
  return out;
}

// Any position in an index or foreign key counts, not just the first. SqlType depends on the
// answer to choose a bounded text type, so adding an index to a kStringAuto column can change the
// column's type as well.
bool Table::IsKeyed(std::string_view column) const {
  const Column* c = Find(column);
  if (c && (c->primary_key || c->unique)) return true;
  for (const auto& idx : indexes) {
    if (std::find(idx.columns.begin(), idx.columns.end(), column) != idx.columns.end()) {
      return true;
    }
  }
  for (const auto& fk : foreign_keys) {
    if (std::find(fk.columns.begin(), fk.columns.end(), column) != fk.columns.end()) return true;
  }
  return false;
}

std::string SqlType(Dialect d, const Table& t, const Column& c) {
  switch (d) {
    case Dialect::kSqlite:
      switch (c.type) {
        case Type::kUint64:
        case Type::kInt64:
        case Type::kInt32:
        case Type::kUint16:
          return "integer";
        case Type::kBool:
          return "numeric";
        case Type::kBytes:
          return "blob";
        default:
          return "text";
      }
    case Dialect::kMysql:
      switch (c.type) {
        case Type::kUint64:
          return "bigint unsigned";
        case Type::kInt64:
          return "bigint";
        case Type::kInt32:
          return "int";
        case Type::kUint16:
          return "smallint unsigned";
        case Type::kBool:
          return "boolean";
        case Type::kString:
          return "varchar(" + std::to_string(c.size) + ")";
        // MySQL can neither index a whole longtext nor give it a literal default, so either need
        // forces the bounded type. A kNull default counts too: an unkeyed column with one becomes
        // varchar(191), without one longtext.
        case Type::kStringAuto:
          return t.IsKeyed(c.name) || c.def.kind != Default::Kind::kNone ? "varchar(191)"
                                                                         : "longtext";
        case Type::kStringUnlimited:
          return "longtext";
        case Type::kText:
          return "text";
        case Type::kBytes:
          return "mediumblob";
      }
      break;
    case Dialect::kSqlServer:
      switch (c.type) {
        case Type::kUint64:
        case Type::kInt64:
        case Type::kInt32:
          return "bigint";
        case Type::kUint16:
          // smallint is signed here and ends at 32767, so values up to 65535 need the wider type.
          return "int";
        case Type::kBool:
          return "bit";
        case Type::kString:
          return "nvarchar(" + std::to_string(c.size) + ")";
        case Type::kStringAuto:
          // Only keys matter here, unlike on MySQL: an nvarchar(MAX) column may have a default but
          // cannot be an index key column.
          return t.IsKeyed(c.name) ? "nvarchar(256)" : "nvarchar(MAX)";
        case Type::kStringUnlimited:
          return "nvarchar(MAX)";
        case Type::kText:
          return "text";
        case Type::kBytes:
          return "varbinary(MAX)";
      }
      break;
  }
  // Reached only when a value lies outside the enumerators handled above, since each listed case
  // returns.
  return "text";
}

std::string ColumnDefinition(Dialect d, const Table& t, const Column& c) {
  const std::string type = SqlType(d, t, c);
  std::string out = QuoteIdent(d, c.name) + " " + type;
  // Names compare byte for byte on every back-end, as they do on SQLite: "temp_1" never
  // meets "TEMP_1", neither in a look-up nor in a unique index. Every text column names its
  // character set, so that a table does not depend on the defaults of its database.
  if (d == Dialect::kMysql) {
    if (std::string collation = MysqlCollation(type); !collation.empty()) {
      out += " CHARACTER SET " + std::string(kMysqlCharset) + " COLLATE " + collation;
    }
  }
  // AUTOINCREMENT: an id once given is never given again, not even after its row was deleted
  // (a plain row id would hand out the highest one again).
  if (RowIdKey(d, t, c)) return out + " PRIMARY KEY AUTOINCREMENT";
  if (c.auto_increment) out += d == Dialect::kSqlServer ? " IDENTITY(1,1)" : " AUTO_INCREMENT";
  // Key columns are marked even if the description leaves not_null unset, since SQLite would
  // otherwise admit NULL in a key that is not a row id.
  if (c.not_null || c.primary_key) out += " NOT NULL";
  switch (c.def.kind) {
    case Default::Kind::kNone:
      break;
    case Default::Kind::kNull:
      out += " DEFAULT NULL";
      break;
    case Default::Kind::kNumber:
      out += " DEFAULT " + std::to_string(c.def.number);
      break;
    case Default::Kind::kBool:
      // SQL Server has no true and false literals; its bit columns take 1 and 0.
      if (d == Dialect::kSqlServer) {
        out += c.def.flag ? " DEFAULT 1" : " DEFAULT 0";
      } else {
        out += c.def.flag ? " DEFAULT true" : " DEFAULT false";
      }
      break;
  }
  if (c.unique) out += " UNIQUE";
  return out;
}

std::string CreateTable(Dialect d, const Table& t, bool with_foreign_keys) {
  std::string out = "CREATE TABLE " + QuoteIdent(d, t.name) + " (";
  bool first = true;
  bool rowid = false;
  for (const auto& c : t.columns) {
    if (!first) out += ",";
    first = false;
    out += ColumnDefinition(d, t, c);
    // Remembers that a column already carries the key; a second PRIMARY KEY clause would make
    // SQLite refuse the statement.
    rowid = rowid || RowIdKey(d, t, c);
  }
  auto pk = t.PrimaryKey();
  if (!pk.empty() && !rowid) out += ",PRIMARY KEY (" + QuoteIdentList(d, pk) + ")";
  // Without them the table can be created before the tables it refers to, and AddForeignKey can
  // supply them later. SQLite cannot add a constraint to an existing table, so there they have to
  // be included here.
  if (with_foreign_keys) {
    for (const auto& fk : t.foreign_keys) out += "," + ForeignKeyClause(d, fk);
  }
  out += ")";
  if (d == Dialect::kMysql) out += " " + MysqlTableOptions();
  return out;
}

std::string CreateIndex(Dialect d, const Table& t, const Index& index) {
  return std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX " +
         QuoteIdent(d, index.name) + " ON " + QuoteIdent(d, t.name) + "(" +
         QuoteIdentList(d, index.columns) + ")";
}

std::string AddForeignKey(Dialect d, const Table& t, const ForeignKey& fk) {
  return "ALTER TABLE " + QuoteIdent(d, t.name) + " ADD " + ForeignKeyClause(d, fk);
}

// The table comes first because each index statement names it; running these out of order fails.
std::vector<std::string> CreateStatements(Dialect d, const Table& t, bool with_foreign_keys) {
  std::vector<std::string> out{CreateTable(d, t, with_foreign_keys)};
  for (const auto& idx : t.indexes) out.push_back(CreateIndex(d, t, idx));
  return out;
}

// Repeatedly takes the first table in the given order whose references are all placed. Given A
// (refers to B), B and C, the first pass skips A and takes B, the next takes A, then C follows: B,
// A, C.
std::vector<const Table*> DependencyOrder(const std::vector<const Table*>& tables) {
  std::set<std::string> names;
  for (const auto* t : tables) names.insert(t->name);
  std::vector<const Table*> out;
  std::set<std::string> placed;
  std::vector<const Table*> rest = tables;
  while (!rest.empty()) {
    bool progressed = false;
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      bool ready = true;
      // References to the table itself or to tables outside the list do not hold it back;
      // otherwise it could never become ready.
      for (const auto& fk : (*it)->foreign_keys) {
        if (fk.ref_table != (*it)->name && names.count(fk.ref_table) &&
            !placed.count(fk.ref_table)) {
          ready = false;
          break;
        }
      }
      if (ready) {
        placed.insert((*it)->name);
        out.push_back(*it);
        rest.erase(it);
        progressed = true;
        // The erase has invalidated the iterator, and an earlier table may have become ready, so
        // the scan starts again from the front.
        break;
      }
    }
    // What is left may include tables outside the cycle that merely refer to it, directly or
    // through others. Their references may point to later tables, so a caller cannot count on the
    // order there.
    if (!progressed) {
      // A cycle: keep the given order for what is left.
      out.insert(out.end(), rest.begin(), rest.end());
      break;
    }
  }
  return out;
}

}  // namespace veyra::sql
