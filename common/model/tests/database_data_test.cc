/*
 * Tests how WithDatabaseData fills a repository from a database. Each test but the last migrates a
 * scratch SQLite database, stores things in transactions through the database models and checks
 * them through the repository's public calls. They cover the content of a load, one load shared by
 * several repositories, a load of thousands of things and a read that fails. In the sharing test
 * the order of storing, changing and creating repositories matters, because the expected counts
 * follow from it.
 */
#include "common/model/database_data.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "common/database/models/transform.h"
#include "common/database/testing/scratch.h"
#include "common/model/wot/tests/events.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::model {
namespace {

using namespace std::chrono_literals;

using database::testing::SqliteSettings;

// The server's connector on a migrated scratch database.
Result<std::shared_ptr<database::Connector>> Migrated(
    const sql::testing::ScratchDatabase& scratch) {
  // Points the connector at the scratch file, so the scratch database has to outlive what is
  // returned. The tests declare it first, which destroys it last.
  boot::SQL settings = SqliteSettings(scratch.options().path);
  auto db = database::Initialize(settings, false, boot::NewLogger());
  if (!db) return db;
  VEYRA_TRY((*db)->Migrate(Context::Background()));
  return db;
}

TEST(WithDatabaseData, PreloadsEveryStoredThing) {
  sql::testing::ScratchDatabase scratch("sqlite");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  // Set before the migration runs. The configuration is reached through a global accessor and
  // outlives the test, which is why Internal goes back to its defaults at the end.
  boot::MutableConfig().Internal.SingleTenancy = true;
  boot::MutableConfig().Internal.InitialPw = "Another-Pass1";
  auto db = Migrated(scratch);
  ASSERT_TRUE(db) << db.error().Text();

  // Built with id 0; the id that counts is the one in the row after CreateThing, collected in
  // `ids` with the pump first and the valve second.
  wot::Thing pump = wot::NewThing(0);
  pump.Name = "Pump";
  pump.Version = 7;
  pump.Type = {"virtual.virtual"};
  wot::Property temp(0, {.Name = "temp", .Type = wot::DataType::kFloat64});
  google::protobuf::Value v;
  v.set_number_value(21.5);
  temp.Value.Set(v);
  pump.Properties.emplace("temp", temp);
  wot::Thing valve = wot::NewThing(0);
  valve.Name = "valve";
  std::vector<uint64_t> ids;
  ASSERT_TRUE((*db)->Transaction([&](sql::Tx& tx) -> Status {
    for (const auto* t : {&pump, &valve}) {
      database::models::Things row;
      row.TenantID = 1;
      database::models::TransformThingToGorm(row, *t);
      VEYRA_TRY(database::models::CreateThing(tx, row));
      ids.push_back(row.ID);
    }
    return Ok();
  }));

  auto repo = NewRepository({WithDatabaseData(**db)});
  ASSERT_TRUE(repo) << repo.error().Text();
  EXPECT_EQ((*repo)->All()->size(), 2u);
  // Stored as "Pump" and asked for as "pump", so this also checks that loaded names are entered in
  // lower case.
  auto got = (*repo)->GetByName("pump");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Id, ids[0]);
  EXPECT_EQ(got->Version, 7u);
  EXPECT_EQ(got->Properties.at("temp").Value->number_value(), 21.5);
  EXPECT_EQ((*repo)->Get(ids[1])->Name, "valve");

  // Stored things take later events like any other.
  auto core = std::make_shared<::event::Event>();
  core->set_type(::event::ThingDeletedType);
  core->mutable_id()->set_thingid(ids[1]);
  // Deletion succeeds only for a thing that is held, so this shows that the valve can be changed
  // after the load.
  EXPECT_TRUE((*repo)->Apply(core));
  boot::MutableConfig().Internal = {};
}

// Repositories that start from one load hold the same things; a change made in one of them is
// its own, and once anything changed (or the load is released) the next repository reads anew.
TEST(WithDatabaseData, RepositoriesShareOneLoadAndCopyOnChange) {
  sql::testing::ScratchDatabase scratch("sqlite");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  auto db = Migrated(scratch);
  ASSERT_TRUE(db) << db.error().Text();
  auto store = [&](const std::string& name) {
    wot::Thing t = wot::NewThing(0);
    t.Name = name;
    wot::Property temp(0, {.Name = "temp", .Type = wot::DataType::kFloat64});
    t.Properties.emplace("temp", temp);
    database::models::Things row;
    row.TenantID = 1;
    database::models::TransformThingToGorm(row, t);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the id.
    EXPECT_TRUE((*db)->Transaction(
        [&](sql::Tx& tx) -> Status { return database::models::CreateThing(tx, row); }));
    return row.ID;
  };
  const uint64_t pump = store("pump");
  auto shared = std::make_shared<LoadedThings>();
  auto first = NewRepository({WithDatabaseData(**db, shared)});
  ASSERT_TRUE(first) << first.error().Text();
  store("valve");  // not in the load the next repository takes
  auto second = NewRepository({WithDatabaseData(**db, shared)});
  ASSERT_TRUE(second);
  // Two things are stored by now, but the second repository takes the load made for the first,
  // which holds only the pump.
  EXPECT_EQ((*second)->All()->size(), 1u);
  std::vector<std::string> visited;
  EXPECT_TRUE(shared->Visit([&](const wot::Thing& t) { visited.push_back(t.Name); }));
  EXPECT_EQ(visited, std::vector<std::string>{"pump"});

  // Tells a thing that is not held ("missing") from one whose property has no value yet ("none").
  auto value = [](Repository& repo, uint64_t id) -> std::string {
    auto t = repo.Get(id);
    if (!t) return "missing";
    const auto& v = t->Properties.at("temp").Value;
    return v ? std::to_string(v->number_value()) : "none";
  };
  // Builds the event as a core event with a serialized payload, so that Apply decodes it as it
  // would any other.
  auto update = [&](Repository& repo, double n) {
    auto u = wot::testing::Updated(std::to_string(n));
    auto core = std::make_shared<::event::Event>();
    core->set_type(::event::PropertyUpdatedType);
    core->mutable_id()->set_thingid(pump);
    core->mutable_id()->set_name("temp");
    core->set_event(u.SerializeAsString());
    return repo.Apply(core);
  };
  ASSERT_TRUE(update(**first, 1));
  EXPECT_EQ(value(**first, pump), std::to_string(1.0));
  // The first repository copied the pump before changing it, so the second still sees it without a
  // value.
  EXPECT_EQ(value(**second, pump), "none");
  ASSERT_TRUE(update(**second, 2));
  // Changes alternate between the repositories, to show that they stay apart after both have made
  // a change: the first ends at 3 and the second at 2.
  ASSERT_TRUE(update(**first, 3));
  EXPECT_EQ(value(**first, pump), std::to_string(3.0));
  EXPECT_EQ(value(**second, pump), std::to_string(2.0));

  // The change ended the sharing: the next repository reads the database.
  EXPECT_FALSE(shared->Visit([](const wot::Thing&) { ADD_FAILURE() << "visited after a change"; }));
  auto third = NewRepository({WithDatabaseData(**db, shared)});
  ASSERT_TRUE(third);
  // A fresh read now finds the pump and the valve.
  EXPECT_EQ((*third)->All()->size(), 2u);
  store("gate");
  auto fourth = NewRepository({WithDatabaseData(**db, shared)});
  ASSERT_TRUE(fourth);
  // The gate is stored but not seen, because this repository shares the load made for the third
  // one. Only after Release does the fifth read all three.
  EXPECT_EQ((*fourth)->All()->size(), 2u);
  shared->Release();
  auto fifth = NewRepository({WithDatabaseData(**db, shared)});
  ASSERT_TRUE(fifth);
  EXPECT_EQ((*fifth)->All()->size(), 3u);
}

// More things than one range of the load holds, with gaps in their ids: each arrives once with
// its own parts, and properties stored alike share one definition across the ranges.
TEST(WithDatabaseData, LoadsThingsRangeByRange) {
  sql::testing::ScratchDatabase scratch("sqlite");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  auto db = Migrated(scratch);
  ASSERT_TRUE(db) << db.error().Text();
  constexpr int kCount = 4500;
  std::map<uint64_t, double> stored;
  ASSERT_TRUE((*db)->Transaction([&](sql::Tx& tx) -> Status {
    for (int i = 0; i < kCount; ++i) {
      wot::Thing t = wot::NewThing(0);
      t.Name = "t" + std::to_string(i);
      // The unit follows from the number that is also stored as the value, so the check below can
      // work it out again: 10 gives "K" and 11 gives "°C".
      wot::Property temp(
          0, {.Name = "temp", .Unit = i % 5 == 0 ? "K" : "°C", .Type = wot::DataType::kFloat64});
      google::protobuf::Value v;
      v.set_number_value(i);
      temp.Value.Set(v);
      t.Properties.emplace("temp", temp);
      database::models::Things row;
      row.TenantID = 1;
      database::models::TransformThingToGorm(row, t);
      VEYRA_TRY(database::models::CreateThing(tx, row));
      // Removes 643 of the 4500 things (3, 10, 17 and so on up to 4497), which leaves 3857 to
      // load. The property rows go first, so none is left naming a deleted thing.
      if (i % 7 == 3) {
        for (const char* st :
             {"DELETE FROM properties WHERE thing_id = ?", "DELETE FROM things WHERE id = ?"}) {
          if (auto r = tx.Exec(st, {row.ID}); !r) return Fail(r.error());
        }
      } else {
        stored[row.ID] = i;
      }
    }
    return Ok();
  }));

  auto repo = NewRepository({WithDatabaseData(**db, std::make_shared<LoadedThings>())});
  ASSERT_TRUE(repo) << repo.error().Text();
  auto all = (*repo)->All();
  ASSERT_TRUE(all);
  // The repository holds one thing per id, so equal sizes together with the id check below mean
  // that exactly the stored things arrived.
  ASSERT_EQ(all->size(), stored.size());
  std::map<std::string, std::set<const wot::PropertyDefinition*>> by_unit;
  for (const auto& t : *all) {
    // Has to stop the test for an unknown id, since stored[t.Id] below would otherwise insert a
    // zero for it.
    ASSERT_EQ(stored.count(t.Id), 1u) << t.Id;
    ASSERT_EQ(t.Properties.size(), 1u) << t.Id;
    const wot::Property& p = t.Properties.at("temp");
    EXPECT_EQ(p.Value->number_value(), stored[t.Id]) << t.Id;
    EXPECT_EQ(p.Unit(), int(stored[t.Id]) % 5 == 0 ? "K" : "°C") << t.Id;
    // Collects addresses, not contents: one address per unit means that all things with that unit
    // point to the same definition object, even in the copies that All returns. `all` keeps them
    // alive, so addresses are not reused meanwhile.
    by_unit[p.Unit()].insert(p.SharedDefinition().get());
  }
  ASSERT_EQ(by_unit.size(), 2u);
  EXPECT_EQ(by_unit["K"].size(), 1u);
  EXPECT_EQ(by_unit["°C"].size(), 1u);
}

TEST(WithDatabaseData, FailedReadFailsTheRepository) {
  boot::SQL settings = SqliteSettings("/nonexistent/x.db");
  auto db = database::Initialize(settings, false, boot::NewLogger());
  // Initialize succeeds although the path cannot be opened; the failure shows only when the load
  // reads.
  ASSERT_TRUE(db);
  auto repo = NewRepository({WithDatabaseData(**db)});
  ASSERT_FALSE(repo);
  // The option's error comes back through NewRepository and can still be recognized as the missing
  // connection.
  EXPECT_TRUE(repo.error().Is(sql::kErrNoConnection)) << repo.error().Text();
}

}  // namespace
}  // namespace veyra::model
