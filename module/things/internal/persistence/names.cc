/*
 * Finds a stored thing's id by tenant and name: the query narrows the rows, an exact comparison
 * picks one, and the id leaves the transaction callback through a captured variable.
 */
#include "module/things/internal/persistence/names.h"

#include <optional>

#include "common/model/wot/errors.h"

namespace veyra::module::things::persistence {

Result<uint64_t> ResolveThingName(database::Connector& db, const std::string& name,
                                  uint64_t tenant) {
  // Stays empty when no row matches, which keeps an unknown name apart from a failed query.
  std::optional<uint64_t> id;
  auto st = db.Simple([&](sql::Tx& tx) -> Status {
    auto rows =
        tx.Query("SELECT id, name FROM things WHERE name = ? AND tenant_id = ?", {name, tenant});
    if (!rows) return Fail(rows.error());
    // A database whose comparison ignores letter case may find more than the exact name.
    for (const auto& row : *rows) {
      if (row["name"].Text() == name) {
        id = row["id"].Uint();
        break;
      }
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (!id) return Fail(model::wot::kErrNotFound);
  return *id;
}

}  // namespace veyra::module::things::persistence
