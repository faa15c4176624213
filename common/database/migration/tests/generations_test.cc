// A database of the first schema generation, stamped 1, through every rule and the table
// migration of the present records.
#include <gtest/gtest.h>

#include "common/database/migration/tests/rule_fixture.h"

namespace veyra::database::migration::testing {
namespace {

using nlohmann::json;
using sql::Bool;
using sql::I64;
using sql::Str;
using sql::Table;
using sql::Text;
using sql::U64;

// Lets the list below read as data: indexes and foreign keys can be left out where a table has
// none.
Table Old(std::string name, std::vector<sql::Column> cols, std::vector<sql::Index> idx = {},
          std::vector<sql::ForeignKey> fks = {}) {
  return Table{std::move(name), std::move(cols), std::move(idx), std::move(fks)};
}

// A reference from one column to the "id" of another table, with no action on delete or update.
sql::ForeignKey RefersTo(std::string name, std::string col, std::string ref) {
  return {std::move(name), {std::move(col)},     std::move(ref),
          {"id"},          sql::FkAction::kNone, sql::FkAction::kNone};
}

// For "agents" this gives the unique index idx_agents_name over the column name. "users" spells
// its index out because it lies over username.
sql::Index UniqueName(const std::string& table) {
  return {"idx_" + table + "_name", {"name"}, true};
}

// Referenced tables stand before those that point at them: "scopes" before "role_scopes", and
// agents, things and workflows before the scope tables appended at the end.
std::vector<Table> FirstGeneration() {
  std::vector<Table> out = {
      Old("apps", {U64("id").Pk().AutoIncrement(), Text("secret"), I64("version")}),
      Old("agents",
          {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull(), Str("token", 100),
           Str("type", 100), Str("controller_id", 100)},
          {UniqueName("agents")}),
      Old("things",
          {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull(), Str("thing_types", 255),
           Str("title", 100)},
          {UniqueName("things")}),
      Old("workflows",
          {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull(), Str("main", 100),
           Str("license", 100), Str("path", 100), Str("tags", 100)},
          {UniqueName("workflows")}),
      Old("properties", {U64("thing_id").Pk(), Str("name", 100).Pk(), Str("title", 100),
                         Str("type", 100), Text("value")}),
      Old("actions", {U64("thing_id").Pk(), Str("name", 100).Pk(), Str("title", 100)}),
      Old("action_items", {U64("thing_id").Pk(), Str("action_name", 100).Pk(), Str("id", 100).Pk(),
                           Str("status", 100)}),
      Old("web_apps", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()}),
      Old("web_apps_resources", {U64("id").Pk().AutoIncrement()}),
      Old("users",
          {U64("id").Pk().AutoIncrement(), Str("username", 100).NotNull(),
           Str("password_hash", 100), Str("email", 100)},
          {{"idx_users_name", {"username"}, true}}),
      Old("password_resets", {U64("user_id"), Text("token"), I64("expiration_time")}),
      Old("roles", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()},
          {UniqueName("roles")}),
      Old("groupz", {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull()},
          {UniqueName("groupz")}),
      Old("keywords", {U64("id").Pk().AutoIncrement()}),
      Old("dashboards", {U64("id").Pk().AutoIncrement()}),
      Old("scopes", {U64("id").Pk().AutoIncrement(), Str("name", 100).Unique()}),
      Old("role_scopes",
          {U64("id").Pk().AutoIncrement(), U64("role_id"), U64("scope_id"), Bool("enable_creation"),
           Bool("enable_deletion"), Bool("is_admin")},
          {}, {RefersTo("role_scopes_scope_id_scopes_id_foreign", "scope_id", "scopes")}),
  };
  struct Rights {
    std::string kind, column, extra;
  };
  // The three rights tables differ in a few names only. The first entry gives "scope_agents" with
  // agent_id, role_id, enable_read and enable_control, and a foreign key named
  // scope_agents_agent_id_agents_id_foreign.
  for (const auto& r : std::vector<Rights>{{"agents", "agent_id", "enable_control"},
                                           {"things", "thing_id", "enable_alarm_ack"},
                                           {"workflows", "workflow_id", "enable_execution"}}) {
    out.push_back(Old("scope_" + r.kind,
                      {U64("id").Pk().AutoIncrement(), U64(r.column), U64("role_id"),
                       Bool("enable_read"), Bool(r.extra)},
                      {},
                      {RefersTo("scope_" + r.kind + "_" + r.column + "_" + r.kind + "_id_foreign",
                                r.column, r.kind)}));
  }
  return out;
}

class GenerationsTest : public RuleTest {
 protected:
  // Every table has the shape a fresh database gives it.
  void ExpectPresentShapes() {
    ASSERT_TRUE(db_->Simple([&](sql::Tx& tx) -> Status {
      // EXPECT_EQ does not end the loop, so one run names every table that differs. The expected
      // shape is worked out per dialect, because the backends describe the same table differently.
      for (const sql::Table* t : models::AllTables()) {
        auto have = sql::Describe(tx, t->name);
        if (!have) return Fail(have.error());
        EXPECT_EQ(*have, sql::Expected(dialect(), *t)) << t->name;
      }
      return Ok();
    }));
  }
  // Gives the parsed JSON value. A missing row becomes the string "missing", so the comparison
  // fails with a readable text where reading the first row would have broken off.
  json ThingAttribute(uint64_t thing, const std::string& name) {
    auto rows =
        Rows("SELECT value FROM thing_attributes WHERE thing_id = ? AND name = ?", {thing, name});
    return rows.empty() ? json("missing") : Json(rows[0].at(0).Text());
  }
  // Collects the rows into one object keyed by attribute name, so their order does not matter. No
  // rows give an empty object.
  json PropertyAttributes(uint64_t thing, const std::string& prop) {
    json out = json::object();
    for (const auto& r : Rows("SELECT name, value FROM property_attributes WHERE thing_id = ? AND "
                              "property_name = ?",
                              {thing, prop})) {
      out[r.at(0).Text()] = Json(r.at(1).Text());
    }
    return out;
  }
};

// The shapes converging works towards are those a fresh database has, so that it finds nothing
// to do on a database the server made itself.
TEST_P(GenerationsTest, AFreshDatabaseHasTheExpectedShapes) {
  // A fresh database runs none of the dated rules, so they have no part in the shapes compared
  // here.
  auto s = Migrate();
  ASSERT_TRUE(s) << s.error().Text();
  ExpectPresentShapes();
}

TEST_P(GenerationsTest, FirstGenerationReachesThePresentSchema) {
  Create(FirstGeneration());
  // "alarms" is not in FirstGeneration and is made by hand. Its numeric deadband is what the
  // deadband_string check further down starts from.
  ASSERT_TRUE(Exec("CREATE TABLE alarms (id bigint PRIMARY KEY, deadband double)"));
  // Parents go in before the rows that refer to them, such as scopes before role_scopes. The
  // version of 1 matters: 0 would read as a fresh database and skip the rules, while 1 lies before
  // the legacy rules at 2 s and 3 s, so both run.
  const std::vector<std::pair<std::string, sql::Params>> rows = {
      {"INSERT INTO apps (id, secret, version) VALUES (1, ?, 1)",
       {models::ScrambleSecret(std::string(32, 's'))}},
      {"INSERT INTO users (id, username, password_hash, email) VALUES (1, 'admin', 'h', 'a@x')",
       {}},
      {"INSERT INTO password_resets (user_id, token, expiration_time) VALUES (1, 't', 99)", {}},
      {"INSERT INTO roles (id, name) VALUES (1, 'admin')", {}},
      {"INSERT INTO groupz (id, name) VALUES (1, 'ops')", {}},
      {"INSERT INTO scopes (id, name) VALUES (1, 'things')", {}},
      {"INSERT INTO role_scopes (id, role_id, scope_id, enable_creation) VALUES (1, 1, 1, true)",
       {}},
      {"INSERT INTO agents (id, name, token, type, controller_id) VALUES "
       "(1, 'ag', 'tok', 'modbus.tcp', 'c1')",
       {}},
      {"INSERT INTO things (id, name, thing_types) VALUES (1, 'plc', 'modbus.tcp'), "
       "(2, 'ua', 'opc.ua'), (3, 'edge', 'ovrant.kelmoran')",
       {}},
      {"INSERT INTO properties (thing_id, name, type, value) VALUES (1, 'DI:1:2', 'int16', ''), "
       "(1, '_rate', 'int32', ''), (1, '_state', 'object', ''), (2, 'ns=2;s=Temp', 'double', ''), "
       "(1, '_configuration', 'object', ?), (2, '_configuration', 'object', ?), "
       "(3, '_configuration', 'object', ?)",
       {Stored({{"address", "10.0.0.5:502"}, {"rate", 100}}),
        Stored({{"url", "opc.tcp://h:4841"}, {"namespace", 2}, {"interval", 250}}),
        Stored({{"broker", "b"}, {"port", 1883}})}},
      {"INSERT INTO actions (thing_id, name) VALUES (1, 'set_rate')", {}},
      {"INSERT INTO scope_things (id, thing_id, role_id, enable_alarm_ack) VALUES (1, 1, 1, true)",
       {}},
      {"INSERT INTO workflows (id, name, main) VALUES (1, 'wf', 'main.js')", {}},
      {"INSERT INTO alarms (id, deadband) VALUES (1, 1.5)", {}},
  };
  for (const auto& [stmt, params] : rows) ASSERT_TRUE(Exec(stmt, params)) << stmt;

  // The server logs every failed statement but a missing row as an error: a migration that
  // succeeds has none.
  std::vector<std::string> failed;
  // The tracer holds a reference to `failed` and is taken off right after the run, which also
  // keeps the test's own queries out of the list. Missing rows are let through because the
  // migrator looks for rows that may not exist, as ReadStamp does.
  db_->SetTracer([&failed](const sql::Trace& t) {
    if (t.error && !t.error->Is(sql::kErrNotFound)) {
      failed.push_back(std::string(t.sql) + ": " + t.error->Text());
    }
  });
  auto s = Migrate();
  db_->SetTracer(nullptr);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(failed, std::vector<std::string>{});
  // The stamp is the time of the newest rule that was due, not of the run, so adding a newer rule
  // that is due changes this number.
  EXPECT_EQ(Stamp(), 1797390000);

  // Identity and tenancy.
  EXPECT_EQ(Rows("SELECT name, tenant_id FROM users").at(0).at(0).Text(), "admin");
  // The user was stored without a tenant and has to end up in tenant 1.
  EXPECT_EQ(Rows("SELECT tenant_id FROM users").at(0).at(0).Int(), 1);
  // The hash was a column of "users" and now has to be found in "passwords" under the user's id.
  EXPECT_EQ(Rows("SELECT password_hash FROM passwords WHERE user_id = 1").at(0).at(0).Text(), "h");
  std::vector<std::string> scopes;
  for (const auto& r : Rows("SELECT scope FROM role_scopes WHERE role_id = 1 ORDER BY scope")) {
    scopes.push_back(r.at(0).Text());
  }
  // "things" comes from the seeded row, whose scope_id 1 is now the scope's name. "web_apps" was
  // not seeded and is added on the way.
  EXPECT_EQ(scopes, (std::vector<std::string>{"things", "web_apps"}));
  // Both columns are renamed: thing_id is read as reference, and enable_alarm_ack as
  // enable_acknowledgement with its value kept.
  EXPECT_TRUE(Rows("SELECT enable_acknowledgement FROM scope_things WHERE reference = 1")
                  .at(0)
                  .at(0)
                  .Bool());
  // The first generation has no controllers table; this id was the controller_id of the agent.
  EXPECT_EQ(Rows("SELECT id FROM controllers").at(0).at(0).Text(), "c1");
  // The secret went in with 32 characters and has to come out with 48. It is stored scrambled, so
  // its length is taken after unscrambling.
  EXPECT_EQ(models::UnscrambleSecret(Rows("SELECT secret FROM apps").at(0).at(0).Text())->size(),
            48u);
  // The number 1.5 now sits in a text column as JSON and must parse back to the same value.
  EXPECT_EQ(Json(Rows("SELECT deadband_string FROM alarms").at(0).at(0).Text()), 1.5);

  // Things of three technologies in their 2021 forms.
  auto things = Rows("SELECT name, thing_types FROM things ORDER BY id");
  // Ordered by id, so at(0) is the seeded "plc", now with a prefix, and at(2) is "edge", whose
  // type has changed.
  EXPECT_EQ(things.at(0).at(0).Text(), "thing_plc");
  EXPECT_EQ(things.at(2).at(1).Text(), "ovrant.brannic");
  // The single address text is split at its colon: the port becomes the number 502, and the rate
  // no longer belongs to the configuration.
  EXPECT_EQ(ThingAttribute(1, "configuration"),
            (json{{"endpoint", {{"address", "10.0.0.5"}, {"port", 502}}}}));
  // The rate of 100 stored for this thing and the interval of 250 stored for thing 2 are both
  // expected as 1000.
  EXPECT_EQ(ThingAttribute(1, "sampling_interval"), 1000);
  // "DI:1:2" is taken apart into area, address and quantity. The types count in the comparison:
  // the address stays the string "1" while the quantity is the number 2.
  EXPECT_EQ(PropertyAttributes(1, "DI:1:2"),
            (json{{"area", "Discrete Input"}, {"address", "1"}, {"quantity", 2}}));
  EXPECT_EQ(PropertyAttributes(1, "last_poll"), json::object());
  // The seeded set_rate was the only action, so none may be left.
  EXPECT_TRUE(Rows("SELECT name FROM actions").empty());
  EXPECT_EQ(Rows("SELECT name FROM events WHERE thing_id = 1").at(0).at(0).Text(), "state");
  // The url is cut at the port only: the address keeps its scheme, and 4841 becomes a number.
  EXPECT_EQ(ThingAttribute(2, "configuration"),
            (json{{"endpoint", {{"address", "opc.tcp://h"}, {"port", 4841}}}}));
  EXPECT_EQ(ThingAttribute(2, "sampling_interval"), 1000);
  // In "ns=2;s=Temp" the 2 is the namespace, s gives the identifier type "String", and the rest is
  // the identifier.
  EXPECT_EQ(PropertyAttributes(2, "ns=2;s=Temp"),
            (json{{"namespace", 2}, {"identifier_type", "String"}, {"identifier", "Temp"}}));
  // Broker and port were top-level keys and now sit under "endpoint", as for the other two
  // technologies.
  EXPECT_EQ(ThingAttribute(3, "configuration"),
            (json{{"endpoint", {{"address", "b"}, {"port", 1883}}}}));

  // The same check as for a fresh database, so both ways must end in one schema.
  ExpectPresentShapes();

  // The present records work on the migrated tables.
  EXPECT_TRUE(Exec("INSERT INTO tenants (id, name) VALUES (2, 'other')"));
  // No id is given, so the migrated table has to supply one that the seeded rows 1 to 3 have not
  // used. The row names tenant 2, which is why that tenant goes in first.
  EXPECT_TRUE(Exec("INSERT INTO things (name, thing_types, tenant_id) VALUES ('plc', 'x', 2)"));
  // Neither this column nor the title of workflows exists in FirstGeneration, so finding them
  // shows that old tables gained columns.
  EXPECT_TRUE(HasColumn("web_apps", "last_release"));
  EXPECT_TRUE(HasColumn("workflows", "title"));
}

// Runs each test once per backend. The parameter becomes the end of the test's name, so it must be
// unique and made of characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, GenerationsTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::database::migration::testing
