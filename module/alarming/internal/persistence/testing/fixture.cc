/*
 * Prepares a scratch database for the alarm tests and offers helpers to run statements and build
 * an alarm. The constructor migrates the schema and adds one thing with four properties of
 * different types; `Exec` and `Query` then work through `db_`. Failed statements are reported as
 * test failures, not thrown.
 */
#include "module/alarming/internal/persistence/testing/fixture.h"

#include <gtest/gtest.h>

#include "common/database/testing/scratch.h"

namespace veyra::module::alarming::testing {

// `db_` is null after any failed step, so tests must check for that before calling `Exec` or
// `Query`, which dereference it.
AlarmDb::AlarmDb(const std::string& backend)
    : scratch_(std::make_unique<sql::testing::ScratchDatabase>(backend)) {
  if (!scratch_->ok()) {
    ADD_FAILURE() << scratch_->error();
    return;
  }
  auto db = database::testing::Migrated(*scratch_);
  if (!db) return;
  db_ = db;
  bool made = Exec(
      "INSERT INTO things (id, name, thing_types, tenant_id, title) VALUES "
      "(1, 'oven', '[]', 1, 'Oven')");
  for (auto [name, type] :
       {std::pair{"Temp", "float64"}, {"count", "int32"}, {"mode", "string"}, {"list", "array"}}) {
    // After the first failure, `&&` skips the remaining inserts.
    made = made &&
           Exec("INSERT INTO properties (thing_id, name, type) VALUES (1, ?, ?)", {name, type});
  }
  auto row = Query("SELECT MIN(id) AS id FROM users");
  if (!made || row.empty()) {
    db_.reset();
    return;
  }
  user_ = row[0]["id"].Uint();
}

bool AlarmDb::Exec(const std::string& stmt, sql::Params params) {
  auto st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto n = tx.Exec(stmt, params);
    if (!n) return Fail(n.error());
    return Ok();
  });
  EXPECT_TRUE(st) << stmt << ": " << (st ? "" : st.error().Text());
  return static_cast<bool>(st);
}

// A failed query also returns an empty list, but marks the test as failed.
std::vector<sql::Row> AlarmDb::Query(const std::string& stmt, sql::Params params) {
  std::vector<sql::Row> out;
  auto st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto rows = tx.Query(stmt, params);
    if (!rows) return Fail(rows.error());
    out = std::move(*rows);
    return Ok();
  });
  EXPECT_TRUE(st) << stmt;
  return out;
}

// Thing and property stay unset. "Warning" is lowered to "warning" by `Repository::CreateAlarm`.
models::Alarm Standard(const std::string& level, double limit, const std::string& deadband) {
  models::Alarm a;
  a.Level = level;
  a.Severity = "Warning";
  a.Title = "t";
  a.Limits.Operator = ">";
  a.Limits.Value = google::protobuf::Value();
  a.Limits.Value->set_number_value(limit);
  EXPECT_TRUE(AssignCorrectDeadbandValueType(a, deadband));
  return a;
}

}  // namespace veyra::module::alarming::testing
