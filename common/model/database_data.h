// The repository option that starts a repository with every thing stored in the database.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/model/repository.h"

namespace veyra::database {
class Connector;
}

namespace veyra::model {

// The things of one database load, handed to every repository that starts from the database
// while no thing has changed since: the repositories share them (each copies a thing before it
// changes it), so the stored things are read and held once. An event applied by any repository
// that took them, or Release, ends the sharing; the next repository loads anew.
class LoadedThings {
 public:
  // Lets go of the things; the repositories keep theirs.
  void Release();
  // Calls `fn` with every thing of the load while it is held; false (and no call) when nothing
  // is held.
  bool Visit(const std::function<void(const wot::Thing&)>& fn);

 private:
  friend RepositoryOption WithDatabaseData(database::Connector& db,
                                           std::shared_ptr<LoadedThings> shared);
  std::mutex mu_;
  std::atomic<bool> held_ = false;
  std::vector<std::shared_ptr<wot::Thing>> things_;
};

// Reads every stored thing with its attributes, properties (with their attributes), actions and
// events (with their items) in one transaction and enters them in the order the rows arrive;
// with `shared`, takes its things instead while it holds them, or loads and leaves them there.
// A failed transaction fails the option, and with it NewRepository.
RepositoryOption WithDatabaseData(database::Connector& db,
                                  std::shared_ptr<LoadedThings> shared = nullptr);

}  // namespace veyra::model
