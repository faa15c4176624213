/*
 * Tracks which committed writes can change permission answers and maintains the membership tables.
 * Writers register a callback on their transaction, and after the commit it moves the generation
 * counter and, for resources, first appends a numbered entry to a bounded list. Readers compare
 * the counters and fetch the entries they have not applied yet. Link and Unlink register the same
 * callback before they touch a row.
 */
#include "common/database/models/identity_writes.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/sql/after_commit.h"

namespace veyra::database::models::writes {
namespace {

// Starts at 1 and is only ever incremented; readers need no lock.
std::atomic<uint64_t> generation{1};

// One committed resource change; an empty table with id 0 stands for every row of every table.
struct Change {
  uint64_t number;
  std::string table;
  uint64_t id;
};
constexpr size_t kChangesKept = 4096;

std::mutex changes_mu;
std::deque<Change> changes;            // guarded by changes_mu, oldest first
std::atomic<uint64_t> last_change{0};  // written under changes_mu

// The entry is stored before last_change, and both before the generation moves. A reader that sees
// the new generation therefore finds the change already listed.
void Record(std::string table, uint64_t id) {
  {
    std::lock_guard lock(changes_mu);
    // Relaxed is enough because writers of last_change hold the mutex.
    const uint64_t number = last_change.load(std::memory_order_relaxed) + 1;
    changes.push_back(Change{number, std::move(table), id});
    if (changes.size() > kChangesKept) changes.pop_front();
    last_change.store(number, std::memory_order_release);
  }
  generation.fetch_add(1, std::memory_order_acq_rel);
}

// The placeholders follow the column order, so the parameters must be {first, second}.
std::string PairCondition(sql::Dialect d, const sql::Table& join) {
  return sql::QuoteIdent(d, join.columns.at(0).name) + " = ? AND " +
         sql::QuoteIdent(d, join.columns.at(1).name) + " = ?";
}

}  // namespace

uint64_t PermissionGeneration() { return generation.load(std::memory_order_acquire); }

void PermissionsChanged(sql::Tx& tx) {
  sql::AfterCommit(tx, [] { generation.fetch_add(1, std::memory_order_acq_rel); });
}

void ResourceChanged(sql::Tx& tx, std::string_view table, uint64_t id) {
  sql::AfterCommit(tx, [table = std::string(table), id] { Record(table, id); });
}

void ResourcesChanged(sql::Tx& tx) {
  sql::AfterCommit(tx, [] { Record({}, 0); });
}

uint64_t ResourceSequence() { return last_change.load(std::memory_order_acquire); }

bool ResourceChangesSince(uint64_t since, std::string_view table, std::vector<uint64_t>* ids,
                          uint64_t* last) {
  ids->clear();
  std::lock_guard lock(changes_mu);
  *last = last_change.load(std::memory_order_relaxed);
  if (*last == since) return true;
  // Detects a gap: with since 5 and an oldest entry 7, change 6 has been dropped, as 7 > 6. An
  // oldest entry of 6 still covers everything.
  if (changes.empty() || changes.front().number > since + 1) return false;
  for (auto it = changes.rbegin(); it != changes.rend() && it->number > since; ++it) {
    // The ids gathered so far are incomplete here, so the caller must ignore them on false.
    if (it->table.empty()) return false;
    if (it->table == table) ids->push_back(it->id);
  }
  // std::unique removes neighbouring repeats only, hence the sort.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return true;
}

Status Link(sql::Tx& tx, const sql::Table& join, uint64_t first, uint64_t second) {
  PermissionsChanged(tx);
  const sql::Dialect d = tx.dialect();
  const std::string table = sql::QuoteIdent(d, join.name);
  // Looking first lets an existing pair succeed instead of breaking the primary key.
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
