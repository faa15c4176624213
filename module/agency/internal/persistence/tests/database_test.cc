/*
 * Runs the agency's store against each available SQL backend. Every test starts with a new store
 * and a `Database` on its connector, creates agents through the class itself, and adds things
 * through the store helper. Results are checked by reading back, either with `Load` or by asking
 * the store which agent a thing belongs to. Besides the plain round trip, the tests pin down what
 * must not happen: writes across tenants, changes for missing agents, and needless permission
 * changes.
 */
#include "module/agency/internal/persistence/database.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/database/models/identity_writes.h"
#include "module/agency/internal/testing/store.h"
#include "platform/sql/sql.h"

namespace veyra::module::agency::persistence {
namespace {

class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testing::Store>(GetParam());
    ASSERT_TRUE(store_->ok());
    db_ = std::make_unique<Database>(store_->db());
  }

  models::Agents NewAgent(const std::string& name, size_t tenant = 0) {
    models::Agents r;
    r.Name = name;
    // The tenant's index makes tokens differ between tenants: "plc01" gives "token-plc010" in
    // tenant 0 and "token-plc011" in tenant 1. The same name can then be used in both without the
    // token clashing.
    r.Token = "token-" + name + std::to_string(tenant);
    r.Type = "modbus.tcp";
    r.TenantID = store_->tenant(tenant);
    auto st = db_->Create(r);
    EXPECT_TRUE(st) << st.error().Text();
    return r;
  }

  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<Database> db_;
};

TEST_P(DatabaseTest, CreateLoadAndUpdate) {
  auto loaded = db_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());

  models::Agents a = NewAgent("plc01");
  EXPECT_GT(a.ID, 0u);
  EXPECT_EQ(a.State.Status, 1);  // the column default, also in the record
  EXPECT_TRUE(a.Enabled);

  // Names are unique per tenant only.
  models::Agents same = a;
  // With the id cleared and another token, name and tenant are what is left to collide.
  same.ID = 0;
  same.Token = "other";
  auto dup = db_->Create(same);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(sql::kErrUniqueViolation)) << dup.error().Text();
  NewAgent("plc01", 1);

  // Update writes every column but the controller reference.
  a.Title = "t";
  a.State = {10, "running"};
  // No such controller is stored, so the update succeeds with this value only because it leaves
  // the column out.
  a.ControllerID = "ctl";
  ASSERT_TRUE(db_->Update(a.ID, a));
  loaded = db_->Load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  const types::Agent& got = loaded->front();
  EXPECT_EQ(got.record.Title, "t");
  EXPECT_EQ(got.record.State.Status, 10);
  EXPECT_EQ(got.record.State.Reason, "running");
  EXPECT_FALSE(got.record.ControllerID.has_value());
  ASSERT_TRUE(got.tenant);
  EXPECT_EQ(got.tenant->ID, store_->tenant(0));
  EXPECT_TRUE(got.things.empty());
}

TEST_P(DatabaseTest, OnlyANewNameOrTenantMovesThePermissionGeneration) {
  models::Agents a = NewAgent("plc01");
  struct Case {
    const char* change;
    std::function<void(models::Agents&)> apply;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"title", [](models::Agents& r) { r.Title = "line 2"; }, false},
      {"state",
       [](models::Agents& r) {
         r.State = {10, "running"};
       },
       false},
      {"enabled", [](models::Agents& r) { r.Enabled = false; }, false},
      {"name", [](models::Agents& r) { r.Name = "plc99"; }, true},
      {"tenant", [this](models::Agents& r) { r.TenantID = store_->tenant(1); }, true},
  };
  // The changes pile up in `a`, and each one is stored before the next, so every update differs
  // from the stored row in just that case's column.
  for (const auto& c : cases) {
    c.apply(a);
    // Read directly before the update, because creating the agent has already moved the
    // generation.
    const uint64_t before = models::writes::PermissionGeneration();
    ASSERT_TRUE(db_->Update(a.ID, a)) << c.change;
    EXPECT_EQ(models::writes::PermissionGeneration() > before, c.moves) << c.change;
  }
}

TEST_P(DatabaseTest, ThingsOfAgents) {
  models::Agents a = NewAgent("plc01");
  models::Agents b = NewAgent("plc02");
  uint64_t t1 = store_->AddThing("mb01", "modbus.tcp");
  uint64_t t2 = store_->AddThing("mb02", "modbus.tcp");

  // The unknown id 999999 is dropped without a failure, leaving two of three.
  auto things = db_->Things({t2, 999999, t1});
  ASSERT_TRUE(things);
  EXPECT_EQ(things->size(), 2u);
  EXPECT_TRUE(db_->Things({})->empty());

  // A missing agent changes no thing.
  for (auto st : {db_->AddThings(999999, *things), db_->RemoveThings(999999, *things)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(sql::kErrNotFound));
  }
  EXPECT_EQ(store_->AgentOf(t1), std::nullopt);

  ASSERT_TRUE(db_->AddThings(a.ID, *things));
  // Only the agent's own things are freed.
  ASSERT_TRUE(db_->RemoveThings(b.ID, *things));
  // `b` manages neither thing, so the request to free them succeeds but matches no row, and `a`
  // keeps both.
  EXPECT_EQ(store_->AgentOf(t1), a.ID);
  auto loaded = db_->Load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->front().things.size(), 2u);
  EXPECT_EQ(loaded->front().things[0].Name, "mb01");
  EXPECT_EQ(loaded->front().things[0].ThingTypes, "modbus.tcp");
  EXPECT_EQ(loaded->front().things[0].Version, 3u);

  // Deleting the agent frees its things.
  ASSERT_TRUE(db_->Delete(a.ID));
  // The second deletion finds no row and must still succeed.
  ASSERT_TRUE(db_->Delete(a.ID));
  EXPECT_EQ(store_->AgentOf(t1), std::nullopt);
  EXPECT_EQ(store_->AgentOf(t2), std::nullopt);
}

TEST_P(DatabaseTest, ControllersStayInTheirTenant) {
  models::Agents a = NewAgent("plc01");
  models::Agents other = NewAgent("plc02", 1);
  ASSERT_TRUE(db_->CreateController({"ctl-1", store_->tenant(0)}));
  EXPECT_FALSE(db_->CreateController({"ctl-1", store_->tenant(0)}));

  // An agent of another tenant and a controller that is not stored must look the same to the
  // caller. The empty agent list below shows that neither attempt wrote anything.
  for (auto st : {db_->AddController(other.ID, "ctl-1"), db_->AddController(a.ID, "nope")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(sql::kErrNotFound)) << st.error().Text();
  }
  auto none = db_->GetAgents({"ctl-1", store_->tenant(0)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(db_->AddController(a.ID, "ctl-1"));
  EXPECT_EQ(*db_->GetAgents({"ctl-1", store_->tenant(0)}), std::vector<uint64_t>{a.ID});
  // Asked for in the wrong tenant, the controller counts as missing, which is a failure and not an
  // empty list.
  EXPECT_TRUE(db_->GetAgents({"ctl-1", store_->tenant(1)}).error().Is(sql::kErrNotFound));
  EXPECT_EQ(db_->FindController("ctl-1")->TenantID, store_->tenant(0));
  EXPECT_EQ(db_->GetControllers(store_->tenant(1))->size(), 0u);

  // Deleting in another tenant deletes nothing; deleting in its own frees its agents.
  ASSERT_TRUE(db_->DeleteController({"ctl-1", store_->tenant(1)}));
  ASSERT_TRUE(db_->FindController("ctl-1"));
  ASSERT_TRUE(db_->DeleteController({"ctl-1", store_->tenant(0)}));
  EXPECT_TRUE(db_->FindController("ctl-1").error().Is(sql::kErrNotFound));
  EXPECT_FALSE(db_->Load()->front().record.ControllerID.has_value());
  // The controller is already gone from the agent, and clearing it again is still a success.
  ASSERT_TRUE(db_->RemoveController(a.ID));
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest, ::testing::ValuesIn(sql::testing::Backends()));

}  // namespace
}  // namespace veyra::module::agency::persistence
