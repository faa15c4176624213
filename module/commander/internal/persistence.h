// Stores the effect of a command before its events are published: in a transaction of its own,
// or, inside InGroup, in a savepoint of the group's one transaction.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "module/commander/internal/request.h"
#include "platform/sql/sql.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::commander::internal {

inline const Error kErrAlreadyFound = Error::New("thing already exists");
inline const Error kErrNotFound = Error::New("not found");

class WotDatabase {
 public:
  explicit WotDatabase(std::shared_ptr<database::Connector> db) : db_(std::move(db)) {}

  // Writes what the command type changes. A created or cloned thing's new id goes into the
  // request's thing, the command's id and every event's id. Inside InGroup a failure undoes
  // what this command wrote and nothing else.
  Status UpdateDatabase(CommandRequest& request, std::vector<event::Event>& events);

  // Runs `body` with one transaction open, committed when `body` succeeds: every UpdateDatabase
  // that `body` makes joins it (one disk sync for all of them). Called by one thread at a time
  // (the commander's worker), like UpdateDatabase.
  Status InGroup(const std::function<Status()>& body);

 private:
  Status Write(sql::Tx& tx, CommandRequest& request, std::vector<event::Event>& events) const;

  std::shared_ptr<database::Connector> db_;
  sql::Tx* group_ = nullptr;  // the open group's transaction
};

}  // namespace veyra::module::commander::internal
