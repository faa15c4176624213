/*
 * Checks on each SQL backend that the store finds an agent only while the agent and its tenant are
 * stored. An agent is written under a tenant in a freshly migrated scratch database and looked up,
 * then looked up again after the tenant alone is deleted.
 */
#include "module/gateway/internal/store.h"

#include <gtest/gtest.h>

#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/database/models/records.h"
#include "common/database/testing/scratch.h"
#include "platform/sql/model.h"

namespace veyra::module::gateway::internal {
namespace {

namespace models = database::models;

class GatewayStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = database::testing::Migrated(scratch_);
    ASSERT_NE(db_, nullptr);
  }
  // Declared before db_ and so destroyed after it: the fixture lets go of the connector before the
  // database goes.
  sql::testing::ScratchDatabase scratch_{GetParam()};
  std::shared_ptr<database::Connector> db_;
};

TEST_P(GatewayStore, AnAgentExistsWhileItAndItsTenantAreStored) {
  models::Tenant acme{0, "acme", "", "", "", false};
  models::Agents agent;
  ASSERT_TRUE(db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY(sql::Create(tx, acme));
    agent.Name = "gw";
    agent.Token = "agent-token";
    agent.Type = "opc.ua";
    agent.TenantID = acme.ID;
    return sql::Create(tx, agent);
  }));
  Store store(db_);
  // A failed lookup is recorded as a test failure, so an error cannot pass for an absent agent
  // where false is expected.
  auto exists = [&](uint64_t id) {
    auto found = store.AgentExists(id);
    EXPECT_TRUE(found) << found.error().Text();
    return found && *found;
  };
  EXPECT_TRUE(exists(agent.ID));
  EXPECT_FALSE(exists(agent.ID + 1000));

  ASSERT_TRUE(db_->Transaction([&](sql::Tx& tx) -> Status {
    auto deleted = sql::Delete<models::Tenant>(tx, "id = ?", {sql::Value(acme.ID)});
    if (!deleted) return Fail(deleted.error());
    return Ok();
  }));
  EXPECT_FALSE(exists(agent.ID));
}

INSTANTIATE_TEST_SUITE_P(Backends, GatewayStore, ::testing::ValuesIn(sql::testing::Backends()));

}  // namespace
}  // namespace veyra::module::gateway::internal
