#include "module/history/module.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/database/connector.h"
#include "common/database/models/transform.h"
#include "module/history/internal/repository/history.h"
#include "module/history/internal/router/router.h"
#include "module/history/internal/store/store.h"

namespace veyra::module::history {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

namespace {

// Erases the history of things that the database gave an id and no longer has: what an older
// release left behind (it kept the samples of deleted things, and gave their ids again), or what a
// deletion could not erase. Nothing else is running yet, so the things read here are all there
// are. A thing whose id the database never gave (a database made anew, moved aside, or restored
// from an older backup) keeps its history, which the database it came from may still need: the
// ids of such things are returned, so that a new thing given one of them starts without it.
std::set<uint64_t> EraseDeleted(store::HistoryDatabase& store, database::Connector& database,
                                const boot::Logger& logger) {
  auto held = store.Things();
  std::vector<uint64_t> present;  // ascending
  uint64_t given = 0;
  Status read = held ? database.Simple([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(ids, database::models::ThingIds(tx));
    present = std::move(ids);
    VEYRA_TRY_ASSIGN(highest, database::models::HighestThingIdGiven(tx));
    given = highest;
    return Ok();
  })
                     : Status(Fail(held.error()));
  std::set<uint64_t> unknown;
  if (!read) {
    logger.Error("could not look for the history of deleted things",
                 {boot::F("error", read.error())});
    // Nothing is erased; a new thing's id may still meet an old history.
    if (held) unknown.insert(held->begin(), held->end());
    return unknown;
  }
  unsigned long long erased = 0;
  for (uint64_t thing : *held) {
    if (std::binary_search(present.begin(), present.end(), thing)) continue;
    if (thing > given) {
      unknown.insert(thing);
      continue;
    }
    if (Status st = store.Erase(thing, nullptr); !st) {
      logger.Error(
          "error deleting history",
          {boot::F("thing", static_cast<unsigned long long>(thing)), boot::F("error", st.error())});
      continue;
    }
    ++erased;
  }
  if (erased > 0) logger.Info("history of deleted things erased", {boot::F("things", erased)});
  if (!unknown.empty()) {
    logger.Warn("history kept of things the database never had",
                {boot::F("things", static_cast<unsigned long long>(unknown.size())),
                 boot::F("highest id given", static_cast<unsigned long long>(given))});
  }
  return unknown;
}

}  // namespace

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  auto db = store::GetDB(deps_.store, deps_.logger, deps_.data_dir, deps_.influx, deps_.stopping);
  if (!db) return Fail(db.error());
  db_ = std::move(*db);
  std::set<uint64_t> unknown;
  if (deps_.database) unknown = EraseDeleted(*db_, *deps_.database, deps_.logger);
  auto history = std::make_shared<const repository::History>(db_, deps_.database, deps_.page_limit);
  // The values are logged on the publisher's thread before its publish returns, so that an
  // agent's update is in the log when it is acknowledged and no hand-over to another thread
  // holds up the publishers; a kill loses at most the store's batch not yet logged.
  auto subscription = deps_.bus->SubscribeEventInPublisher(history->ApplyFunc(
      deps_.logger, std::make_shared<const std::set<uint64_t>>(std::move(unknown))));
  if (!subscription) return Fail(subscription.error());
  subscription_ = std::move(*subscription);
  router::Mount(*deps_.router, history, deps_.auth.SetScope(::authorization::THINGS), deps_.logger);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  if (subscription_) {
    // A subscription that already ended has nothing left to end.
    (void)subscription_.Unsubscribe();  // at stop; nothing to undo
    // Once unsubscribed, no publisher is storing through it any more.
    subscription_ = {};
  }
  if (db_) {
    if (Status st = db_->Close(); !st) {
      deps_.logger.Error("closing the history store", {boot::F("error", st.error())});
    }
    db_.reset();
  }
}

}  // namespace veyra::module::history
