/*
 * Runs the store against each database kind that sql::testing::Backends() lists. Each test gets
 * its own fixture, with a migrated scratch database and a store over it, and works through the
 * public interfaces; raw SQL is used just to insert a second tenant and some things.
 */
#include "module/workflow/internal/store/store.h"

#include <gtest/gtest.h>

#include <tuple>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "common/database/testing/scratch.h"
#include "platform/sql/sql.h"

namespace veyra::module::workflow::store {
namespace {

WorkflowRequest Request(std::string name, std::string title = "", uint64_t author = 3,
                        uint64_t tenant = 1) {
  WorkflowRequest r;
  r.Name = std::move(name);
  r.Title = std::move(title);
  r.Author = author;
  r.TenantID = tenant;
  return r;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A failed ASSERT ends SetUp, and GoogleTest then skips the test body, so the tests may use
  // store_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    boot::MutableConfig().Internal.SingleTenancy = true;
    boot::MutableConfig().Internal.InitialPw = "Another-Pass1";
    db_ = database::testing::Migrated(scratch_);
    ASSERT_TRUE(db_);
    auto s = New(db_);
    ASSERT_TRUE(s);
    store_ = *s;
  }

  // Reports a failure with EXPECT and returns 0, because ASSERT macros work just in functions that
  // return void.
  uint64_t Create(const std::string& name) {
    auto d = store_->Create(Request(name));
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    return d ? std::stoull(d->ID) : 0;
  }

  // Declared first and so destroyed last: store_ and db_ release their connector before the
  // scratch database goes.
  sql::testing::ScratchDatabase scratch_{GetParam()};
  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<WorkflowDatabase> store_;
};

TEST_P(StoreTest, CreateFillsTheDefaultsAndNamesAreUniqueInTheTenant) {
  EXPECT_TRUE(New(nullptr).error().Is(kErrDatabaseConfiguration));
  auto d = store_->Create(Request("hello"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_NE(d->ID, "0");
  EXPECT_EQ(d->State.Status, "not running");
  auto row = store_->Find(std::stoull(d->ID));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Version, "1.0.0");
  EXPECT_EQ(row->Description, "A script which runs in the scripting module of the Corvane.");
  EXPECT_EQ(row->Title, "");
  EXPECT_EQ(row->Script, "");
  EXPECT_FALSE(row->Config.Running);
  EXPECT_EQ(row->Author, 3u);
  EXPECT_EQ(row->TenantID, 1u);
  // A name the tenant holds, by creation or by a rename; a script keeps its own.
  auto twice = store_->Create(Request("hello", "", 0));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(description::kErrNameTaken)) << twice.error().Text();
  uint64_t other = Create("other");
  // The refusal comes before the row is written, so the script is still called "other" afterwards.
  auto [renamed, refused] = store_->Update(other, Request("hello"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(description::kErrNameTaken)) << refused.error().Text();
  EXPECT_EQ(store_->Find(other)->Name, "other");
  // The request repeats the script's present name, so Update skips the name check and changes the
  // rest.
  EXPECT_TRUE(store_->Update(other, Request("other", "T")).second);
}

TEST_P(StoreTest, WritesTouchOnlyTheirColumns) {
  uint64_t id = Create("hello");
  ASSERT_TRUE(store_->UpdateRunning(id, true));
  ASSERT_TRUE(store_->UpdateScript(id, "console.log('é');\n"));
  // Running flag and program text are set before this, so the row read below shows whether Update
  // left them alone. The empty name keeps "hello", while the empty description and version replace
  // the defaults.
  auto [d, st] = store_->Update(id, Request("", "T"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(d.Name, "hello");
  EXPECT_EQ(d.Title, "T");
  EXPECT_EQ(d.Description, "");
  EXPECT_EQ(d.Version, "");
  EXPECT_EQ(d.State.Status, "running");

  auto row = store_->Find(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Config.Running);
  // The text has 19 bytes, as é takes two in UTF-8, which makes 28 base64 characters with two of
  // padding.
  EXPECT_EQ(row->Script, "Y29uc29sZS5sb2coJ8OpJyk7Cg==");
  EXPECT_EQ(*store_->FindScript(id), "console.log('é');\n");
  ASSERT_TRUE(store_->UpdateScript(id, ""));
  EXPECT_EQ(*store_->FindScript(id), "");
  ASSERT_TRUE(store_->UpdateRunning(id, false));
  EXPECT_FALSE(store_->Find(id)->Config.Running);
  EXPECT_EQ(store_->Find(id)->Title, "T");
}

TEST_P(StoreTest, MissingRows) {
  uint64_t id = Create("hello");
  // The test creates a single script, so an id 100 higher has no row.
  const uint64_t missing = id + 100;
  EXPECT_TRUE(store_->Delete(missing).error().Is(kErrNotFound));
  EXPECT_TRUE(store_->Find(missing).error().Is(kErrNotFound));
  EXPECT_TRUE(store_->FindScript(missing).error().Is(kErrNotFound));
  EXPECT_TRUE(store_->UpdateScript(missing, "x").error().Is(kErrNotFound));
  EXPECT_TRUE(store_->UpdateRunning(missing, true).error().Is(kErrNotFound));
  // Update is the one method here whose missing row shows up as the SQL layer's error; the
  // description beside it still carries the default ID "0".
  auto [d, st] = store_->Update(missing, Request("other"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sql::kErrNotFound));
  EXPECT_FALSE(st.error().Is(kErrNotFound));
  EXPECT_EQ(d.ID, "0");

  ASSERT_TRUE(store_->Delete(id));
  EXPECT_TRUE(store_->Find(id).error().Is(kErrNotFound));
}

TEST_P(StoreTest, ListsAndLoads) {
  uint64_t a = Create("alpha"), b = Create("beta");
  EXPECT_TRUE(store_->FindAll({})->empty());
  // An id without a row is left out of the result and does not make the call fail.
  auto some = store_->FindAll({b, b + 100});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Name, "beta");
  auto all = store_->Load();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, a);
}

TEST_P(StoreTest, ScriptsFindTheThingsOfTheirTenantOnly) {
  ASSERT_TRUE(db_->Simple([](sql::Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO tenants (id, name) VALUES (2, 'other')"); !r) {
      return Fail(r.error());
    }
    // Things 7 and 9 agree in name and types and differ in tenant, so just the tenant condition
    // can keep them apart.
    for (auto [id, name, types, tenant] :
         {std::tuple{7, "pump", "a;b", 1}, std::tuple{8, "valve", "a", 1},
          std::tuple{9, "pump", "a;b", 2}}) {
      auto r = tx.Exec("INSERT INTO things (id, name, thing_types, tenant_id) VALUES (?, ?, ?, ?)",
                       {id, name, types, tenant});
      if (!r) return Fail(r.error());
    }
    return Ok();
  }));
  auto scripting = NewScriptingDatabase(db_);
  ASSERT_TRUE(scripting);
  auto ids = [&](ThingQuery q) {
    std::vector<uint64_t> out;
    auto rows = (*scripting)->QueryThings(q);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  };
  const sql::Value one(uint64_t{1});
  EXPECT_EQ(ids({{"tenant_id", one}}), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(ids({{"tenant_id", one}, {"thing_types", sql::Value("a;b")}}),
            std::vector<uint64_t>{7});
  // An empty value is a condition like any other: it matches things with an empty name, of which
  // there are none, and does not drop the filter.
  EXPECT_EQ(ids({{"tenant_id", one}, {"name", sql::Value("")}}), std::vector<uint64_t>{});
  EXPECT_EQ(ids({{"tenant_id", sql::Value(uint64_t{2})}, {"name", sql::Value("pump")}}),
            std::vector<uint64_t>{9});
  // The whole string counts as the column name, is not among the permitted ones and is refused.
  EXPECT_TRUE((*scripting)->QueryThings({{"1=1 OR name", one}}).error().Is(kErrQueryColumn));

  // The fallback of value_or is the opposite of the expected answer, so a failed query fails the
  // test too. Thing 9 belongs to tenant 2, and 99 does not exist.
  EXPECT_EQ((*scripting)->ThingOfTenant(7, 1).value_or(false), true);
  EXPECT_EQ((*scripting)->ThingOfTenant(9, 1).value_or(true), false);
  EXPECT_EQ((*scripting)->ThingOfTenant(99, 1).value_or(true), false);
}

// The backend's name becomes the suffix of each test name, which GoogleTest requires to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::workflow::store
