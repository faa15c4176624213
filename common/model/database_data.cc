#include "common/model/database_data.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/database/connector.h"
#include "common/database/models/transform.h"

namespace veyra::model {

namespace {

inline const Error kErrLoadFailed = Error::New("loading the stored things failed");

// Things are read in ranges of their ids, so that the rows of one range at most are held beside
// the things. A range is turned into things on a second thread while the next one is read.
constexpr size_t kRange = 2000;

Status Load(database::Connector& db, std::vector<std::shared_ptr<wot::Thing>>& things) {
  const size_t before = things.size();
  return db.Transaction([&](sql::Tx& tx) -> Status {
    things.resize(before);
    auto ids = database::models::ThingIds(tx);
    if (!ids) return Fail(ids.error());
    things.reserve(before + ids->size());
    std::thread worker;
    std::atomic<bool> failed = false;
    // One range is turned into things at a time, so one table serves every range in turn.
    database::models::DefinitionTable definitions;
    auto join = [&] {
      if (worker.joinable()) worker.join();
    };
    for (size_t at = 0; at < ids->size(); at += kRange) {
      const size_t end = std::min(ids->size(), at + kRange);
      auto rows = database::models::LoadThingRange(tx, (*ids)[at], (*ids)[end - 1]);
      join();
      if (!rows) return Fail(rows.error());
      worker = std::thread([&things, &failed, &definitions, rows = std::move(*rows)]() mutable {
        try {
          for (auto& row : rows) {
            things.push_back(std::make_shared<wot::Thing>(
                database::models::TransformThingFromGorm(row, &definitions)));
            row = {};  // rows and things of a large installation need not be held twice
          }
        } catch (...) {
          failed = true;
        }
      });
    }
    join();
    if (failed) return Fail(kErrLoadFailed);
    return Ok();
  });
}

}  // namespace

void LoadedThings::Release() {
  std::vector<std::shared_ptr<wot::Thing>> gone;
  std::lock_guard lock(mu_);
  held_.store(false, std::memory_order_relaxed);
  gone.swap(things_);
}

bool LoadedThings::Visit(const std::function<void(const wot::Thing&)>& fn) {
  std::lock_guard lock(mu_);
  if (!held_.load(std::memory_order_relaxed)) return false;
  for (const auto& t : things_) fn(*t);
  return true;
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
    // The flag is read on every change: a load, not a write to a count the repositories share.
    config.hooks.push_back([shared](const event::Event&, const wot::Thing&) {
      if (shared->held_.load(std::memory_order_relaxed)) shared->Release();
    });
    return Ok();
  };
}

}  // namespace veyra::model
