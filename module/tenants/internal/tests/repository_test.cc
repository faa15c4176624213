#include "module/tenants/internal/repository.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/database/models/records.h"
#include "common/database/testing/scratch.h"
#include "common/event/topics.h"
#include "platform/sql/model.h"

namespace veyra::module::tenants::internal {
namespace {

namespace models = database::models;

TEST(TenantsRepository, DeletionTakesEverythingOfTheTenantAndAnnouncesItsAgentsAndThings) {
  sql::testing::ScratchDatabase scratch("sqlite");
  auto db = database::testing::Migrated(scratch);
  ASSERT_NE(db, nullptr);
  models::Tenant acme{0, "acme", "", "", "", false};
  models::Tenant other{0, "other", "", "", "", false};
  models::Agents agent;
  models::Things thing, kept;
  ASSERT_TRUE(db->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY(sql::Create(tx, acme));
    VEYRA_TRY(sql::Create(tx, other));
    agent.Name = "gw";
    agent.Token = "agent-token";
    agent.Type = "virtual";
    agent.TenantID = acme.ID;
    VEYRA_TRY(sql::Create(tx, agent));
    thing.Name = "pump";
    thing.TenantID = acme.ID;
    VEYRA_TRY(sql::Create(tx, thing));
    kept.Name = "pump";
    kept.TenantID = other.ID;
    return sql::Create(tx, kept);
  }));

  auto bus = std::make_shared<bus::Bus>();
  auto agency = std::make_shared<bus::Bus::EventQueue>(10);
  auto devices = std::make_shared<bus::Bus::EventQueue>(10);
  auto s1 = bus->ChanSubscribeToTopic(event::kAgencyTopicsPattern, agency);
  auto s2 = bus->ChanSubscribeEvent(devices);
  ASSERT_TRUE(s1 && s2);

  Repository repo(db, authorization::Authorize(), bus);
  ASSERT_TRUE(repo.DeleteTenant(acme.ID));

  auto gone = agency->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)->type(), ::event::AgentDeletedType);
  EXPECT_EQ((*gone)->id().thingid(), agent.ID);
  google::protobuf::Struct payload;
  ASSERT_TRUE(payload.ParseFromString((*gone)->event()));
  EXPECT_EQ(payload.fields().at("token").string_value(), "agent-token");
  auto deleted = devices->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)->type(), ::event::ThingDeletedType);
  EXPECT_EQ((*deleted)->id().thingid(), thing.ID);
  EXPECT_EQ((*deleted)->metadata().tenantid(), acme.ID);
  EXPECT_FALSE(devices->PopFor(std::chrono::milliseconds(50)));

  ASSERT_TRUE(db->Simple([&](sql::Tx& tx) -> Status {
    auto things = sql::Find<models::Things>(tx);
    if (!things) return Fail(things.error());
    EXPECT_EQ(things->size(), 1u);
    EXPECT_EQ(things->at(0).ID, kept.ID);
    auto agents = sql::Find<models::Agents>(tx);
    if (!agents) return Fail(agents.error());
    EXPECT_TRUE(agents->empty());
    return Ok();
  }));

  // A tenant that does not exist is deleted without a word.
  ASSERT_TRUE(repo.DeleteTenant(acme.ID));
  EXPECT_FALSE(agency->PopFor(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace veyra::module::tenants::internal
