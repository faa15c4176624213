// Stores the effect of a command in one transaction before its events are published.
#pragma once

#include <memory>
#include <vector>

#include "module/commander/internal/request.h"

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
  // request's thing, the command's id and every event's id.
  Status UpdateDatabase(CommandRequest& request, std::vector<event::Event>& events) const;

 private:
  std::shared_ptr<database::Connector> db_;
};

}  // namespace veyra::module::commander::internal
