/*
 * Builds the database the agency's tests run against and a publisher that keeps its calls in
 * memory. The Store constructor publishes db_ only as its last step, so ok() is true only after
 * migration and both tenants succeeded. A failed setup doesn't abort the test by itself: check
 * ok() before AddThing or AgentOf, which use db_ unchecked.
 */
#include "module/agency/internal/testing/store.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/database/models/identity.h"
#include "common/database/models/records.h"
#include "common/database/testing/scratch.h"
#include "platform/sql/model.h"

namespace veyra::module::agency::testing {

namespace models = ::veyra::database::models;

Store::Store(const std::string& backend)
    : scratch_(std::make_unique<sql::testing::ScratchDatabase>(backend)) {
  if (!scratch_->ok()) {
    ADD_FAILURE() << scratch_->error();
    return;
  }
  // Process-wide configuration, set before the migration runs; the destructor resets it.
  boot::MutableConfig().Internal.InitialPw = "Initial-Pass1";
  auto db = database::testing::Migrated(*scratch_);
  if (!db) return;
  // The ids are collected inside the transaction, but db_ stays null if it fails.
  auto st = db->Transaction([&](sql::Tx& tx) -> Status {
    for (const char* name : {"agency-test-one", "agency-test-two"}) {
      models::Tenant t;
      t.Name = name;
      t.Logo = "\x01\x02";
      VEYRA_TRY(sql::Create(tx, t));
      tenants_.push_back(t.ID);
    }
    return Ok();
  });
  if (!st) {
    ADD_FAILURE() << st.error().Text();
    return;
  }
  db_ = std::move(db);
}

// Clears the whole Internal section, so a second Store alive at the same time loses its password
// too.
Store::~Store() { boot::MutableConfig().Internal = {}; }

uint64_t Store::AddThing(const std::string& name, const std::string& types, size_t tenant) {
  models::Things t;
  t.Name = name;
  t.ThingTypes = types;
  t.Version = 3;
  // at() throws for an index other than 0 or 1.
  t.TenantID = tenants_.at(tenant);
  auto st = db_->Transaction([&](sql::Tx& tx) { return sql::Create(tx, t); });
  EXPECT_TRUE(st) << st.error().Text();
  return t.ID;
}

std::optional<uint64_t> Store::AgentOf(uint64_t thing) {
  std::optional<uint64_t> out;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // A missing row fails the expectation below, whereas a thing without agent passes and gives an
    // empty optional.
    VEYRA_TRY_ASSIGN(row, sql::First<models::Things>(tx, "id = ?", {thing}));
    out = row.AgentID;
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

Status RecordingPublisher::PublishAgencyEvent(const types::Agent& agent, ::event::EventType type) {
  std::lock_guard lock(mu_);
  published_.push_back({type, agent.ID(), 0, 0, agent});
  if (fail) return Fail(Error::New("publication failed"));
  return Ok();
}

Status RecordingPublisher::PublishAssignEvent(uint64_t agent, uint64_t thing, uint64_t version,
                                              ::event::EventType type, bool) {
  std::lock_guard lock(mu_);
  published_.push_back({type, agent, thing, version, {}});
  if (fail) return Fail(Error::New("publication failed"));
  return Ok();
}

std::vector<RecordingPublisher::Published> RecordingPublisher::Take() {
  std::lock_guard lock(mu_);
  // Hands over the records and leaves the list empty, so each call returns only what was published
  // since the last one.
  return std::exchange(published_, {});
}

}  // namespace veyra::module::agency::testing
