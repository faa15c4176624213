#include "common/database/models/identity_writes.h"

namespace veyra::database::models::writes {
namespace {

std::string PairCondition(sql::Dialect d, const sql::Table& join) {
  return sql::QuoteIdent(d, join.columns.at(0).name) + " = ? AND " +
         sql::QuoteIdent(d, join.columns.at(1).name) + " = ?";
}

}  // namespace

Status Link(sql::Tx& tx, const sql::Table& join, uint64_t first, uint64_t second) {
  const sql::Dialect d = tx.dialect();
  const std::string table = sql::QuoteIdent(d, join.name);
  auto rows = tx.Query("SELECT 1 AS one FROM " + table + " WHERE " + PairCondition(d, join),
                       {first, second});
  if (!rows) return Fail(rows.error());
  if (!rows->empty()) return Ok();
  auto inserted = tx.Exec("INSERT INTO " + table + " (" + sql::QuoteIdent(d, join.columns[0].name) +
                              ", " + sql::QuoteIdent(d, join.columns[1].name) + ") VALUES (?, ?)",
                          {first, second});
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

Status Unlink(sql::Tx& tx, const sql::Table& join, uint64_t first, uint64_t second) {
  const sql::Dialect d = tx.dialect();
  auto removed =
      tx.Exec("DELETE FROM " + sql::QuoteIdent(d, join.name) + " WHERE " + PairCondition(d, join),
              {first, second});
  if (!removed) return Fail(removed.error());
  return Ok();
}

}  // namespace veyra::database::models::writes
