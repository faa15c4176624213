/*
 * Implements the engine's and the scripting service's view of the database over a shared
 * Connector. A method makes at most one access: the lambda given to Simple or Transaction does the
 * SQL and leaves its result in a variable declared outside. Writes that change an existing row
 * read it first in the same transaction, so that a missing id is reported as an error. Create,
 * Delete and Update also call PermissionsChanged in their transaction, ahead of the write. Program
 * text is encoded to base64 on its way in and decoded by FindScript; rows returned by the other
 * methods still hold the encoded form.
 */
#include "module/workflow/internal/store/store.h"

#include <set>
#include <utility>

#include "common/database/connector.h"
#include "common/database/models/encoding.h"
#include "common/database/models/identity_writes.h"
#include "common/database/models/transform.h"
#include "platform/sql/model.h"

namespace veyra::module::workflow::store {
namespace {

using database::models::Base64Decode;
using database::models::Base64Encode;

constexpr const char* kDefaultVersion = "1.0.0";
constexpr const char* kDefaultDescription =
    "A script which runs in the scripting module of the Corvane.";

// The ID "0" stands until a stored row supplies one: Create replaces it after the insert, and
// Update returns it as it is when the change fails.
WorkflowDescription Defaults(const std::string& name) {
  WorkflowDescription d;
  d.ID = "0";
  d.Name = name;
  d.Version = kDefaultVersion;
  d.Description = kDefaultDescription;
  d.State.Status = description::kWorkflowNotRunning;
  return d;
}

// The row of `id`; the store's kErrNotFound when there is none.
Result<Workflows> ById(sql::Tx& tx, uint64_t id) {
  auto row = sql::First<Workflows>(tx, "id = ?", {sql::Value(id)});
  if (!row && row.error().Is(sql::kErrNotFound)) return Fail(kErrNotFound);
  return row;
}

// description::kErrNameTaken when another script of the tenant than `self` has the name.
Status NameFree(sql::Tx& tx, const std::string& name, uint64_t tenant, uint64_t self = 0) {
  // Update passes its own id as `self`, so that a script does not collide with its own row; Create
  // has no id yet and leaves it at 0.
  auto taken =
      sql::First<Workflows>(tx, "name = ? AND tenant_id = ? AND id <> ?", {name, tenant, self});
  if (taken) return Fail(description::kErrNameTaken);
  // Here "no row" is the good outcome. Another database error must not be taken for a free name,
  // so it is passed on.
  if (!taken.error().Is(sql::kErrNotFound)) return Fail(taken.error());
  return Ok();
}

// The name index (tenant and name) is the table's only unique one besides the key: a violation
// of it, by a write that raced with another past `NameFree`, is a name taken as well.
Error NameTakenOr(const Error& err) {
  return err.Is(sql::kErrUniqueViolation) ? description::kErrNameTaken : err;
}

Result<Workflows> FindRow(database::Connector& connector, uint64_t id) {
  Result<Workflows> out = Fail(kErrNotFound);
  VEYRA_TRY(connector.Simple([&](sql::Tx& tx) -> Status {
    // The lambda returns Ok even when the row is missing. That error travels in `out`, while
    // VEYRA_TRY returns early just for a failure of the access itself.
    out = ById(tx, id);
    return Ok();
  }));
  return out;
}

class Database : public WorkflowDatabase {
 public:
  explicit Database(std::shared_ptr<database::Connector> connector)
      : connector_(std::move(connector)) {}

  // Starts from the defaults and lets the non-empty fields of the request replace them, so a
  // request with just a name is stored with version "1.0.0" and the standard description. Update
  // differs: there an empty description or version is stored as empty.
  Result<WorkflowDescription> Create(const WorkflowRequest& request) override {
    WorkflowDescription d = Defaults(request.Name);
    if (!request.Description.empty()) d.Description = request.Description;
    if (!request.Version.empty()) d.Version = request.Version;
    if (!request.Title.empty()) d.Title = request.Title;
    d.Author = request.Author;
    Workflows record = d.ToDBWorkflow();
    // Has to be set before the transaction, because NameFree looks for the name within this tenant
    // and the insert stores the same value.
    record.TenantID = request.TenantID;
    d.State.Status =
        d.Config.Running ? description::kWorkflowRunning : description::kWorkflowNotRunning;
    if (auto st = connector_->Transaction([&](sql::Tx& tx) -> Status {
          VEYRA_TRY(NameFree(tx, record.Name, record.TenantID));
          database::models::writes::PermissionsChanged(tx);
          return sql::Create(tx, record);
        });
        !st) {
      return Fail(NameTakenOr(st.error()));
    }
    // The insert fills in the key of `record`, so the id can be read just after the transaction
    // has succeeded.
    d.ID = std::to_string(record.ID);
    return d;
  }

  Status Delete(uint64_t id) override {
    return connector_->Transaction([&](sql::Tx& tx) -> Status {
      // A DELETE that matches no row is no error in SQL; reading the row first is what gives
      // kErrNotFound for an unknown id.
      VEYRA_TRY(ById(tx, id));
      database::models::writes::PermissionsChanged(tx);
      VEYRA_TRY(sql::Delete<Workflows>(tx, "id = ?", {sql::Value(id)}));
      return Ok();
    });
  }

  Result<Workflows> Find(uint64_t id) override { return FindRow(*connector_, id); }

  Result<DatabaseWorkflows> FindAll(const std::vector<uint64_t>& ids) override {
    // Without ids there is nothing to look up, and "id IN ()" is not standard SQL.
    if (ids.empty()) return DatabaseWorkflows{};
    Result<DatabaseWorkflows> out = DatabaseWorkflows{};
    VEYRA_TRY(connector_->Simple([&](sql::Tx& tx) -> Status {
      VEYRA_TRY_ASSIGN(in, sql::InList(ids.size()));
      sql::Params params;
      // One parameter per id, to match the placeholders made for ids.size(). Ids without a row are
      // absent from the result and cause no error.
      for (uint64_t id : ids) params.emplace_back(id);
      out = sql::Find<Workflows>(tx, "id IN " + in, params);
      return Ok();
    }));
    return out;
  }

  Result<std::string> FindScript(uint64_t id) override {
    VEYRA_TRY_ASSIGN(row, Find(id));
    return Base64Decode(row.Script);
  }

  Result<DatabaseWorkflows> Load() override {
    Result<DatabaseWorkflows> out = DatabaseWorkflows{};
    VEYRA_TRY(connector_->Simple([&](sql::Tx& tx) -> Status {
      out = sql::Find<Workflows>(tx);
      return Ok();
    }));
    return out;
  }

  Result<std::vector<uint64_t>> Ids() override {
    std::vector<uint64_t> out;
    VEYRA_TRY(connector_->Simple([&](sql::Tx& tx) -> Status {
      VEYRA_TRY_ASSIGN(rows, tx.Query("SELECT id FROM workflows"));
      for (const auto& row : rows) out.push_back(row.at(0).Uint());
      return Ok();
    }));
    return out;
  }

  // An empty name keeps the stored one, but title, description and version are replaced even by
  // empty text. A request with the title "T" and nothing else thus clears the description and the
  // version.
  std::pair<WorkflowDescription, Status> Update(uint64_t id,
                                                const WorkflowRequest& request) override {
    Workflows record;
    Status st = connector_->Transaction([&](sql::Tx& tx) -> Status {
      // A missing row is the database layer's own "record not found" here.
      auto row = sql::First<Workflows>(tx, "id = ?", {sql::Value(id)});
      if (!row) return Fail(row.error());
      record = std::move(*row);
      if (!request.Name.empty() && request.Name != record.Name) {
        VEYRA_TRY(NameFree(tx, request.Name, record.TenantID, id));
        record.Name = request.Name;
      }
      record.Title = request.Title;
      record.Description = request.Description;
      record.Version = request.Version;
      database::models::writes::PermissionsChanged(tx);
      // Columns are written by this list: a field changed on `record` but not named here would not
      // be saved.
      VEYRA_TRY(sql::Update(tx, record, {"name", "title", "description", "version"}));
      return Ok();
    });
    // `record` is declared outside the lambda so that the description can be built from it here.
    // On failure just its name is used, on top of the defaults.
    WorkflowDescription d = Defaults(record.Name);
    if (!st) return {d, Fail(NameTakenOr(st.error()))};
    d.FromDBWorkflow(record);
    return {d, st};
  }

  Status UpdateRunning(uint64_t id, bool running) override {
    return connector_->Transaction([&](sql::Tx& tx) -> Status {
      auto row = ById(tx, id);
      if (!row) return Fail(kErrNotFound);
      row->Config.Running = running;
      VEYRA_TRY(sql::Update(tx, *row, {"running"}));
      return Ok();
    });
  }

  Status UpdateScript(uint64_t id, const std::string& text) override {
    // Encoded before the transaction opens, so that a large text does not prolong it.
    std::string encoded = Base64Encode(text);
    return connector_->Transaction([&](sql::Tx& tx) -> Status {
      VEYRA_TRY_ASSIGN(row, ById(tx, id));
      row.Script = std::move(encoded);
      VEYRA_TRY(sql::Update(tx, row, {"script"}));
      return Ok();
    });
  }

 private:
  std::shared_ptr<database::Connector> connector_;
};

class Scripting : public ScriptingDatabase {
 public:
  explicit Scripting(std::shared_ptr<database::Connector> connector)
      : connector_(std::move(connector)) {}

  Result<Workflows> Find(uint64_t id) override { return FindRow(*connector_, id); }

  Result<std::vector<database::models::Things>> QueryThings(const ThingQuery& query) override {
    static const std::set<std::string, std::less<>> kColumns = {
        "tenant_id", "id", "name", "title", "description", "thing_types"};
    std::string where;
    sql::Params params;
    for (const auto& [column, value] : query) {
      // Column names become part of the SQL text, as they cannot be bound like values, so a name
      // outside kColumns ends the query before the database is reached. Values are bound:
      // tenant_id 1 and name "pump" give "tenant_id = ? AND name = ?" with the parameters 1 and
      // "pump".
      if (!kColumns.contains(column)) return Fail(kErrQueryColumn);
      if (!where.empty()) where += " AND ";
      where += column + " = ?";
      params.push_back(value);
    }
    Result<std::vector<database::models::Things>> out = std::vector<database::models::Things>{};
    VEYRA_TRY(connector_->Transaction([&](sql::Tx& tx) -> Status {
      out = database::models::LoadThings(tx, where, params);
      return Ok();
    }));
    return out;
  }

  Result<bool> ThingOfTenant(uint64_t thing, uint64_t tenant) override {
    Result<bool> out = false;
    VEYRA_TRY(connector_->Simple([&](sql::Tx& tx) -> Status {
      auto rows = tx.Query("SELECT id FROM things WHERE id = ? AND tenant_id = ?",
                           {sql::Value(thing), sql::Value(tenant)});
      if (!rows) return Fail(rows.error());
      // False for an unknown thing as well as for one of another tenant; callers cannot tell the
      // two apart.
      out = !rows->empty();
      return Ok();
    }));
    return out;
  }

 private:
  std::shared_ptr<database::Connector> connector_;
};

}  // namespace

Result<std::shared_ptr<ScriptingDatabase>> NewScriptingDatabase(
    std::shared_ptr<database::Connector> connector) {
  // Refused here, since the methods use connector_ without checking it; New below does the same.
  if (!connector) return Fail(kErrDatabaseConfiguration);
  return std::shared_ptr<ScriptingDatabase>(std::make_shared<Scripting>(std::move(connector)));
}

Result<std::shared_ptr<WorkflowDatabase>> New(std::shared_ptr<database::Connector> connector) {
  if (!connector) return Fail(kErrDatabaseConfiguration);
  return std::shared_ptr<WorkflowDatabase>(std::make_shared<Database>(std::move(connector)));
}

}  // namespace veyra::module::workflow::store
