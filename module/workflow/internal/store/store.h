// The scripts of every tenant in the table "workflows": one row per script with its program text
// (base64) and its running flag. Every operation is one short database access; writes touch only
// the columns they change, so that concurrent changes of other columns are never undone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/database/models/records.h"
#include "module/workflow/internal/description/description.h"
#include "platform/base/error.h"
#include "platform/sql/value.h"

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
  // The ids of every stored script, read in one query.
  virtual Result<std::vector<uint64_t>> Ids() = 0;
  // The description is filled with the defaults also when the update fails.
  virtual std::pair<WorkflowDescription, Status> Update(uint64_t id,
                                                        const WorkflowRequest& request) = 0;
  virtual Status UpdateRunning(uint64_t id, bool running) = 0;
  virtual Status UpdateScript(uint64_t id, const std::string& text) = 0;
};

// The store over the shared database; kErrDatabaseConfiguration without one.
Result<std::shared_ptr<WorkflowDatabase>> New(std::shared_ptr<database::Connector> connector);

// Column of the table "things" and the value it must hold.
using ThingQuery = std::vector<std::pair<std::string, sql::Value>>;

// Columns a ThingQuery may name.
inline const Error kErrQueryColumn = Error::New("column cannot be queried");

// What the scripting service needs of the database.
class ScriptingDatabase {
 public:
  virtual ~ScriptingDatabase() = default;
  // The script's row; kErrNotFound without one.
  virtual Result<Workflows> Find(uint64_t id) = 0;
  // The stored things (with their parts) whose columns "tenant_id", "id", "name", "title",
  // "description" or "thing_types" hold the values of `query`, in key order.
  virtual Result<std::vector<database::models::Things>> QueryThings(const ThingQuery& query) = 0;
  // True when the thing is stored with this tenant.
  virtual Result<bool> ThingOfTenant(uint64_t thing, uint64_t tenant) = 0;
};

// kErrDatabaseConfiguration without a connector.
Result<std::shared_ptr<ScriptingDatabase>> NewScriptingDatabase(
    std::shared_ptr<database::Connector> connector);

}  // namespace veyra::module::workflow::store
