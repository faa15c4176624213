/*
 * Runs the table rules of 2021 on real rows and checks the schema and data they leave behind. Both
 * tests follow the same path: create the tables in their old form, insert rows, hand a list of
 * rule titles to RunRules, then read the tables back. The rules in a list share one database, so a
 * later rule sees what the earlier ones left, and the checks describe the state after the whole
 * list. Some checks insert a row afterwards, because only a refused or accepted insert shows which
 * unique indexes remain. The suite is repeated for the backends that sql::testing::Backends()
 * returns.
 */
#include "common/database/migration/v2021/tables.h"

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

// Builds a table from its parts in one expression so that a schema reads as a list. Foreign keys
// are not covered; a table that needs one gets it after the call.
Table Tab(std::string name, std::vector<sql::Column> cols, std::vector<sql::Index> idx = {}) {
  Table t;
  t.name = std::move(name);
  t.columns = std::move(cols);
  t.indexes = std::move(idx);
  return t;
}

class TableRulesTest : public RuleTest {};

// The tables of early 2021 that the rules up to Core-1469 work on.
TEST_P(TableRulesTest, EarlyRulesReshapeTablesAndData) {
  Create({
      Tab("things", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull(),
                     Str("thing_types", 255), Str("title", 100)}),
      Tab("properties", {U64("thing_id").Pk(), Str("name", 100).Pk(), Str("title", 100),
                         Str("type", 100), Text("value")}),
      Tab("users",
          {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull(), Str("password_hash", 100)}),
      Tab("password_resets", {U64("user_id").Pk(), Text("token"), I64("expiration_time")}),
      Tab("scope_things", {U64("reference").Pk(), U64("role_id").Pk(), Bool("enable_alarm_ack")}),
      Tab("scope_workflows",
          {U64("reference").Pk(), U64("role_id").Pk(), Bool("enable_execution")}),
      Tab("workflows",
          {U64("id").Pk().AutoIncrement(), Str("name", 100), Str("main", 100), Str("license", 100),
           Str("path", 100), Str("tags", 100)},
          {{"idx_workflows_path", {"path"}, false}, {"idx_workflows_name", {"name"}, true}}),
      Tab("dashboards", {U64("id").Pk().AutoIncrement()}),
  });
  ASSERT_TRUE(Exec("CREATE TABLE alarms (id bigint PRIMARY KEY, deadband double)"));
  // The rows set a case that a rule changes beside one it must leave or treat otherwise: deadband
  // 2.5 beside 0, 'a/b' beside 'a-b', a user with a pending reset beside one without.
  for (const auto& [stmt, params] : std::vector<std::pair<std::string, sql::Params>>{
           {"INSERT INTO alarms (id, deadband) VALUES (1, 2.5), (2, 0)", {}},
           {"INSERT INTO things (id, name, thing_types) VALUES (1, 'pump', 'modbus.tcp'), "
            "(2, 'edge', 'ovrant.kelmoran;opc.ua')",
            {}},
           {"INSERT INTO properties (thing_id, name, type, value) VALUES (1, '_state', 'object', "
            "''), "
            "(1, '_configuration', 'object', ?), (1, 'a/b', 'int', ''), (1, 'a-b', 'int', ''), "
            "(2, 'x?y', 'int', '')",
            {Stored({{"address", "10.0.0.5:502"}})}},
           {"INSERT INTO users (id, name, password_hash) VALUES (1, 'admin', 'h1'), (2, 'bob', "
            "'h2')",
            {}},
           {"INSERT INTO password_resets (user_id, token, expiration_time) VALUES (1, 't', 99)",
            {}},
           {"INSERT INTO scope_things (reference, role_id, enable_alarm_ack) VALUES (1, 1, true)",
            {}},
           {"INSERT INTO workflows (id, name, main) VALUES (1, 'wf', 'main.js')", {}},
       }) {
    // Stops at the first refused insert, since the checks further down index into rows that would
    // then be absent.
    ASSERT_TRUE(Exec(stmt, params)) << stmt;
  }

  // CORE-144 and CORE-97 stand before CORE-860 because they still need the properties '_state' and
  // '_configuration', which must have moved out before the names are sifted.
  auto s = RunRules({"CORE-250", "CORE-144", "CORE-97", "CORE-623", "CORE-563", "CORE-822",
                     "CORE-860", "Core-1006", "Core-1146", "Core-1469"});
  ASSERT_TRUE(s) << s.error().Text();

  // CORE-250: only a deadband that is not 0 is carried over, as a stored number.
  EXPECT_FALSE(HasColumn("alarms", "deadband"));
  auto alarms = Rows("SELECT id, deadband_string FROM alarms ORDER BY id");
  // The text is decoded before the comparison, so the check rests on the number and not on how it
  // was written.
  EXPECT_EQ(Json(alarms.at(0).at(1).Text()), 2.5);
  EXPECT_EQ(alarms.at(1).at(1).Text(), "");
  // CORE-144 and CORE-97: the special properties became an event and a thing attribute.
  auto events = Rows("SELECT thing_id, name, title, description, context_type, type FROM events");
  ASSERT_EQ(events.size(), 1u);
  // The leading underscore of '_state' is gone from the event name, while the type 'object'
  // checked below is the one the property had.
  EXPECT_EQ(events[0].at(1).Text(), "state");
  EXPECT_EQ(events[0].at(2).Text(), "State");
  EXPECT_EQ(events[0].at(3).Text(), "Value content of the status field");
  EXPECT_EQ(events[0].at(4).Text(), "StateUpdateEvent");
  EXPECT_EQ(events[0].at(5).Text(), "object");
  // The address went in through Stored and must come out with the same content, now under the name
  // without its underscore.
  auto config =
      Rows("SELECT value FROM thing_attributes WHERE thing_id = 1 AND name = ?", {"configuration"});
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(Json(config[0].at(0).Text()), (nlohmann::json{{"address", "10.0.0.5:502"}}));
  // CORE-860 after them: only names with a character that is not allowed go.
  std::vector<std::string> props;
  for (const auto& r : Rows("SELECT name FROM properties ORDER BY thing_id, name")) {
    props.push_back(r.at(0).Text());
  }
  // Five properties went in: '_state' and '_configuration' moved to other tables, 'a/b' and 'x?y'
  // were removed for their characters, and 'a-b' is left.
  EXPECT_EQ(props, std::vector<std::string>{"a-b"});
  // CORE-623 and Core-1006.
  auto things = Rows("SELECT name, thing_types FROM things ORDER BY id");
  EXPECT_EQ(things[0].at(0).Text(), "thing_pump");
  EXPECT_EQ(things[1].at(0).Text(), "thing_edge");
  EXPECT_EQ(things[0].at(1).Text(), "modbus.tcp");
  // The thing started with two types, 'ovrant.kelmoran;opc.ua', and ends with one under a new
  // name; the single 'modbus.tcp' above is untouched.
  EXPECT_EQ(things[1].at(1).Text(), "ovrant.brannic");
  // CORE-563: one passwords row per user, with the pending reset.
  auto pw = Rows(
      "SELECT user_id, password_hash, token, expiration_time FROM passwords ORDER BY "
      "user_id");
  ASSERT_EQ(pw.size(), 2u);
  EXPECT_EQ(pw[0].at(1).Text(), "h1");
  // The pending reset token as the server keeps it, its SHA-256 digest.
  EXPECT_EQ(pw[0].at(2).Text(), "e3b98a4da31a127d4bde6e43033f66ba274cab0eb7eb1c70ec41402bf6273dd8");
  EXPECT_EQ(pw[0].at(3).Int(), 99);
  EXPECT_EQ(pw[1].at(1).Text(), "h2");
  // User 2 had no row in password_resets, so the copy must still make a passwords row for it, with
  // NULL for the token and its time. A copy that joined just the matching rows would lose the
  // user's hash.
  EXPECT_TRUE(pw[1].at(2).IsNull());
  EXPECT_TRUE(pw[1].at(3).IsNull());
  EXPECT_FALSE(HasColumn("users", "password_hash"));
  EXPECT_FALSE(HasTable("password_resets"));
  // CORE-822, Core-1146, Core-1469.
  EXPECT_TRUE(Rows("SELECT enable_acknowledgement FROM scope_things").at(0).at(0).Bool());
  EXPECT_TRUE(HasColumn("scope_workflows", "enable_execute"));
  EXPECT_FALSE(HasTable("dashboards"));
  EXPECT_TRUE(HasColumn("workflows", "title"));
  // An indexed column goes with its index; the other indexes stay.
  EXPECT_FALSE(Exec("INSERT INTO workflows (id, name) VALUES (2, 'wf')"));
  for (const char* gone : {"main", "license", "path", "tags"}) {
    EXPECT_FALSE(HasColumn("workflows", gone)) << gone;
  }
}

// The tables of late 2021, before tenants.
TEST_P(TableRulesTest, LateRulesPurgeTrimAndIntroduceTenants) {
  // The names start out unique over each whole table, which is the state that Core-984 has to
  // loosen. The list is kept in a variable because its last table still needs a foreign key.
  std::vector<Table> tables = {
      Tab("users", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()},
          {{"idx_users_name", {"name"}, true}}),
      Tab("groupz", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()},
          {{"idx_groupz_name", {"name"}, true}}),
      Tab("roles", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()},
          {{"idx_roles_name", {"name"}, true}}),
      Tab("things", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull(), Str("title", 100)},
          {{"idx_things_name", {"name"}, true}}),
      Tab("workflows", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()},
          {{"idx_workflows_name", {"name"}, true}}),
      Tab("agents", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()},
          {{"idx_agents_name", {"name"}, true}}),
      Tab("properties", {U64("thing_id").Pk(), Str("name", 100).Pk(), Str("title", 100)}),
      Tab("role_scopes", {U64("role_id").Pk(), Str("scope", 100).Pk(), Bool("enable_creation"),
                          Bool("enable_deletion"), Bool("is_admin")}),
      Tab("apps", {U64("id").Pk().AutoIncrement(), Text("secret"), I64("version")}),
      Tab("web_apps", {U64("id").Pk().AutoIncrement(), Str("title", 100)}),
      Tab("web_apps_releases", {U64("web_apps_id"), U64("version")}),
  };
  // back() is web_apps_releases, so that table must stay last in the list. With this key and the
  // rows below, web_apps cannot simply be dropped first where the backend enforces foreign keys.
  tables.back().foreign_keys = {{"fk_releases",
                                 {"web_apps_id"},
                                 "web_apps",
                                 {"id"},
                                 sql::FkAction::kNone,
                                 sql::FkAction::kNone}};
  Create(tables);
  // Both are white space outside ASCII, U+00A0 and U+3000, and take several bytes in UTF-8, so a
  // trim that knows just spaces and tabs would leave them in place.
  const std::string nbsp = "\u00a0", ideographic = "\u3000";
  for (const auto& [stmt, params] : std::vector<std::pair<std::string, sql::Params>>{
           {"INSERT INTO users (id, name) VALUES (1, 'admin'), (2, 'bob')", {}},
           {"INSERT INTO roles (id, name) VALUES (1, 'admin'), (2, 'viewer')", {}},
           {"INSERT INTO groupz (id, name) VALUES (1, 'ops')", {}},
           {"INSERT INTO agents (id, name) VALUES (1, 'a1')", {}},
           {"INSERT INTO things (id, name, title) VALUES (1, 'thing_p', ?), (2, 'thing_q', 'ok')",
            {" \tPump" + nbsp}},
           {"INSERT INTO properties (thing_id, name, title) VALUES (1, ?, ?), (1, 'keep', 'k')",
            {ideographic + "temp ", " Temperature"}},
           {"INSERT INTO apps (id, version) VALUES (1, 1635774899)", {}},
           {"INSERT INTO web_apps (id, title) VALUES (1, 'old')", {}},
           {"INSERT INTO web_apps_releases (web_apps_id, version) VALUES (1, 1)", {}},
       }) {
    ASSERT_TRUE(Exec(stmt, params)) << stmt;
  }
  // Before tenants agent names are unique over the whole table.
  EXPECT_FALSE(Exec("INSERT INTO agents (id, name) VALUES (2, 'a1')"));

  auto s = RunRules({"Core-1407", "CORE-1243", "Core-984"});
  ASSERT_TRUE(s) << s.error().Text();

  // Core-1407: the app designer starts empty and every role may manage apps.
  // The table migration after the rules makes the dropped tables anew.
  EXPECT_FALSE(HasTable("web_apps"));
  EXPECT_FALSE(HasTable("web_apps_releases"));
  auto scopes = Rows(
      "SELECT role_id, scope, enable_creation, enable_deletion, is_admin FROM role_scopes ORDER BY "
      "role_id");
  // role_scopes was empty before the rules, so both rows come from Core-1407, one for 'admin' and
  // one for 'viewer'.
  ASSERT_EQ(scopes.size(), 2u);
  for (const auto& r : scopes) {
    EXPECT_EQ(r.at(1).Text(), "web_apps");
    EXPECT_TRUE(r.at(2).Bool() && r.at(3).Bool() && r.at(4).Bool());
  }
  // CORE-1243: Unicode white space around titles and property names goes.
  EXPECT_EQ(Rows("SELECT title FROM things WHERE id = 1").at(0).at(0).Text(), "Pump");
  auto props = Rows("SELECT name, title FROM properties ORDER BY name");
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].at(0).Text(), "keep");
  // The name is part of the primary key, so the trim rewrites a key: U+3000 + "temp " becomes
  // "temp" and the row for 'keep' stays beside it.
  EXPECT_EQ(props[1].at(0).Text(), "temp");
  EXPECT_EQ(props[1].at(1).Text(), "Temperature");
  // Core-984: one default tenant that holds everything; names unique per tenant.
  auto tenants = Rows("SELECT id, name, title FROM tenants");
  ASSERT_EQ(tenants.size(), 1u);
  EXPECT_EQ(tenants[0].at(0).Int(), 1);
  EXPECT_EQ(tenants[0].at(1).Text(), "default-tenant");
  EXPECT_EQ(tenants[0].at(2).Text(), "Default Tenant");
  for (const char* table : {"users", "groupz", "roles", "things", "workflows", "agents"}) {
    for (const auto& r : Rows(std::string("SELECT tenant_id FROM ") + table)) {
      EXPECT_EQ(r.at(0).Int(), 1) << table;
    }
  }
  // Quoting differs by dialect, backticks in MySQL and double quotes in SQLite, so the column name
  // is quoted for the backend under test.
  auto initial =
      Rows("SELECT id, " + sql::QuoteIdent(dialect(), "initial") + " FROM users ORDER BY id");
  // User 1, 'admin', is marked as initial and user 2, 'bob', is not.
  EXPECT_TRUE(initial.at(0).at(1).Bool());
  EXPECT_FALSE(initial.at(1).at(1).Bool());
  EXPECT_TRUE(Rows("SELECT single_tenancy FROM apps").at(0).at(0).Bool());
  // 'a1' already exists in tenant 1. The insert into tenant 2 was refused before the rules and
  // must pass now.
  EXPECT_TRUE(Exec("INSERT INTO agents (id, name, tenant_id) VALUES (2, 'a1', 2)"));
  // Id 3 is free, so the refusal comes from the pair of 'a1' and tenant 2, which the line above
  // has just taken.
  EXPECT_FALSE(Exec("INSERT INTO agents (id, name, tenant_id) VALUES (3, 'a1', 2)"));
  EXPECT_TRUE(Exec("INSERT INTO groupz (id, name, tenant_id) VALUES (2, 'ops', 2)"));
}

// The backend's name becomes the suffix of the test name, and GoogleTest wants such suffixes
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, TableRulesTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::database::migration::testing
