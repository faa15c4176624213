/*
 * Runs the name look-up against each listed database backend, on a scratch database with the
 * schema migrated. The rows are stored first in one transaction, then looked up by exact name and
 * tenant.
 */
#include "module/things/internal/persistence/names.h"

#include <gtest/gtest.h>

#include "common/database/testing/scratch.h"
#include "common/model/wot/errors.h"

namespace veyra::module::things::persistence {
namespace {

class NamesTest : public ::testing::TestWithParam<std::string> {
 protected:
  sql::testing::ScratchDatabase scratch_{GetParam()};
};

TEST_P(NamesTest, ExactNameWithinTheTenant) {
  auto db = database::testing::Migrated(scratch_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Simple([](sql::Tx& tx) -> Status {
    // The first start made the first tenant.
    if (auto r = tx.Exec("INSERT INTO tenants (id, name) VALUES (2, 'other')"); !r) {
      return Fail(r.error());
    }
    // "valve" exists in both tenants under different ids, so a look-up that ignored the tenant
    // could return the wrong one.
    for (auto [id, name, tenant] :
         {std::tuple{7, "Pump", 1}, std::tuple{8, "valve", 1}, std::tuple{9, "valve", 2}}) {
      auto r = tx.Exec("INSERT INTO things (id, name, thing_types, tenant_id) VALUES (?, ?, ?, ?)",
                       {id, name, "virtual.virtual", tenant});
      if (!r) return Fail(r.error());
    }
    return Ok();
  }));
  EXPECT_EQ(ResolveThingName(*db, "Pump", 1), 7u);
  EXPECT_EQ(ResolveThingName(*db, "valve", 2), 9u);
  // The misses are a name in other letter case, a name that only the other tenant has, and an
  // empty name.
  for (auto [name, tenant] : {std::pair{"pump", 1}, std::pair{"Pump", 2}, std::pair{"", 1}}) {
    auto got = ResolveThingName(*db, name, tenant);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Is(model::wot::kErrNotFound)) << got.error().Text();
  }
}

// The backend's name becomes the test's suffix, so it may hold only characters that GoogleTest
// allows there.
INSTANTIATE_TEST_SUITE_P(Backends, NamesTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::things::persistence
