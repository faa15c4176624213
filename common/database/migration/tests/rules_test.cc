#include "common/database/migration/rules.h"

#include <gtest/gtest.h>

#include "common/database/migration/migrator.h"
#include "common/database/models/encoding.h"
#include "common/database/models/models.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::database::migration {
namespace {

std::string Num(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return models::EncodeValue(v);
}
std::string Text(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return models::EncodeValue(v);
}

class RulesOf2022Test : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<sql::testing::ScratchDatabase>(GetParam());
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    auto db = sql::Database::Open(scratch_->options());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    reg_.AddModels(models::AllTables());
    ASSERT_TRUE(RegisterRules(reg_));
  }

  Status Exec(const std::string& stmt, const sql::Params& params = {}) {
    return db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.Exec(stmt, params);
      return r ? Ok() : Status(Fail(r.error()));
    });
  }
  std::string Attribute(uint64_t thing, const std::string& prop, const std::string& name) {
    std::string out;
    (void)db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.QueryOne(
          "SELECT value FROM property_attributes WHERE thing_id = ? AND property_name = ? AND "
          "name = ?",
          {thing, prop, name});
      if (r) out = r->at(0).Text();
      return Ok();
    });
    return out;
  }

  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
  std::unique_ptr<sql::Database> db_;
  Registry reg_;
};

TEST_P(RulesOf2022Test, ReleasesCopiedAndModbusAddressesBecomeText) {
  ASSERT_TRUE(db_->Transaction(Context::Background(), [](sql::Tx& tx) {
    return sql::AutoMigrate(tx, models::AllTables(), {});
  }));
  ASSERT_TRUE(Exec("INSERT INTO apps (id, version) VALUES (1, 1642516200)"));
  ASSERT_TRUE(Exec("INSERT INTO tenants (id, name) VALUES (1, 't')"));
  ASSERT_TRUE(
      Exec("INSERT INTO web_apps (id, uuid, name, model, tenant_id, latest_release, last_release) "
           "VALUES (1, 'u1', 'a', 'm', 1, 0, 2), (2, 'u2', 'b', 'm', 1, 5, 0)"));
  ASSERT_TRUE(
      Exec("INSERT INTO things (id, name, thing_types, tenant_id) VALUES "
           "(1, 'plc', 'modbus.tcp;pump', 1), (2, 'ua', 'opc.ua', 1)"));
  struct Attr {
    uint64_t thing;
    std::string prop, name, value, want;
  };
  std::vector<Attr> attrs = {
      {1, "p1", "address", Num(40001), Text("40001")},
      {1, "p2", "address", Num(7.9), Text("7")},
      {1, "p3", "address", Num(-3.5), Text("-3")},
      {1, "p4", "address", Text("12"), Text("0")},
      {1, "p5", "address", "", Text("0")},
      {1, "p1", "unit_id", Num(3), Num(3)},
      {2, "p1", "address", Num(5), Num(5)},
  };
  ASSERT_TRUE(
      Exec("INSERT INTO properties (thing_id, name, type) VALUES (1, 'p1', 'int16'), "
           "(1, 'p2', 'int16'), (1, 'p3', 'int16'), (1, 'p4', 'int16'), "
           "(1, 'p5', 'int16'), (2, 'p1', 'int16')"));
  for (const auto& a : attrs) {
    ASSERT_TRUE(
        Exec("INSERT INTO property_attributes (thing_id, property_name, name, value) VALUES (?, ?, "
             "?, ?)",
             {a.thing, a.prop, a.name, a.value}));
  }

  Migrator m(boot::NewLogger(), reg_);
  auto s = db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
    if (auto p = m.Prepare(tx); !p) return p;
    return m.Migrate(tx);
  });
  ASSERT_TRUE(s) << s.error().Text();
  for (const auto& a : attrs) {
    EXPECT_EQ(Attribute(a.thing, a.prop, a.name), a.want) << a.thing << " " << a.prop;
  }
  auto releases = db_->Simple([](sql::Tx& tx) -> Status {
    auto rows = tx.Query("SELECT last_release FROM web_apps ORDER BY id");
    if (!rows) return Fail(rows.error());
    EXPECT_EQ(rows->at(0).at(0).Uint(), 2u);
    EXPECT_EQ(rows->at(1).at(0).Uint(), 5u);
    auto stamp = tx.QueryOne("SELECT version FROM apps");
    if (!stamp) return Fail(stamp.error());
    EXPECT_EQ(stamp->at(0).Int(), 1650618000);
    return Ok();
  });
  EXPECT_TRUE(releases) << releases.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Backends, RulesOf2022Test, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::database::migration
