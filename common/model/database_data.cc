#include "common/model/database_data.h"

#include <utility>
#include <vector>

#include "common/database/connector.h"
#include "common/database/models/transform.h"

namespace veyra::model {

namespace {

Status Load(database::Connector& db, std::vector<std::shared_ptr<wot::Thing>>& things) {
  std::vector<database::models::Things> rows;
  auto s = db.Transaction([&](sql::Tx& tx) -> Status {
    auto loaded = database::models::LoadThings(tx);
    if (!loaded) return Fail(loaded.error());
    rows = std::move(*loaded);
    return Ok();
  });
  if (!s) return s;
  things.reserve(things.size() + rows.size());
  for (auto& row : rows) {
    things.push_back(std::make_shared<wot::Thing>(database::models::TransformThingFromGorm(row)));
    row = {};  // rows and things of a large installation need not be held twice
  }
  return Ok();
}

}  // namespace

void LoadedThings::Release() {
  std::vector<std::shared_ptr<wot::Thing>> gone;
  std::lock_guard lock(mu_);
  held_.store(false, std::memory_order_relaxed);
  gone.swap(things_);
}

RepositoryOption WithDatabaseData(database::Connector& db, std::shared_ptr<LoadedThings> shared) {
  return [&db, shared = std::move(shared)](RepositoryConfig& config) -> Status {
    if (!shared) return Load(db, config.things);
    std::lock_guard lock(shared->mu_);
    if (!shared->held_.load(std::memory_order_relaxed)) {
      shared->things_.clear();
      VEYRA_TRY(Load(db, shared->things_));
      shared->held_.store(true, std::memory_order_relaxed);
    }
    config.things.insert(config.things.end(), shared->things_.begin(), shared->things_.end());
    // A change applied here may not be in the database yet when the next repository starts.
    config.hooks.push_back([weak = std::weak_ptr(shared)](const event::Event&, const wot::Thing&) {
      if (auto held = weak.lock(); held && held->held_.load(std::memory_order_relaxed)) {
        held->Release();
      }
    });
    return Ok();
  };
}

}  // namespace veyra::model
