/*
 * Exercises the tenants repository against a freshly migrated scratch database, once for each
 * backend that sql::testing::Backends() lists. The fixture opens the database; each test builds
 * its own repository on that connector, calls it, and then reads the tables directly to see what
 * was really stored or removed. One test covers creation, refused duplicates and listing, with a
 * fake password service and no bus. The other covers deletion with a live bus, whose queues must
 * be subscribed before the call so that the announcements land in them.
 */
#include "module/tenants/internal/repository.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/database/models/records.h"
#include "common/database/testing/scratch.h"
#include "common/event/topics.h"
#include "common/model/wot/errors.h"
#include "platform/sql/model.h"

namespace veyra::module::tenants::internal {
namespace {

namespace models = database::models;

// A password service that hashes everything.
class Hasher : public authorization::RecoveryClient {
 public:
  Result<authorization::AuthResponse> Request(const Context&,
                                              const authorization::AuthRequest&) override {
    return authorization::AuthResponse();
  }
  Result<authorization::PasswordAck> SendPassword(
      const Context&, const authorization::PasswordRequest& request) override {
    authorization::PasswordAck ack;
    ack.mutable_ack()->set_status(::api::SUCCESS);
    // The hash is derived from the password, so the stored row can be checked exactly: "secret1"
    // must arrive as "hash-of-secret1".
    ack.set_hash("hash-of-" + request.password());
    return ack;
  }
};

// The parameter names the backend. GoogleTest constructs a new fixture for each test, so no test
// sees rows left by another.
class TenantsRepository : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db = database::testing::Migrated(scratch_);
    // A fatal failure here keeps the test body from running, so the tests may use db without a
    // check.
    ASSERT_NE(db, nullptr);
  }
  // Declared before db because members are destroyed in reverse order: the fixture lets go of its
  // connector before the scratch database goes away.
  sql::testing::ScratchDatabase scratch_{GetParam()};
  std::shared_ptr<database::Connector> db;
};

TEST_P(TenantsRepository, CreationStoresTheTenantWithItsAdministratorOrNothing) {
  Repository repo(db, authorization::Authorize(std::make_shared<Hasher>()), nullptr);
  TenantRestIn in;
  in.name = "acme";
  in.email = "Root@Acme.com";
  in.password = in.confirmation = "secret1";
  in.title = "Acme";
  auto acme = repo.CreateTenant(Context::Background(), in);
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_EQ(acme->title, "Acme");
  // The creation result carries no administrator even though one was stored; the listing further
  // down does fill it in.
  EXPECT_FALSE(acme->administrator);

  // The name is new and the email differs from the stored one only in case, so the refusal can
  // come only from a comparison of emails that ignores case.
  TenantRestIn taken = in;
  taken.name = "beta";
  taken.email = "root@ACME.com";
  EXPECT_TRUE(repo.CreateTenant(Context::Background(), taken).error().Is(kErrEmailExists));
  // Now the email is new and "ACME" differs from "acme" only in case, which isolates the check of
  // the name.
  taken.name = "ACME";
  taken.email = "root@beta.com";
  EXPECT_TRUE(
      repo.CreateTenant(Context::Background(), taken).error().Is(model::wot::kErrAlreadyExists));
  // No tenant made in this test has this name, so the clash is with one that was there before. It
  // also shows that a rename is checked like a creation.
  TenantRestIn rename;
  rename.name = "Super-Tenant";
  EXPECT_TRUE(repo.UpdateTenant(acme->id, rename).error().Is(model::wot::kErrAlreadyExists));

  // Reads the tables after the refused calls, so the counts also prove that those calls left no
  // tenant behind.
  ASSERT_TRUE(db->Simple([&](sql::Tx& tx) -> Status {
    auto tenants = sql::Find<models::Tenant>(tx);
    if (!tenants) return Fail(tenants.error());
    EXPECT_EQ(tenants->size(), 2u);  // the managing tenant and acme
    auto admin = sql::First<models::Users>(tx, "tenant_id = ?", {acme->id});
    if (!admin) return Fail(admin.error());
    EXPECT_EQ(admin->Name, "admin");
    EXPECT_EQ(admin->Info.Email, "Root@Acme.com");
    EXPECT_TRUE(admin->Initial);
    auto pw = sql::First<models::Passwords>(tx, "user_id = ?", {admin->ID});
    if (!pw) return Fail(pw.error());
    EXPECT_EQ(pw->PasswordHash, "hash-of-secret1");
    auto role = sql::First<models::Roles>(tx, "tenant_id = ?", {acme->id});
    if (!role) return Fail(role.error());
    EXPECT_EQ(role->Name, "super-admin");
    EXPECT_TRUE(role->Initial);
    auto scopes =
        sql::Find<models::RoleScopes>(tx, "role_id = ? AND is_admin = ?", {role->ID, true});
    if (!scopes) return Fail(scopes.error());
    EXPECT_EQ(scopes->size(), 5u);
    // The link between user and role is read from the join table by plain SQL; one row means that
    // the administrator alone holds the role.
    auto linked = tx.Query("SELECT users_id FROM user_has_roles WHERE roles_id = ?", {role->ID});
    if (!linked) return Fail(linked.error());
    EXPECT_EQ(linked->size(), 1u);
    return Ok();
  }));

  // The unknown id 999 is passed over as long as another id is found; asked for alone, it gives
  // the not-found error.
  auto listed = repo.GetTenants({acme->id, 999}, false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).administrator->email, "Root@Acme.com");
  EXPECT_TRUE(repo.GetTenants({999}, false).error().Is(model::wot::kErrNotFound));
}

TEST_P(TenantsRepository, DeletionTakesEverythingOfTheTenantAndAnnouncesItsAgentsAndThings) {
  models::Tenant acme{0, "acme", "", "", "", false};
  models::Tenant other{0, "other", "", "", "", false};
  models::Agents agent;
  models::Things thing, kept;
  ASSERT_TRUE(db->Transaction([&](sql::Tx& tx) -> Status {
    // Create fills in the ID of the model, which is 0 until then, so the tenants must be stored
    // before the rows that refer to them.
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
    // Same name as the thing to be deleted but another tenant, so a deletion that went by name
    // would be noticed.
    kept.Name = "pump";
    kept.TenantID = other.ID;
    VEYRA_TRY(sql::Create(tx, kept));
    // A reaction template of each tenant.
    auto made = tx.Exec(
        "INSERT INTO reaction_templates (title, type, config_string, tenant_id) VALUES "
        "('acme', 'hook', '', ?), ('other', 'hook', '', ?)",
        {acme.ID, other.ID});
    return made ? Ok() : Status(Fail(made.error()));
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
  // The agent's own ID travels in the thing id of the event.
  EXPECT_EQ((*gone)->id().thingid(), agent.ID);
  google::protobuf::Struct payload;
  // The event body is a serialized Struct; it still carries the token, although the agent's row is
  // gone by the time the table is read below.
  ASSERT_TRUE(payload.ParseFromString((*gone)->event()));
  EXPECT_EQ(payload.fields().at("token").string_value(), "agent-token");
  auto deleted = devices->PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)->type(), ::event::ThingDeletedType);
  EXPECT_EQ((*deleted)->id().thingid(), thing.ID);
  EXPECT_EQ((*deleted)->metadata().tenantid(), acme.ID);
  // Nothing more may arrive: the other tenant's thing must not be announced. The short wait gives
  // a stray event time to show up.
  EXPECT_FALSE(devices->PopFor(std::chrono::milliseconds(50)));

  ASSERT_TRUE(db->Simple([&](sql::Tx& tx) -> Status {
    auto things = sql::Find<models::Things>(tx);
    if (!things) return Fail(things.error());
    EXPECT_EQ(things->size(), 1u);
    EXPECT_EQ(things->at(0).ID, kept.ID);
    auto agents = sql::Find<models::Agents>(tx);
    if (!agents) return Fail(agents.error());
    EXPECT_TRUE(agents->empty());
    auto templates = tx.Query("SELECT title FROM reaction_templates");
    if (!templates) return Fail(templates.error());
    EXPECT_EQ(templates->size(), 1u);
    // EXPECT_EQ does not stop the test, so the size is tested again before the first row is read.
    if (templates->size() == 1) {
      EXPECT_EQ(templates->at(0).at(0).Text(), "other");
    }
    return Ok();
  }));

  // A tenant that does not exist is deleted without a word.
  ASSERT_TRUE(repo.DeleteTenant(acme.ID));
  // The only agent event was taken from the queue above, so anything found now would come from the
  // second deletion.
  EXPECT_FALSE(agency->PopFor(std::chrono::milliseconds(50)));
}

INSTANTIATE_TEST_SUITE_P(Backends, TenantsRepository,
                         ::testing::ValuesIn(sql::testing::Backends()));

}  // namespace
}  // namespace veyra::module::tenants::internal
