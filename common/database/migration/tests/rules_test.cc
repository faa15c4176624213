/*
 * Runs the registered rules against filled tables and checks what becomes of the data. Some tests
 * run the whole Migrator from a stored stamp, so the stamp decides which rules take part; others
 * call a rule by title and can therefore repeat it at will. The fixtures prepare the starting
 * rows, and small readers turn query results into values that are easy to compare. Several
 * expectations depend on the back-end, because SQLite rolls schema changes back while MariaDB
 * keeps finished rules. Tests about reused ids build old SQLite table shapes by hand.
 */
#include "common/database/migration/rules.h"

#include <gtest/gtest.h>

#include "common/boot/logger/testing/log_capture.h"
#include "common/database/migration/migrator.h"
#include "common/database/migration/tests/rule_fixture.h"
#include "common/database/models/encoding.h"
#include "common/database/models/models.h"
#include "platform/sql/alter.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::database::migration {
namespace {

using testing::Num;
using testing::StoredString;

class RulesOf2022Test : public testing::RuleTest {
 protected:
  // Reads one stored value in its encoded form. A missing row also gives an empty string, but no
  // case below expects an empty value, so a lost row still shows up as a mismatch.
  std::string Attribute(uint64_t thing, const std::string& prop, const std::string& name) {
    std::string out;
    (void)db_->Simple([&](sql::Tx& tx) -> Status {  // empty when it fails
      auto r = tx.QueryOne(
          "SELECT value FROM property_attributes WHERE thing_id = ? AND property_name = ? AND "
          "name = ?",
          {thing, prop, name});
      if (r) out = r->at(0).Text();
      return Ok();
    });
    return out;
  }
};

TEST_P(RulesOf2022Test, ReleasesCopiedAndModbusAddressesBecomeText) {
  ASSERT_TRUE(db_->Transaction(Context::Background(), [](sql::Tx& tx) {
    return sql::AutoMigrate(tx, models::AllTables(), {});
  }));
  // One second before 27.01.22 13:00 UTC, so rules stamped from that moment on run and earlier
  // ones are passed over.
  ASSERT_TRUE(Exec("INSERT INTO apps (id, version) VALUES (1, 1643288399)"));
  ASSERT_TRUE(Exec("INSERT INTO tenants (id, name) VALUES (1, 't')"));
  // The two rows cover both directions: app 1 has no latest_release and must keep last_release 2,
  // while app 2 must receive 5 from latest_release.
  ASSERT_TRUE(
      Exec("INSERT INTO web_apps (id, uuid, name, model, tenant_id, latest_release, last_release) "
           "VALUES (1, 'u1', 'a', 'm', 1, 0, 2), (2, 'u2', 'b', 'm', 1, 5, 0)"));
  // Thing 1 has modbus.tcp as one of two types separated by a semicolon, while thing 2 has no
  // Modbus type and must stay untouched.
  ASSERT_TRUE(
      Exec("INSERT INTO things (id, name, thing_types, tenant_id) VALUES "
           "(1, 'plc', 'modbus.tcp;pump', 1), (2, 'ua', 'opc.ua', 1)"));
  struct Attr {
    uint64_t thing;
    std::string prop, name, value, want;
  };
  // Numbers lose their fraction towards zero: 7.9 becomes "7" and -3.5 becomes "-3". A value that
  // is not a stored number, such as the text "12" or an empty value, becomes "0". The last two
  // rows must not change: one is an attribute other than address, the other an address of a thing
  // without Modbus.
  std::vector<Attr> attrs = {
      {1, "p1", "address", Num(40001), StoredString("40001")},
      {1, "p2", "address", Num(7.9), StoredString("7")},
      {1, "p3", "address", Num(-3.5), StoredString("-3")},
      {1, "p4", "address", StoredString("12"), StoredString("0")},
      {1, "p5", "address", "", StoredString("0")},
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

  // The same two steps as the fixture's Migrate(), here inside a plain Transaction.
  Migrator m(boot::NewLogger(), reg_);
  auto s = db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
    VEYRA_TRY(m.Prepare(tx));
    return m.Migrate(tx);
  });
  ASSERT_TRUE(s) << s.error().Text();
  for (const auto& a : attrs) {
    EXPECT_EQ(Attribute(a.thing, a.prop, a.name), a.want) << a.thing << " " << a.prop;
  }
  // The checks inside use EXPECT, because ASSERT returns without a value and cannot be used in a
  // lambda that returns a Status. Failed queries come back as the Status and are reported at the
  // end.
  auto releases = db_->Simple([](sql::Tx& tx) -> Status {
    auto rows = tx.Query("SELECT last_release FROM web_apps ORDER BY id");
    if (!rows) return Fail(rows.error());
    EXPECT_EQ(rows->at(0).at(0).Uint(), 2u);
    EXPECT_EQ(rows->at(1).at(0).Uint(), 5u);
    auto stamp = tx.QueryOne("SELECT version FROM apps");
    if (!stamp) return Fail(stamp.error());
    // The stamp of the last rule in the registry, so the run has gone through to the end.
    EXPECT_EQ(stamp->at(0).Int(), 1797390000);
    return Ok();
  });
  EXPECT_TRUE(releases) << releases.error().Text();
}

// A database of January 2022 in its present form, its agents naming controllers that no table
// holds yet, with issued tokens.
class ControllersAndTokensTest : public testing::RuleTest {
 protected:
  void SetUp() override {
    RuleTest::SetUp();
    // Made without foreign keys; otherwise the agents below could not name a controller that has
    // no row.
    CreateCurrent();
    // The secret is 32 characters long, so a replacement can be told by its length. The stamp is
    // 14.01.22 07:20:59 UTC.
    ASSERT_TRUE(Exec("INSERT INTO apps (id, secret, version, single_tenancy) VALUES (1, ?, ?, ?)",
                     {models::ScrambleSecret(std::string(32, 'k')), int64_t{1642144859}, true}));
    ASSERT_TRUE(Exec("INSERT INTO tenants (id, name) VALUES (1, 'default-tenant')"));
    // Two agents share controller c1 and the third has an empty name, which covers both duplicates
    // and the case of no controller.
    ASSERT_TRUE(
        Exec("INSERT INTO agents (id, name, token, type, tenant_id, controller_id) VALUES "
             "(1, 'a1', 't1', 'opc.ua', 1, 'c1'), (2, 'a2', 't2', 'opc.ua', 1, 'c1'), "
             "(3, 'a3', 't3', 'opc.ua', 1, '')"));
    // One token of either kind, so that an empty table afterwards proves the purge.
    ASSERT_TRUE(
        Exec("INSERT INTO app_tokens (id, user_id, token, created_at) VALUES ('app', 1, 'x', 1)"));
    ASSERT_TRUE(
        Exec("INSERT INTO refresh_tokens (id, user_id, token, expires_at) VALUES (1, 1, 'y', 1)"));
  }
  // Returns the secret as stored, still scrambled, which is enough to see whether it changed.
  std::string Secret() { return Rows("SELECT secret FROM apps WHERE id = 1").at(0).at(0).Text(); }
};

TEST_P(ControllersAndTokensTest, ControllersComeFromAgentsAndTokensDie) {
  auto s = Migrate();
  ASSERT_TRUE(s) << s.error().Text();
  auto controllers = Rows("SELECT id, tenant_id FROM controllers");
  // Two agents name c1, yet it must be created once, with the tenant taken from its agents.
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].at(0).Text(), "c1");
  EXPECT_EQ(controllers[0].at(1).Int(), 1);
  auto agents = Rows("SELECT controller_id FROM agents ORDER BY id");
  EXPECT_EQ(agents.at(0).at(0).Text(), "c1");
  EXPECT_EQ(agents.at(1).at(0).Text(), "c1");
  // An empty name has to become NULL, since the new relation would find no controller with an
  // empty id.
  EXPECT_TRUE(agents.at(2).at(0).IsNull());
  EXPECT_TRUE(Rows("SELECT id FROM app_tokens").empty());
  EXPECT_TRUE(Rows("SELECT id FROM refresh_tokens").empty());
  auto secret = models::UnscrambleSecret(Secret());
  ASSERT_TRUE(secret);
  // The old secret had 32 characters, so 48 shows that a new one was written. The next check rules
  // out the old character simply repeated to the new length.
  EXPECT_EQ(secret->size(), 48u);
  EXPECT_NE(*secret, std::string(48, 'k'));
  EXPECT_EQ(Stamp(), 1797390000);
  if (dialect() == sql::Dialect::kSqlite) {
    // The relation was written into the stored table definition; the file stays sound.
    EXPECT_EQ(Rows("PRAGMA integrity_check").at(0).at(0).Text(), "ok");
  }
  // The agents' controller relation holds: a controller that goes leaves its agents without one.
  ASSERT_TRUE(Exec("DELETE FROM controllers WHERE id = 'c1'"));
  for (const auto& r : Rows("SELECT controller_id FROM agents")) EXPECT_TRUE(r.at(0).IsNull());
}

TEST_P(ControllersAndTokensTest, AFailedRuleIsFinishedByTheNextRun) {
  // A controller that a run stopped on MariaDB made already is kept; a rule after the tokens'
  // purge fails on a row until the row is mended.
  ASSERT_TRUE(Exec("INSERT INTO controllers (id, tenant_id) VALUES ('c1', 1)"));
  bool mended = false;
  // Stamped between the token purge and the later rules, so a failure here has finished rules
  // before it.
  ASSERT_TRUE(
      BuildRule("a rule that meets a row it cannot take", std::string("20.01.22 00:00"), reg_)
          .WithTransaction([&](sql::Tx&) -> Status {
            if (mended) return Ok();
            return Fail("row 7 cannot be taken");
          }));
  // Kept in stored form, for comparison after the rollback.
  std::string before = Secret();
  {
    // Lives in its own block, so the capture ends before the second run opens another one.
    boot::testing::LogCapture log;
    auto s = Migrate();
    ASSERT_FALSE(s);
    std::string what;
    // Keeps the last matching line, which must hold both the cause and the advice.
    for (const auto& l : log.Lines()) {
      if (l.find("migration failed") != std::string::npos) what = l;
    }
    EXPECT_NE(what.find("row 7 cannot be taken"), std::string::npos) << what;
    EXPECT_NE(what.find("what to do"), std::string::npos) << what;
  }
  if (dialect() == sql::Dialect::kSqlite) {
    // SQLite keeps even the schema changes inside the transaction.
    EXPECT_EQ(Stamp(), 1642144859);
    EXPECT_EQ(Rows("SELECT id FROM app_tokens").size(), 1u);
    EXPECT_EQ(Secret(), before);
    // The empty name is back, so the rule that turns it into NULL was undone as well.
    EXPECT_EQ(Rows("SELECT controller_id FROM agents WHERE id = 3").at(0).at(0).Text(), "");
  } else {
    // MariaDB keeps the rules before the failed one, each with its stamp.
    EXPECT_EQ(Stamp(), 1642516200);
    EXPECT_TRUE(Rows("SELECT id FROM app_tokens").empty());
  }
  mended = true;
  boot::testing::LogCapture log;
  auto s = Migrate();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Stamp(), 1797390000);
  // c1 was there before the first run, and making controllers from agents again must not add a
  // second one or fail on the key.
  EXPECT_EQ(Rows("SELECT id FROM controllers").size(), 1u);
  bool again = false;
  for (const auto& l : log.Lines()) {
    again = again || (l.find("successfully executed migration rule") != std::string::npos &&
                      l.find("Core-1923") != std::string::npos);
  }
  // The rule logged with "Core-1923" runs again on SQLite, where the first run was undone. On
  // MariaDB its stamp was kept, so it is skipped.
  EXPECT_EQ(again, dialect() == sql::Dialect::kSqlite);
}

class TemplateOwnersTest : public testing::RuleTest {
 protected:
  // Owners in template order, so position 0 is template 1. A NULL owner reads as 0 and looks the
  // same as a stored 0.
  std::vector<uint64_t> Owners() {
    std::vector<uint64_t> out;
    for (const auto& row : Rows("SELECT tenant_id FROM reaction_templates ORDER BY id")) {
      out.push_back(row.at(0).OptUint().value_or(0));
    }
    return out;
  }
};

// Tables of the shapes that SQLite databases made before hold: keys that are plain row ids, one
// of them as a table constraint, a table that others refer to with ON DELETE CASCADE, and a key
// that is no row id.
class IdsNeverReusedTest : public testing::RuleTest {
 protected:
  void SetUp() override {
    RuleTest::SetUp();
    // The statements below are written for SQLite. Other back-ends start with an empty database,
    // which suffices for the test that makes its own tables.
    if (HasFatalFailure() || dialect() != sql::Dialect::kSqlite) return;
    for (const char* stmt : {
             "CREATE TABLE \"owners\" (\"id\" integer PRIMARY KEY,\"name\" text NOT NULL UNIQUE)",
             "CREATE TABLE \"gadgets\" (\"id\" integer PRIMARY KEY,\"name\" text,\"owner_id\" "
             "integer,CONSTRAINT \"fk_owners_gadgets\" FOREIGN KEY (\"owner_id\") REFERENCES "
             "\"owners\"(\"id\") ON DELETE CASCADE)",
             "CREATE INDEX \"idx_gadgets_name\" ON \"gadgets\"(\"name\")",
             "CREATE TABLE parts (gadget_id integer, name text, PRIMARY KEY (gadget_id, name), "
             "CONSTRAINT fk_gadgets_parts FOREIGN KEY (gadget_id) REFERENCES gadgets(id) ON "
             "DELETE CASCADE)",
             "CREATE TABLE notes (id INTEGER NOT NULL, body text, CONSTRAINT pk_notes PRIMARY "
             "KEY (id))",
             "CREATE TABLE labels (id bigint PRIMARY KEY, body text)",
             "INSERT INTO owners (id, name) VALUES (1, 'a'), (2, 'b')",
             "INSERT INTO gadgets (id, name, owner_id) VALUES (1, 'g1', 1), (2, 'g2', 2), "
             "(3, 'g3', 2)",
             "INSERT INTO parts (gadget_id, name) VALUES (3, 'p1'), (3, 'p2'), (1, 'p3')",
             "INSERT INTO notes (id, body) VALUES (5, 'n5'), (9, 'n9')",
             "INSERT INTO labels (id, body) VALUES (4, 'l4')",
         }) {
      ASSERT_TRUE(Exec(stmt)) << stmt;
    }
  }
  // Runs an insert and returns the id it was given. The id is read in the same call as the insert,
  // because the database keeps the last id per connection. A failure is reported and gives 0.
  int64_t Insert(const std::string& stmt) {
    int64_t id = 0;
    auto s = db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.Exec(stmt);
      if (!r) return Fail(r.error());
      auto last = tx.LastInsertId();
      if (!last) return Fail(last.error());
      id = static_cast<int64_t>(*last);
      return Ok();
    });
    EXPECT_TRUE(s) << stmt << ": " << s.error().Text();
    return id;
  }
  // Flattens a result into one string, with "|" between columns and ";" between rows, as in
  // "1|g1|1;2|g2|2". No rows give an empty string; a failed query does too, but Rows has then
  // reported it.
  std::string Joined(const std::string& query) {
    std::string out;
    for (const auto& row : Rows(query)) {
      if (!out.empty()) out += ";";
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row.at(i).Text();
    }
    return out;
  }
};

// A status that must be Ok, with its text when it is not.
#define ASSERT_OK(expr)                                      \
  do {                                                       \
    auto st_ = (expr);                                       \
    ASSERT_TRUE(st_) << #expr << ": " << st_.error().Text(); \
  } while (0)

TEST_P(TemplateOwnersTest, TemplatesGoToTheirFirstUsersTenantElseTheManagingOrOnlyOne) {
  CreateCurrent();
  ASSERT_OK(
      Exec("INSERT INTO tenants (id, name, management) VALUES (1, 'root', ?), (2, 'a', ?), "
           "(3, 'b', ?)",
           {true, false, false}));
  // The way to an owner goes from the template over a reaction, its alarm and the alarm's author
  // to that user's tenant: ua leads to tenant 2 and ub to tenant 3.
  ASSERT_OK(
      Exec("INSERT INTO users (id, name, email, tenant_id, created_at) VALUES "
           "(10, 'ua', 'a@x.co', 2, 0), (11, 'ub', 'b@x.co', 3, 0)"));
  ASSERT_OK(Exec("INSERT INTO things (id, name, thing_types, tenant_id) VALUES (1, 't', 'x', 2)"));
  ASSERT_OK(Exec(
      "INSERT INTO alarms (id, thing_id, property_name, level, severity, title, author_id) VALUES "
      "(1, 1, 'p', 'high', 's', 't', 11), (2, 1, 'p', 'low', 's', 't', 10), "
      "(3, 1, 'p', 'mid', 's', 't', NULL)"));
  // Template 1: first used by ub (tenant 3), later by ua; 2: unused; 3: only by an alarm whose
  // author is gone; 4: owned already.
  ASSERT_OK(
      Exec("INSERT INTO reaction_templates (id, title, type, config_string, tenant_id) VALUES "
           "(1, 't1', 'hook', '', NULL), (2, 't2', 'hook', '', NULL), (3, 't3', 'hook', '', 0), "
           "(4, 't4', 'hook', '', 2)"));
  // Template 1 is used by reaction 1 (alarm 1, author ub) and then by reaction 2 (alarm 2, author
  // ua), so the first use decides for tenant 3.
  ASSERT_OK(
      Exec("INSERT INTO reactions (id, title, type, config_string, alarm_id, template_id) VALUES "
           "(1, 'r', 'hook', '', 1, 1), (2, 'r', 'hook', '', 2, 1), (3, 'r', 'hook', '', 3, 3)"));
  ASSERT_OK(RunRule("TEMPLATES"));
  // Template 1 gets tenant 3. Templates 2 and 3 lead to no user and fall to the managing tenant 1,
  // even though 3 held a 0 and not NULL. Template 4 keeps tenant 2.
  EXPECT_EQ(Owners(), (std::vector<uint64_t>{3, 1, 1, 2}));

  // Without a managing tenant, the only tenant; with several and none managing, no owner.
  ASSERT_OK(Exec("UPDATE reaction_templates SET tenant_id = NULL WHERE id = 2"));
  ASSERT_OK(Exec("UPDATE tenants SET management = ?", {false}));
  // RunRule looks at titles and not at the stored stamp, so the same rule can be applied again to
  // the changed rows.
  ASSERT_OK(RunRule("TEMPLATES"));
  EXPECT_EQ(Owners(), (std::vector<uint64_t>{3, 0, 1, 2}));
  // Leaves tenant 2 alone. This works although users and templates still name the others, as the
  // tables were made without foreign keys.
  ASSERT_OK(Exec("DELETE FROM tenants WHERE id <> 2"));
  ASSERT_OK(RunRule("TEMPLATES"));
  // Only the ownerless template 2 changes. Templates 1 and 3 keep their tenants even though those
  // rows are gone, since an owner once set is not looked at again.
  EXPECT_EQ(Owners(), (std::vector<uint64_t>{3, 2, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Backends, TemplateOwnersTest,
                         ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

TEST_P(IdsNeverReusedTest, OldTablesKeepEveryRowIndexAndForeignKey) {
  if (dialect() != sql::Dialect::kSqlite) GTEST_SKIP() << "only SQLite tables change";
  ASSERT_TRUE(RunRule("ids are never given twice"));

  // Nothing was copied or deleted: the cascade to the parts did not fire.
  EXPECT_EQ(Joined("SELECT id, name, owner_id FROM gadgets ORDER BY id"), "1|g1|1;2|g2|2;3|g3|2");
  EXPECT_EQ(Joined("SELECT gadget_id, name FROM parts ORDER BY name"), "3|p1;3|p2;1|p3");
  // Indexes that SQLite makes by itself for a key have no SQL text, so the condition leaves just
  // those created by a statement.
  EXPECT_EQ(Joined("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                   "'gadgets' AND sql IS NOT NULL"),
            "idx_gadgets_name");
  // SQLite keeps the highest id given so far for tables with AUTOINCREMENT. The entries must start
  // at the present maximum, such as 9 for notes; parts and labels have none because their keys are
  // no row ids.
  EXPECT_EQ(Joined("SELECT name, seq FROM sqlite_sequence ORDER BY name"),
            "gadgets|3;notes|9;owners|2");
  EXPECT_EQ(Joined("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Joined("PRAGMA foreign_key_check"), "");
  // A key that is no row id stays as it was.
  EXPECT_EQ(Joined("SELECT sql FROM sqlite_master WHERE name = 'labels'"),
            "CREATE TABLE labels (id bigint PRIMARY KEY, body text)");

  // The foreign keys still act, and the highest ids, once deleted, are not given again.
  ASSERT_TRUE(Exec("DELETE FROM owners WHERE id = 2"));
  // Deleting owner 2 removes gadgets 2 and 3, and with gadget 3 its parts p1 and p2.
  EXPECT_EQ(Joined("SELECT id FROM gadgets"), "1");
  EXPECT_EQ(Joined("SELECT name FROM parts"), "p3");
  // Owner 1 is the highest left, so a plain row id would give 2 again. The gadget below would
  // likewise get 2 instead of 4.
  EXPECT_EQ(Insert("INSERT INTO owners (name) VALUES ('c')"), 3);
  EXPECT_EQ(Insert("INSERT INTO gadgets (name, owner_id) VALUES ('g4', 1)"), 4);
  ASSERT_TRUE(Exec("DELETE FROM notes WHERE id = 9"));
  // Note 5 is the highest left, so without the sequence this would be 6.
  EXPECT_EQ(Insert("INSERT INTO notes (body) VALUES ('n')"), 10);

  // A later rebuild of the table keeps the mark and the sequence.
  ASSERT_TRUE(Exec("DELETE FROM notes WHERE id = 10"));
  // Asks for no change of shape: the key stays id and nothing is dropped, so the rebuild itself is
  // what gets tested.
  ASSERT_TRUE(db_->Transaction(Context::Background(), [](sql::Tx& tx) {
    return sql::RebuildSqliteTable(
        tx, "notes", {.drop_columns = {}, .primary_key = {"id"}, .drop_foreign_keys = {}});
  }));
  // Id 10 was deleted just before the rebuild, so 11 shows that the sequence moved along with the
  // table.
  EXPECT_EQ(Insert("INSERT INTO notes (body) VALUES ('n')"), 11);

  // The rule is done once: a second run changes nothing.
  std::string before = Joined("SELECT sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(RunRule("ids are never given twice"));
  // Compares the SQL text of the whole schema, so a second mark in a definition would be noticed.
  EXPECT_EQ(Joined("SELECT sql FROM sqlite_master ORDER BY name"), before);
}

TEST_P(IdsNeverReusedTest, NewTablesNeverGiveAnIdTwice) {
  // With foreign keys, unlike the other tests here, and on either kind of back-end, since this
  // checks how present tables are created and not how old ones are changed.
  CreateCurrent(true);
  int64_t first = Insert("INSERT INTO tenants (name) VALUES ('a')");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Exec("DELETE FROM tenants WHERE id = ?", {first}));
  // The table is empty again after the delete, which is when a plain SQLite row id would start
  // over with the same number.
  EXPECT_GT(Insert("INSERT INTO tenants (name) VALUES ('a')"), first);
}

// Runs the tests once per back-end, named after it. The test of old tables skips itself where the
// dialect is not SQLite.
INSTANTIATE_TEST_SUITE_P(Backends, IdsNeverReusedTest,
                         ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Backends, ControllersAndTokensTest,
                         ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Backends, RulesOf2022Test, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::database::migration
