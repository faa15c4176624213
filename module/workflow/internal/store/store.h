// The scripts of every tenant in the table "workflows": one row per script with its program text
// (base64) and its running flag. Every operation is one short database access; writes touch only
// the columns they change, so that concurrent changes of other columns are never undone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/database/models/records.h"
#include "module/workflow/internal/description/description.h"
#include "platform/base/error.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::workflow::store {

// The store's own "no such row"; not the engine's failure of the same text.
inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrDatabaseConfiguration = Error::New("database configuration faulty");

using database::models::DatabaseWorkflows;
using database::models::Workflows;
using description::WorkflowDescription;
using description::WorkflowRequest;

// What the engine needs of the store.
class WorkflowDatabase {
 public:
  virtual ~WorkflowDatabase() = default;
  virtual Result<WorkflowDescription> Create(const WorkflowRequest& request) = 0;
  virtual Status Delete(uint64_t id) = 0;
  virtual Result<Workflows> Find(uint64_t id) = 0;
  virtual Result<DatabaseWorkflows> FindAll(const std::vector<uint64_t>& ids) = 0;
  virtual Result<std::string> FindScript(uint64_t id) = 0;
  virtual Result<DatabaseWorkflows> Load() = 0;
  // The description is filled with the defaults also when the update fails.
  virtual std::pair<WorkflowDescription, Status> Update(uint64_t id,
                                                        const WorkflowRequest& request) = 0;
  virtual Status UpdateRunning(uint64_t id, bool running) = 0;
  virtual Status UpdateScript(uint64_t id, const std::string& text) = 0;
};

// The store over the shared database; kErrDatabaseConfiguration without one.
Result<std::shared_ptr<WorkflowDatabase>> New(std::shared_ptr<database::Connector> connector);

}  // namespace veyra::module::workflow::store
