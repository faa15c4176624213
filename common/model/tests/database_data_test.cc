#include "common/model/database_data.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "common/database/models/transform.h"
#include "common/database/testing/scratch.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::model {
namespace {

using namespace std::chrono_literals;

using database::testing::SqliteSettings;

TEST(WithDatabaseData, PreloadsEveryStoredThing) {
  sql::testing::ScratchDatabase scratch("sqlite");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  boot::MutableConfig().Internal.SingleTenancy = true;
  boot::MutableConfig().Internal.InitialPw = "Another-Pass1";
  boot::SQL settings = SqliteSettings(scratch.options().path);
  auto db = database::Initialize(settings, false, boot::NewLogger());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Migrate(Context::Background()));

  wot::Thing pump = wot::NewThing(0);
  pump.Name = "Pump";
  pump.Version = 7;
  pump.Type = {"virtual.virtual"};
  wot::Property temp = wot::NewProperty(0, "temp");
  temp.Type = wot::DataType::kFloat64;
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
  EXPECT_TRUE((*repo)->Apply(core));
  boot::MutableConfig().Internal = {};
}

TEST(WithDatabaseData, FailedReadFailsTheRepository) {
  boot::SQL settings = SqliteSettings("/nonexistent/x.db");
  auto db = database::Initialize(settings, false, boot::NewLogger());
  ASSERT_TRUE(db);
  auto repo = NewRepository({WithDatabaseData(**db)});
  ASSERT_FALSE(repo);
  EXPECT_TRUE(repo.error().Is(sql::kErrNoConnection)) << repo.error().Text();
}

}  // namespace
}  // namespace veyra::model
