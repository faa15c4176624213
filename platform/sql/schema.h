// The schema as data: every table described once (columns with logical types, keys, indexes,
// foreign keys, defaults) and turned into the DDL of each SQL dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"

namespace veyra::sql {

// The logical column types; each dialect has its SQL type for them.
enum class Type {
  kUint64,
  kInt64,
  kInt32,
  kUint16,
  kBool,
  kString,           // string(n), n up to 4000
  kStringAuto,       // a string without a size
  kStringUnlimited,  // a string of unlimited size
  kText,
  kBytes,  // up to 250000 bytes
};

enum class FkAction { kNone, kRestrict, kCascade, kSetNull, kNoAction };

// A column default: nothing, NULL, a number or a boolean.
struct Default {
  enum class Kind { kNone, kNull, kNumber, kBool };
  Kind kind = Kind::kNone;
  int64_t number = 0;
  bool flag = false;
  bool operator==(const Default&) const = default;
};

struct Column {
  std::string name;
  Type type = Type::kString;
  int size = 0;
  bool primary_key = false;
  bool auto_increment = false;
  bool not_null = false;
  bool unique = false;
  // Filled with the insertion time in Unix seconds when inserted as 0.
  bool created_at = false;
  Default def;

  // Builders, so that a table reads like its description.
  Column& Pk() {
    primary_key = true;
    return *this;
  }
  Column& AutoIncrement() {
    auto_increment = true;
    return *this;
  }
  Column& NotNull() {
    not_null = true;
    return *this;
  }
  Column& Unique() {
    unique = true;
    return *this;
  }
  Column& CreatedAt() {
    created_at = true;
    not_null = true;
    return *this;
  }
  Column& DefaultNull() {
    def = {Default::Kind::kNull};
    return *this;
  }
  Column& DefaultNumber(int64_t n) {
    def = {Default::Kind::kNumber, n};
    return *this;
  }
  Column& DefaultBool(bool b) {
    def = {Default::Kind::kBool, 0, b};
    return *this;
  }
};

Column U64(std::string name);
Column I64(std::string name);
Column I32(std::string name);
Column U16(std::string name);
Column Bool(std::string name);
Column Str(std::string name, int size);
Column StrAuto(std::string name);
Column StrUnlimited(std::string name);
Column Text(std::string name);
Column Bytes(std::string name);

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  FkAction on_update = FkAction::kNone;
  FkAction on_delete = FkAction::kNone;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::vector<ForeignKey> foreign_keys;

  const Column* Find(std::string_view column) const;
  std::vector<std::string> PrimaryKey() const;
  // True when the column is part of the key, of an index or unique.
  bool IsKeyed(std::string_view column) const;
};

// "RESTRICT", "CASCADE", ...; null for no action given.
const char* FkActionSql(Dialect dialect, FkAction action);
// SQLite makes a single integer primary key the row id, which it assigns on insert.
bool RowIdKey(Dialect dialect, const Table& table, const Column& column);
// MySQL/MariaDB: the collation of a text column of that SQL type (its character set is utf8mb4),
// empty for other types.
std::string MysqlCollation(const std::string& sql_type);
// MySQL/MariaDB: the engine, character set and collation of every table (the collation also of
// its text columns), and the table options that say so.
inline constexpr std::string_view kMysqlEngine = "InnoDB";
inline constexpr std::string_view kMysqlCharset = "utf8mb4";
inline constexpr std::string_view kMysqlCollation = "utf8mb4_unicode_ci";
std::string MysqlTableOptions();

// The SQL type of a column of `table` in `dialect`.
std::string SqlType(Dialect dialect, const Table& table, const Column& column);
// One column's definition as CREATE TABLE and ADD COLUMN write it.
std::string ColumnDefinition(Dialect dialect, const Table& table, const Column& column);
// CREATE TABLE with its columns, key, unique constraints and, when asked, its foreign keys.
std::string CreateTable(Dialect dialect, const Table& table, bool with_foreign_keys);
std::string CreateIndex(Dialect dialect, const Table& table, const Index& index);
// ALTER TABLE ... ADD CONSTRAINT for servers; SQLite cannot add one to an existing table.
std::string AddForeignKey(Dialect dialect, const Table& table, const ForeignKey& fk);
// Every statement that creates the table from nothing, indexes included.
std::vector<std::string> CreateStatements(Dialect dialect, const Table& table,
                                          bool with_foreign_keys);

// Tables ordered so that each comes after the tables its foreign keys reference, otherwise in
// the given order.
std::vector<const Table*> DependencyOrder(const std::vector<const Table*>& tables);

}  // namespace veyra::sql
