// Records bound to tables: each record type lists its fields once with their columns, which gives
// the table description, the row conversions and the generic create, update, find and delete.
//
// Insert rule: a field that holds its type's zero value (0, false, empty text, no value) and
// whose column has a default is written as that default, and the record takes it too; with a
// default of NULL the column is left out. One exception keeps data intact: a boolean whose
// default is true is written as the caller set it, so an explicit false is never lost. A
// `created_at` column holding 0 gets the insertion time in Unix seconds; an auto-increment key
// holding 0 is assigned by the database and read back.
//
// Hooks: a record may define `Status BeforeSave()`, `Status AfterSave()` and
// `Status AfterLoad()`; an error of a hook fails the save or load.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"

namespace veyra::sql {

// The clock of `created_at`, in Unix seconds; replaceable for tests and by the server's clock.
int64_t NowUnix();
void SetNowUnix(std::function<int64_t()> now);

template <typename R>
struct FieldBinding {
  Column column;
  std::function<Value(const R&)> get;
  std::function<void(R&, const Value&)> set;
  std::function<bool(const R&)> zero;
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
Value ToValue(const T& v, Type type) {
  if constexpr (IsOptional<T>::value) {
    return v ? ToValue(*v, type) : Value();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return type == Type::kBytes ? Value::Blob(v) : Value(v);
  } else {
    return Value(v);
  }
}

template <typename T>
void FromValue(T& out, const Value& v) {
  if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      FromValue(inner, v);
      out = std::move(inner);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v.Text();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v.Bool();
  } else if constexpr (std::is_unsigned_v<T>) {
    out = static_cast<T>(v.Uint());
  } else {
    out = static_cast<T>(v.Int());
  }
}

template <typename T>
bool IsZero(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <typename T>
T FromDefault(const Default& d) {
  if constexpr (IsOptional<T>::value) {
    return T(FromDefault<typename T::value_type>(d));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::to_string(d.number);
  } else if constexpr (std::is_same_v<T, bool>) {
    return d.kind == Default::Kind::kBool ? d.flag : d.number != 0;
  } else {
    return d.kind == Default::Kind::kBool ? T(d.flag ? 1 : 0) : static_cast<T>(d.number);
  }
}

}  // namespace internal

// A field of record R stored in `column`.
template <typename R, typename T>
FieldBinding<R> Bind(T R::*member, Column column) {
  Type type = column.type;
  return FieldBinding<R>{std::move(column),
                         [member, type](const R& r) { return internal::ToValue(r.*member, type); },
                         [member](R& r, const Value& v) { internal::FromValue(r.*member, v); },
                         [member](const R& r) { return internal::IsZero(r.*member); }};
}

// A field of an embedded part of record R, stored in the owner's table.
template <typename R, typename P, typename T>
FieldBinding<R> Bind(P R::*part, T P::*member, Column column) {
  Type type = column.type;
  return FieldBinding<R>{
      std::move(column),
      [part, member, type](const R& r) { return internal::ToValue(r.*part.*member, type); },
      [part, member](R& r, const Value& v) { internal::FromValue(r.*part.*member, v); },
      [part, member](const R& r) { return internal::IsZero(r.*part.*member); }};
}

template <typename R>
class Model {
 public:
  Model(std::string table, std::vector<FieldBinding<R>> fields, std::vector<Index> indexes = {},
        std::vector<ForeignKey> foreign_keys = {})
      : fields_(std::move(fields)) {
    table_.name = std::move(table);
    for (const auto& f : fields_) table_.columns.push_back(f.column);
    table_.indexes = std::move(indexes);
    table_.foreign_keys = std::move(foreign_keys);
  }

  const Table& table() const { return table_; }
  const std::vector<FieldBinding<R>>& fields() const { return fields_; }

  // "col1, col2, ..." quoted for the dialect.
  std::string ColumnList(Dialect d) const {
    std::string out;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) out += ", ";
      out += QuoteIdent(d, fields_[i].column.name);
    }
    return out;
  }

  // Rows of ColumnList's statements hold the fields in their order.
  R FromRow(const Row& row) const {
    R r{};
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (const Value* v = row.Find(fields_[i].column.name, i)) fields_[i].set(r, *v);
    }
    return r;
  }

 private:
  Table table_;
  std::vector<FieldBinding<R>> fields_;
};

template <typename R>
concept WithBeforeSave = requires(R r) {
  { r.BeforeSave() } -> std::same_as<Status>;
};
template <typename R>
concept WithAfterSave = requires(R r) {
  { r.AfterSave() } -> std::same_as<Status>;
};
template <typename R>
concept WithAfterLoad = requires(R r) {
  { r.AfterLoad() } -> std::same_as<Status>;
};

template <typename R>
Status RunBeforeSave(R& r) {
  if constexpr (WithBeforeSave<R>) return r.BeforeSave();
  return Ok();
}
template <typename R>
Status RunAfterSave(R& r) {
  if constexpr (WithAfterSave<R>) return r.AfterSave();
  return Ok();
}
template <typename R>
Status RunAfterLoad(R& r) {
  if constexpr (WithAfterLoad<R>) return r.AfterLoad();
  return Ok();
}

// Inserts `r` with the insert rule above; the record afterwards holds what was stored.
template <typename R>
Status Create(Tx& tx, R& r) {
  const Model<R>& m = R::M();
  VEYRA_TRY(RunBeforeSave(r));
  std::string cols, marks;
  Params params;
  const FieldBinding<R>* generated = nullptr;
  for (const auto& f : m.fields()) {
    const Column& c = f.column;
    bool zero = f.zero(r);
    if (zero && c.auto_increment) {
      generated = &f;
      continue;
    }
    if (zero && c.created_at) f.set(r, Value(NowUnix()));
    if (zero && c.def.kind == Default::Kind::kNull) continue;
    bool keeps_false = c.type == Type::kBool && c.def.kind == Default::Kind::kBool && c.def.flag;
    if (zero && c.def.kind != Default::Kind::kNone && c.def.kind != Default::Kind::kNull &&
        !keeps_false) {
      f.set(r, c.def.kind == Default::Kind::kBool ? Value(c.def.flag) : Value(c.def.number));
    }
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += QuoteIdent(tx.dialect(), c.name);
    marks += "?";
    params.push_back(f.get(r));
  }
  std::string stmt = "INSERT INTO " + QuoteIdent(tx.dialect(), m.table().name);
  stmt += cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")";
  if (auto e = tx.Exec(stmt, params); !e) return Fail(e.error());
  if (generated) {
    auto id = tx.LastInsertId();
    if (!id) return Fail(id.error());
    generated->set(r, Value(*id));
  }
  return RunAfterSave(r);
}

// Writes the given columns (all but the key when none are named) of the row with r's key.
template <typename R>
Result<uint64_t> Update(Tx& tx, R& r, const std::vector<std::string>& columns = {}) {
  const Model<R>& m = R::M();
  if (auto s = RunBeforeSave(r); !s) return Fail(s.error());
  std::string sets, where;
  Params set_params, key_params;
  for (const auto& f : m.fields()) {
    const Column& c = f.column;
    std::string q = QuoteIdent(tx.dialect(), c.name);
    if (c.primary_key) {
      where += (where.empty() ? "" : " AND ") + q + " = ?";
      key_params.push_back(f.get(r));
      continue;
    }
    if (!columns.empty() && std::find(columns.begin(), columns.end(), c.name) == columns.end()) {
      continue;
    }
    sets += (sets.empty() ? "" : ", ") + q + " = ?";
    set_params.push_back(f.get(r));
  }
  Result<uint64_t> changed = uint64_t{0};
  if (!sets.empty() && !where.empty()) {
    set_params.insert(set_params.end(), key_params.begin(), key_params.end());
    changed = tx.Exec(
        "UPDATE " + QuoteIdent(tx.dialect(), m.table().name) + " SET " + sets + " WHERE " + where,
        set_params);
  }
  if (auto s = RunAfterSave(r); !s) return Fail(s.error());
  return changed;
}

// Hands the records whose rows match `where` (empty: all) to `each` one at a time, in key
// order, at most `limit` (0: all); stops at the first error of `each`. For results too large to
// be held twice, as rows and as records.
template <typename R>
Status Each(Tx& tx, std::string_view where, const Params& params,
            const std::function<Status(R&&)>& each, size_t limit = 0) {
  const Model<R>& m = R::M();
  std::string stmt =
      "SELECT " + m.ColumnList(tx.dialect()) + " FROM " + QuoteIdent(tx.dialect(), m.table().name);
  if (!where.empty()) stmt += " WHERE " + std::string(where);
  auto pk = m.table().PrimaryKey();
  if (!pk.empty()) {
    stmt += " ORDER BY ";
    for (size_t i = 0; i < pk.size(); ++i) {
      stmt += (i ? ", " : "") + QuoteIdent(tx.dialect(), pk[i]);
    }
  }
  if (limit > 0) {
    if (tx.dialect() != Dialect::kSqlServer) {
      stmt += " LIMIT " + std::to_string(limit);
    } else if (!pk.empty()) {
      stmt += " OFFSET 0 ROWS FETCH NEXT " + std::to_string(limit) + " ROWS ONLY";
    }
  }
  auto read = tx.QueryEach(stmt, params, [&](const Row& row) -> Status {
    R r = m.FromRow(row);
    VEYRA_TRY(RunAfterLoad(r));
    return each(std::move(r));
  });
  if (!read) return Fail(read.error());
  return Ok();
}

// The records whose rows match `where` (empty: all), in key order; at most `limit` (0: all).
template <typename R>
Result<std::vector<R>> Find(Tx& tx, std::string_view where = {}, const Params& params = {},
                            size_t limit = 0) {
  std::vector<R> out;
  VEYRA_TRY(Each<R>(
      tx, where, params,
      [&out](R&& r) {
        out.push_back(std::move(r));
        return Ok();
      },
      limit));
  return out;
}

// The first match in key order; `kErrNotFound` when there is none.
template <typename R>
Result<R> First(Tx& tx, std::string_view where = {}, const Params& params = {}) {
  auto all = Find<R>(tx, where, params, 1);
  if (!all) return Fail(all.error());
  if (all->empty()) return Fail(kErrNotFound);
  return std::move(all->front());
}

template <typename R>
Result<uint64_t> Delete(Tx& tx, std::string_view where, const Params& params) {
  return tx.Exec("DELETE FROM " + QuoteIdent(tx.dialect(), R::M().table().name) + " WHERE " +
                     std::string(where),
                 params);
}

}  // namespace veyra::sql
