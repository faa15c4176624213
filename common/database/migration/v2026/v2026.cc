#include "common/database/migration/v2026/v2026.h"

#include <string>

#include "platform/sql/alter.h"

namespace veyra::database::migration::v2026 {
namespace {

// Every SQLite table keyed by its row id gets AUTOINCREMENT, with its sequence at the highest id
// it holds: a plain row id gives the id of the newest deleted row to the next one, so that state
// kept elsewhere under that id (history, files, tokens, open connections) would meet a new owner.
// MariaDB, MySQL and SQL Server never give an id twice already.
Status IdsNeverReused(sql::Tx& tx) {
  if (tx.dialect() != sql::Dialect::kSqlite) return Ok();
  auto tables = tx.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE "
      "'\\' ORDER BY name");
  if (!tables) return Fail(tables.error());
  for (const auto& t : *tables) {
    auto done = sql::SqliteAutoIncrement(tx, t.at(0).Text());
    if (!done) {
      return Fail(CriticalError("table " + t.at(0).Text() + ": " + done.error().Text()));
    }
  }
  return Ok();
}

}  // namespace

std::vector<RuleSpec> Rules() {
  return {{"ids are never given twice", std::string("15.12.26 12:00"), {}, IdsNeverReused}};
}

}  // namespace veyra::database::migration::v2026
