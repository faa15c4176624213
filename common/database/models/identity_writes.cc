#include "common/database/models/identity_writes.h"

#include <atomic>

#include "platform/sql/after_commit.h"

namespace veyra::database::models::writes {
namespace {

std::atomic<uint64_t> generation{1};

std::string PairCondition(sql::Dialect d, const sql::Table& join) {
  return sql::QuoteIdent(d, join.columns.at(0).name) + " = ? AND " +
         sql::QuoteIdent(d, join.columns.at(1).name) + " = ?";
}

}  // namespace

uint64_t PermissionGeneration() { return generation.load(std::memory_order_acquire); }

void PermissionsChanged(sql::Tx& tx) {
  sql::AfterCommit(tx, [] { generation.fetch_add(1, std::memory_order_acq_rel); });
}

Status Link(sql::Tx& tx, const sql::Table& join, uint64_t first, uint64_t second) {
  PermissionsChanged(tx);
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
  PermissionsChanged(tx);
  const sql::Dialect d = tx.dialect();
  auto removed =
      tx.Exec("DELETE FROM " + sql::QuoteIdent(d, join.name) + " WHERE " + PairCondition(d, join),
              {first, second});
  if (!removed) return Fail(removed.error());
  return Ok();
}

}  // namespace veyra::database::models::writes
