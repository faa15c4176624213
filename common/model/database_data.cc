#include "common/model/database_data.h"

#include <utility>
#include <vector>

#include "common/database/connector.h"
#include "common/database/models/transform.h"

namespace veyra::model {

RepositoryOption WithDatabaseData(database::Connector& db) {
  return [&db](RepositoryConfig& config) -> Status {
    std::vector<database::models::Things> rows;
    auto s = db.Transaction([&](sql::Tx& tx) -> Status {
      auto loaded = database::models::LoadThings(tx);
      if (!loaded) return Fail(loaded.error());
      rows = std::move(*loaded);
      return Ok();
    });
    if (!s) return s;
    config.things.reserve(config.things.size() + rows.size());
    for (auto& row : rows) {
      config.things.push_back(database::models::TransformThingFromGorm(row));
      row = {};  // rows and things of a large installation need not be held twice
    }
    return Ok();
  };
}

}  // namespace veyra::model
