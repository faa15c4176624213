// A scratch database per back-end with the process's rules registered, and helpers to build
// tables of older schema generations, run single rules or the whole migrator, and read back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/database/migration/migrator.h"
#include "common/database/migration/rules.h"
#include "common/database/models/encoding.h"
#include "common/database/models/models.h"
#include "common/utils/value.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/converge.h"
#include "platform/sql/testing/fixture.h"

namespace veyra::database::migration::testing {

inline std::string Stored(const nlohmann::json& j) {
  return models::EncodeValue(utils::ToValue(j));
}
inline std::string Num(double d) { return Stored(nlohmann::json(d)); }
inline std::string StoredString(const std::string& s) { return Stored(nlohmann::json(s)); }
// The JSON of a stored value; "absent" for no value, "undecodable" for text that is none.
inline nlohmann::json Json(const std::string& stored) {
  auto v = models::DecodeValue(stored);
  if (!v) return "undecodable";
  if (!v->has_value()) return "absent";
  return utils::FromValue(**v);
}

class RuleTest : public sql::testing::ScratchTest {
 protected:
  void SetUp() override {
    sql::testing::ScratchTest::SetUp();
    if (HasFatalFailure()) return;
    reg_.AddModels(models::AllTables());
    ASSERT_TRUE(RegisterRules(reg_));
  }

  sql::Dialect dialect() const { return db_->dialect(); }

  Status Exec(const std::string& stmt, const sql::Params& params = {}) {
    return db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.Exec(stmt, params);
      return r ? Ok() : Status(Fail(r.error()));
    });
  }
  // A statement with the foreign keys unchecked, for rows that older releases left behind.
  Status ExecUnchecked(const std::string& stmt) {
    return db_->Simple([&](sql::Tx& tx) -> Status {
      bool lite = tx.dialect() == sql::Dialect::kSqlite;
      (void)tx.Exec(lite ? "PRAGMA foreign_keys = OFF"  // checked by the rule's run
                         : "SET FOREIGN_KEY_CHECKS = 0");
      auto r = tx.Exec(stmt);
      (void)tx.Exec(lite ? "PRAGMA foreign_keys = ON"  // checked by the rule's run
                         : "SET FOREIGN_KEY_CHECKS = 1");
      return r ? Ok() : Status(Fail(r.error()));
    });
  }
  // Tables of an older shape, with their foreign keys.
  void Create(const std::vector<sql::Table>& tables) {
    for (const auto& t : tables) {
      for (const auto& stmt : sql::CreateStatements(dialect(), t, true)) {
        ASSERT_TRUE(Exec(stmt)) << stmt;
      }
    }
  }
  // Every table in its present form, without foreign keys as a data migration leaves them.
  void CreateCurrent(bool foreign_keys = false) {
    ASSERT_TRUE(db_->Transaction(Context::Background(), [&](sql::Tx& tx) {
      return sql::AutoMigrate(tx, models::AllTables(), {.foreign_keys = foreign_keys});
    }));
  }
  std::vector<sql::Row> Rows(const std::string& query, const sql::Params& params = {}) {
    std::vector<sql::Row> out;
    auto s = db_->Simple([&](sql::Tx& tx) -> Status {
      auto rows = tx.Query(query, params);
      if (!rows) return Fail(rows.error());
      out = std::move(*rows);
      return Ok();
    });
    EXPECT_TRUE(s) << query << ": " << s.error().Text();
    return out;
  }
  bool HasColumn(const std::string& table, const std::string& column) {
    return db_
        ->Simple([&](sql::Tx& tx) -> Status {
          auto r = tx.Query("SELECT " + column + " FROM " + table);
          return r ? Ok() : Status(Fail(r.error()));
        })
        .has_value();
  }
  bool HasTable(const std::string& table) {
    bool has = false;
    (void)db_->Simple([&](sql::Tx& tx) -> Status {  // false when it fails
      auto r = sql::HasTable(tx, table);
      has = r && *r;
      return Ok();
    });
    return has;
  }
  // The rules whose titles begin with one of `prefixes`, in time order, in one transaction.
  Status RunRules(const std::vector<std::string>& prefixes) {
    return db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
      for (const auto& rule : reg_.Rules()) {
        for (const auto& p : prefixes) {
          if (rule.title.rfind(p + ":", 0) != 0 && rule.title != p) continue;
          VEYRA_TRY(rule.tx(tx));
        }
      }
      return Ok();
    });
  }
  Status RunRule(const std::string& prefix) { return RunRules({prefix}); }
  // Prepares and migrates as the connector does.
  Status Migrate() {
    Migrator m(boot::NewLogger().Named("database"), reg_);
    return db_->SchemaTransaction(Context::Background(), [&](sql::Tx& tx) -> Status {
      VEYRA_TRY(m.Prepare(tx));
      return m.Migrate(tx);
    });
  }
  int64_t Stamp() {
    auto rows = Rows("SELECT version FROM apps WHERE id = 1");
    return rows.empty() ? -1 : rows[0].at(0).Int();
  }

  Registry reg_;
};

}  // namespace veyra::database::migration::testing
