/*
 * Builds tables of an early schema generation by hand, fills them with rows, runs legacy rules
 * picked by title and reads the outcome back through SQL. The builders at the top give the
 * starting shape, and the fixture from rule_fixture.h brings the scratch database, the registered
 * rules and the query helpers. Tables come first, then rows, then the rules, because the rules
 * rework what is already stored. The cases cover the regular path, a collision under the new key,
 * and SQLite tables that carry no foreign keys.
 */
#include <gtest/gtest.h>

#include "common/database/migration/tests/rule_fixture.h"

namespace veyra::database::migration::testing {
namespace {

using sql::Bool;
using sql::I64;
using sql::Str;
using sql::Table;
using sql::Text;
using sql::U64;

Table LegacyTable(std::string name, std::vector<sql::Column> cols,
                  std::vector<sql::ForeignKey> fks = {}) {
  Table t;
  t.name = std::move(name);
  t.columns = std::move(cols);
  t.foreign_keys = std::move(fks);
  return t;
}

// A reference from one column to the id column of `ref`, with neither of its two actions set.
sql::ForeignKey Fk(std::string name, std::string col, std::string ref) {
  return {std::move(name), {std::move(col)},     std::move(ref),
          {"id"},          sql::FkAction::kNone, sql::FkAction::kNone};
}

// The first schema generation, as far as the first legacy rule relies on it.
std::vector<Table> LegacyFirstGeneration() {
  // Referenced tables stand before role_scopes, because Create issues the statements in this
  // order. The three-column key of action_items includes a text column called id, which the rule
  // is expected to rename.
  std::vector<Table> out = {
      LegacyTable("agents", {U64("id").Pk().AutoIncrement()}),
      LegacyTable("things", {U64("id").Pk().AutoIncrement()}),
      LegacyTable("workflows", {U64("id").Pk().AutoIncrement()}),
      LegacyTable("action_items", {U64("thing_id").Pk(), Str("action_name", 100).Pk(),
                                   Str("id", 100).Pk(), Str("status", 100)}),
      LegacyTable("web_apps", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()}),
      LegacyTable("web_apps_resources", {U64("id").Pk().AutoIncrement(), U64("web_apps_id")}),
      LegacyTable("users", {U64("id").Pk().AutoIncrement(), Str("username", 100).NotNull(),
                            Str("password_hash", 100)}),
      LegacyTable("password_resets", {U64("user_id"), Text("token"), I64("expiration_time")}),
      LegacyTable("keywords", {U64("id").Pk().AutoIncrement(), Str("word", 100)}),
      LegacyTable("scopes", {U64("id").Pk().AutoIncrement(), Str("name", 100).Unique()}),
      LegacyTable("role_scopes",
                  {U64("id").Pk().AutoIncrement(), U64("role_id"), U64("scope_id"),
                   Bool("enable_creation"), Bool("enable_deletion"), Bool("is_admin")},
                  {Fk("role_scopes_scope_id_scopes_id_foreign", "scope_id", "scopes")}),
  };
  // Cutting the last letter of the kind gives the column: "agents" yields "agent_id", and the
  // foreign key is then named "scope_agents_agent_id_agents_id_foreign".
  for (const std::string kind : {"agents", "things", "workflows"}) {
    std::string column = kind.substr(0, kind.size() - 1) + "_id";
    out.push_back(LegacyTable(
        "scope_" + kind,
        {U64("id").Pk().AutoIncrement(), U64(column), U64("role_id"), Bool("enable_read")},
        {Fk("scope_" + kind + "_" + column + "_" + kind + "_id_foreign", column, kind)}));
  }
  return out;
}

class LegacyRulesTest : public RuleTest {};

TEST_P(LegacyRulesTest, FirstGenerationIsRekeyedAndTheOldAppDesignerDropped) {
  Create(LegacyFirstGeneration());
  // Parents are inserted before the rows that refer to them, since Exec leaves foreign key checks
  // on.
  for (const char* stmt : {
           "INSERT INTO agents (id) VALUES (7)",
           "INSERT INTO things (id) VALUES (8)",
           "INSERT INTO workflows (id) VALUES (9)",
           "INSERT INTO scopes (id, name) VALUES (1, 'things'), (2, 'agents')",
           "INSERT INTO role_scopes (id, role_id, scope_id, enable_creation) VALUES "
           "(1, 1, 1, true), (2, 1, 2, false), (3, 2, 1, true)",
           "INSERT INTO scope_agents (id, agent_id, role_id, enable_read) VALUES (5, 7, 1, true)",
           "INSERT INTO scope_things (id, thing_id, role_id) VALUES (5, 8, 1)",
           "INSERT INTO scope_workflows (id, workflow_id, role_id) VALUES (5, 9, 2)",
           "INSERT INTO action_items (thing_id, action_name, id, status) VALUES (8, 'a', 'i1', "
           "'ok')",
           "INSERT INTO users (id, username) VALUES (1, 'admin')",
           "INSERT INTO password_resets (user_id, token) VALUES (1, 't')",
       }) {
    ASSERT_TRUE(Exec(stmt)) << stmt;
  }
  // A role scope whose scope was deleted while the foreign key was not enforced.
  ASSERT_TRUE(ExecUnchecked(
      "INSERT INTO role_scopes (id, role_id, scope_id, enable_creation) VALUES (4, 2, 99, true)"));
  // The registry's time order decides which rule runs first, not the order of this list. Both
  // share one transaction.
  auto s = RunRules({"Major DB Update 2.0 -> 2.1", "AppDesigner Release"});
  ASSERT_TRUE(s) << s.error().Text();

  // Rights keyed by role and referenced resource.
  for (const auto& [table, role] :
       {std::pair{"scope_agents", 1}, {"scope_things", 1}, {"scope_workflows", 2}}) {
    std::string t = table;
    EXPECT_FALSE(HasColumn(t, "id")) << t;
    auto rows = Rows("SELECT role_id, reference FROM " + t);
    ASSERT_EQ(rows.size(), 1u) << t;
    EXPECT_EQ(rows[0].at(0).Int(), role) << t;
    // The table holds a single row at this point, so the statement copies that row onto itself and
    // has to hit the key over role_id and reference.
    EXPECT_FALSE(
        Exec("INSERT INTO " + t + " (role_id, reference) SELECT role_id, reference FROM " + t))
        << t << " takes a second row with the same key";
    // The old reference to the resource is gone with its foreign key.
    EXPECT_TRUE(Exec("INSERT INTO " + t + " (role_id, reference) VALUES (3, 12345)")) << t;
  }
  auto scopes =
      Rows("SELECT role_id, scope, enable_creation FROM role_scopes ORDER BY role_id, scope");
  ASSERT_EQ(scopes.size(), 4u);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& r : scopes) got.emplace_back(r.at(0).Int(), r.at(1).Text());
  // Scope ids are replaced by scope names: 1 becomes "things" and 2 becomes "agents". Scope 99 has
  // no row to take a name from, so role 2 ends up with an empty one, which sorts first.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {1, "agents"}, {1, "things"}, {2, ""}, {2, "things"}}));
  // Index 1 is role 1 with "things", inserted with enable_creation true, so the flag must survive
  // the rekeying.
  EXPECT_TRUE(scopes[1].at(2).Bool());
  EXPECT_FALSE(HasColumn("role_scopes", "scope_id"));
  EXPECT_FALSE(Exec("INSERT INTO role_scopes (role_id, scope) VALUES (1, 'agents')"));
  // User 1 already has a reset row, and the migrated table takes one row per user.
  EXPECT_FALSE(Exec("INSERT INTO password_resets (user_id, token) VALUES (1, 'again')"));

  EXPECT_EQ(Rows("SELECT item_id FROM action_items")[0].at(0).Text(), "i1");
  EXPECT_EQ(Rows("SELECT name FROM users")[0].at(0).Text(), "admin");
  for (const char* gone : {"scopes", "keywords", "web_apps", "web_apps_resources"}) {
    EXPECT_FALSE(HasTable(gone)) << gone;
  }
}

// Scopes 50 and 51 do not exist, so both rows of role 1 would become the key (1, ""), and the
// second one collides.
TEST_P(LegacyRulesTest, TwoVanishedScopesOfOneRoleFailTheNewKey) {
  Create(LegacyFirstGeneration());
  ASSERT_TRUE(ExecUnchecked(
      "INSERT INTO role_scopes (id, role_id, scope_id) VALUES (1, 1, 50), (2, 1, 51)"));
  auto s = RunRule("Major DB Update 2.0 -> 2.1");
  EXPECT_FALSE(s);
  // Checked on SQLite alone, where schema changes roll back with the transaction; MariaDB commits
  // them at once.
  if (dialect() == sql::Dialect::kSqlite) {
    // Nothing of the failed rule stays.
    EXPECT_TRUE(HasColumn("role_scopes", "scope_id"));
    EXPECT_TRUE(HasColumn("scope_agents", "agent_id"));
  }
}

TEST_P(LegacyRulesTest, SqliteTablesWithoutForeignKeysAreRekeyedAlike) {
  if (dialect() != sql::Dialect::kSqlite) GTEST_SKIP() << "servers keep their foreign keys";
  auto tables = LegacyFirstGeneration();
  // Without the foreign keys, the row below can name thing 8 although no such thing is inserted.
  for (auto& t : tables) t.foreign_keys.clear();
  Create(tables);
  ASSERT_TRUE(Exec("INSERT INTO scope_things (id, thing_id, role_id) VALUES (1, 8, 1)"));
  auto s = RunRule("Major DB Update 2.0 -> 2.1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Rows("SELECT reference FROM scope_things WHERE role_id = 1").at(0).at(0).Int(), 8);
  EXPECT_FALSE(HasColumn("scope_things", "id"));
}

INSTANTIATE_TEST_SUITE_P(Backends, LegacyRulesTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::database::migration::testing
