/*
 * Tests the connector from its settings to its claim on the database, against real SQLite files
 * and, where a MariaDB server is given, against that too. The fixture's Open runs Initialize and
 * Migrate as a start of the process would, and One reads single values back to check the result.
 * The claim lives as long as its connector, so tests that open a database twice must drop the
 * first connector before the second can succeed. The last two tests cause the loss of a claim and
 * wait for its keeper to notice.
 */
#include "common/database/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/boot/logger/testing/log_capture.h"
#include "common/database/migration/initialization/initialization.h"
#include "common/database/migration/migrator.h"
#include "common/database/testing/scratch.h"
#include "platform/files/durable_file.h"
#include "platform/sql/testing/scratch.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veyra::database {
namespace {

using namespace std::chrono_literals;

using testing::SqliteSettings;

// The SQLite file is made the server's own before SQLite opens it (SQLite gives its companions
// the file's mode), what an older version left wider is brought to that, and a file of two names
// or a companion that is not a regular file is refused, naming it.
TEST(PrepareSqliteFile, MakesTheFileOwnAndRefusesOtherNames) {
  veyra::testing::TempDir tmp;
  // Permission bits of the name itself: lstat does not follow a symbolic link, and a name that is
  // missing reads as 0, which never equals the 0600 expected below.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  };
  sql::Options o;
  o.dialect = sql::Dialect::kSqlite;
  o.path = tmp.File("v.db");
  ASSERT_TRUE(PrepareSqliteFile(o));
  EXPECT_EQ(mode(o.path), 0600u);
  // Widened on purpose: the next call finds an existing file and log at 0644 and has to narrow
  // both to 0600, where the first call had only to create the file.
  ASSERT_EQ(::chmod(o.path.c_str(), 0644), 0);
  std::ofstream(o.path + "-wal") << "log";
  ASSERT_EQ(::chmod((o.path + "-wal").c_str(), 0644), 0);
  ASSERT_TRUE(PrepareSqliteFile(o));
  EXPECT_EQ(mode(o.path), 0600u);
  EXPECT_EQ(mode(o.path + "-wal"), 0600u);

  // The link dangles. Creating the companion through it would make the file "elsewhere", so the
  // check below that this file does not exist shows that the refusal came before anything was
  // written through the link.
  std::filesystem::create_symlink(tmp.File("elsewhere"), o.path + "-shm");
  auto refused = PrepareSqliteFile(o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(files::kErrNotRegular)) << refused.error().Text();
  EXPECT_FALSE(std::filesystem::exists(tmp.File("elsewhere")));
  // Removed so that the next refusals can only come from the hard link.
  std::filesystem::remove(o.path + "-shm");

  // The count of names belongs to the file and not to one of its paths, so both paths must be
  // refused with a count of 2, each message naming the path that was asked for.
  ASSERT_EQ(::link(o.path.c_str(), tmp.File("other.db").c_str()), 0);
  for (const std::string& name : {o.path, tmp.File("other.db")}) {
    o.path = name;
    refused = PrepareSqliteFile(o);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kErrMoreNames));
    EXPECT_THAT(refused.error().Text(),
                ::testing::StartsWith("database file " + name + " has 2 names (hard links): "));
  }
  o.path = tmp.File("missing/v.db");
  EXPECT_THAT(PrepareSqliteFile(o).error().Text(),
              ::testing::HasSubstr(o.path + ": its directory does not exist"));
}

TEST(Connector, SettingsAreCheckedInOrder) {
  struct Case {
    std::string dialect, name, host, user;
    int64_t port;
    std::string want;  // empty: accepted
  };
  // Rows with several faults fix the order: the postgres row lacks every other setting too, yet
  // the dialect is reported, and the first maria row lacks name, host, port and user, yet the name
  // is. The SQLite3 row shows that the dialect is compared with its case.
  for (const auto& c : std::vector<Case>{
           {"SQLite3", "", "", "", 0, "unsupported database dialect"},
           {"postgres", "", "", "", 0, "unsupported database dialect"},
           {"sqlite3", "", "", "", 0, "undefined path for file based database"},
           {"maria", "", "", "", 0, "undefined database name"},
           {"mysql", "db", "", "u", 3306, "undefined database host"},
           {"maria", "db", "h", "u", 0, "invalid database port"},
           {"sqlserver", "db", "h", "", 1433, "undefined database username"},
           {"maria", "db", "h", "u", 3306, ""},
       }) {
    boot::SQL s;
    s.Dialect = c.dialect;
    s.Name = c.name;
    s.Host = c.host;
    s.User = c.user;
    s.Port = c.port;
    auto v = Validate(s);
    // An accepted case has no error to read, so success is mapped to the empty text that the table
    // uses for it.
    EXPECT_EQ(v ? "" : v.error().Text(), c.want) << c.dialect;
  }
  // SQL statement logging needs the server's debug mode as well.
  boot::SQL s = SqliteSettings("/nonexistent/x.db");
  s.Debug = true;
  ASSERT_TRUE(Initialize(s, false, boot::NewLogger()));
  // Initialize changes the settings it is given, so the flag is read back from the caller's own
  // object.
  EXPECT_FALSE(s.Debug);
  // Nothing is opened before Migrate.
  auto c = Initialize(s, false, boot::NewLogger());
  EXPECT_TRUE((*c)->Simple([](sql::Tx&) { return Ok(); }).error().Is(kErrNoConnection));
}

// Gives each test its own scratch SQLite file and the configuration a first start needs. That
// configuration is global to the process, so it has to be set before Open and put back afterwards.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<sql::testing::ScratchDatabase>("sqlite");
    auto& in = boot::MutableConfig().Internal;
    in.SingleTenancy = true;
    in.InitialPw = "Another-Pass1";
  }
  void TearDown() override {
    // Put back here and not at the end of a test, since a failed ASSERT leaves the test body early
    // and the debug level would carry over into the next test.
    boot::SetLevel(boot::Level::kInfo);
    boot::MutableConfig().Internal = {};
  }
  // Takes the settings by value, so what Initialize changes in them stays in the copy and a test
  // can open the same settings again. An error of either step comes back as the result's error.
  Result<std::shared_ptr<Connector>> Open(boot::SQL settings) {
    auto c = Initialize(settings, true, boot::NewLogger());
    if (!c) return c;
    if (auto s = (*c)->Migrate(Context::Background()); !s) return Fail(s.error());
    return c;
  }
  // First column of the query's row as text. A failed query is recorded as a test failure and
  // gives an empty string, so the caller's comparison fails as well instead of the test crashing.
  std::string One(Connector& c, const std::string& query) {
    std::string out;
    auto s = c.Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.QueryOne(query);
      if (!r) return Fail(r.error());
      out = r->at(0).Text();
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().Text();
    return out;
  }

  boot::testing::LogCapture log_;
  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
};

TEST_F(ConnectorTest, FreshStartThenRestart) {
  auto c = Open(SqliteSettings(scratch_->options().path));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(One(**c, "SELECT version FROM apps"), "1797390000");
  // SQLite makes sqlite_sequence itself for AUTOINCREMENT columns, so it is left out; the
  // remaining 37 match the count that MariaCreatesItsDatabase expects on MariaDB.
  EXPECT_EQ(
      One(**c,
          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'"),
      "37");
  EXPECT_EQ(One(**c, "SELECT name FROM tenants"), "default-tenant");
  std::string secret = One(**c, "SELECT secret FROM apps");
  // Drops the connector and its claim. Without this the next Open would be refused with
  // kErrServedElsewhere.
  c->reset();

  // Raised only after the first start, so debug lines of the fresh migration are not meant to
  // enter the counts below.
  boot::SetLevel(boot::Level::kDebug);
  auto again = Open(SqliteSettings(scratch_->options().path));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(log_.Count("migration rule from before. skipping."), 49u);
  EXPECT_EQ(log_.Count("migration preparation successful"), 2u);
  // The same secret as before shows that a restart does not write the application's row anew.
  EXPECT_EQ(One(**again, "SELECT secret FROM apps"), secret);
  EXPECT_EQ(One(**again, "SELECT version FROM apps"), "1797390000");
  // Transactions of the modules work on the same pool.
  auto s = (*again)->Transaction([](sql::Tx& tx) -> Status {
    auto r = tx.Exec("UPDATE tenants SET title = ? WHERE name = ?", {"T", "default-tenant"});
    return r ? Ok() : Status(Fail(r.error()));
  });
  EXPECT_TRUE(s);
}

TEST_F(ConnectorTest, RefusedStarts) {
  {
    // The enclosing block ends this connector and its claim, so the refusal after it is about the
    // version and not about a second server.
    auto c = Open(SqliteSettings(scratch_->options().path));
    ASSERT_TRUE(c);
    auto s = (*c)->Simple([](sql::Tx& tx) -> Status {
      // Moves the stored version from 1797390000 to 3797393600, far beyond the one the migrations
      // end at.
      auto r = tx.Exec("UPDATE apps SET version = version + 3600 + ?", {int64_t{2000000000}});
      return r ? Ok() : Status(Fail(r.error()));
    });
    ASSERT_TRUE(s);
  }
  auto future = Open(SqliteSettings(scratch_->options().path));
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().Text(), "database from the future");

  // A stop during the opening is the context's error, not a failure of the database.
  boot::SQL maria;
  maria.Dialect = "maria";
  maria.Name = "veyra";
  maria.Host = "127.0.0.1";
  maria.Port = 1;
  maria.User = "u";
  auto c = Initialize(maria, false, boot::NewLogger());
  ASSERT_TRUE(c);
  // Canceled before Migrate is called, with a port where no database server is expected: the
  // result must be the cancellation and not a failed connection.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto s = (*c)->Migrate(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCanceled));
}

TEST_F(ConnectorTest, OneConnectorPerDatabase) {
  std::vector<std::pair<std::string, boot::SQL>> databases = {
      {"sqlite", SqliteSettings(scratch_->options().path)}};
  sql::Options server;
  if (sql::testing::MariaServer(&server)) {
    // The pid in the name keeps test runs on the same server apart. The database does not exist
    // yet, hence Create below.
    server.database = "veyra_claimed_" + std::to_string(::getpid());
    boot::SQL maria = testing::SettingsOf(server);
    maria.Create = true;
    databases.emplace_back("maria", maria);
  }
  for (const auto& [name, settings] : databases) {
    SCOPED_TRACE(name);
    auto first = Open(settings);
    ASSERT_TRUE(first) << first.error().Text();
    // The second is refused before it touches the schema, naming the holder.
    auto second = Open(settings);
    ASSERT_FALSE(second);
    // Both claims come from this one process. Open-file-description locks conflict between two
    // opens of a file even then, where ordinary per-process record locks would let the second
    // through.
    EXPECT_TRUE(second.error().Is(kErrServedElsewhere));
    EXPECT_THAT(second.error().Text(),
                ::testing::HasSubstr(name == "sqlite" ? "pid " + std::to_string(::getpid())
                                                      : std::string("connection ")));
    // The claim goes with its holder.
    first->reset();
    auto third = Open(settings);
    ASSERT_TRUE(third) << third.error().Text();
    if (name == "maria") {
      (void)(*third)->Simple([&](sql::Tx& tx) -> Status {  // clean-up of a scratch database
        (void)tx.Exec("DROP DATABASE " + settings.Name);   // gone already is fine
        return Ok();
      });
    }
  }
}

TEST_F(ConnectorTest, InvalidInitialUserLeavesNothingBehind) {
  boot::MutableConfig().Internal.InitialUser = "1x";
  auto c = Open(SqliteSettings(scratch_->options().path));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "default username in configuration is invalid");
  boot::MutableConfig().Internal.InitialUser = "";
  // Opened below the connector, because a start through Open would migrate the file and create the
  // very tables whose absence is checked.
  sql::Options o;
  o.path = scratch_->options().path;
  auto db = sql::Database::Open(o);
  ASSERT_TRUE(db);
  auto s = (*db)->Simple([](sql::Tx& tx) -> Status {
    auto r = tx.Query("SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!r) return Fail(r.error());
    // Holds whether the name is refused before the schema is made or the schema is undone
    // afterwards.
    EXPECT_TRUE(r->empty());
    return Ok();
  });
  EXPECT_TRUE(s);
}

TEST_F(ConnectorTest, MariaCreatesItsDatabase) {
  sql::Options server;
  if (!sql::testing::MariaServer(&server)) GTEST_SKIP() << "no MariaDB server given";
  boot::SQL maria;
  maria.Dialect = "maria";
  maria.Name = "veyra_created_" + std::to_string(::getpid());
  maria.Host = server.host;
  maria.Port = server.port;
  maria.User = server.user;
  maria.Password = server.password;
  maria.Create = true;
  auto c = Open(maria);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(One(**c, "SELECT version FROM apps"), "1797390000");
  EXPECT_EQ(One(**c,
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                "DATABASE()"),
            "37");
  EXPECT_EQ(One(**c, "SELECT name FROM users"), "admin");
  // MariaDB's own default is REPEATABLE-READ, so this checks the level that the connector's
  // sessions really run at.
  EXPECT_EQ(One(**c, "SELECT @@tx_isolation"), "READ-COMMITTED");
  (void)(*c)->Simple([&](sql::Tx& tx) -> Status {  // cleanup only
    (void)tx.Exec("DROP DATABASE " + maria.Name);  // cleanup only
    return Ok();
  });
}

// On MariaDB the claim's keeper asks the database itself: one that is dropped, or loses a table or
// the application's row, while the server runs is no longer served, for the process's life, with
// one line naming the cause.
TEST_F(ConnectorTest, MariaDatabaseThatLostItsTablesIsNotServed) {
  sql::Options server;
  if (!sql::testing::MariaServer(&server)) GTEST_SKIP() << "no MariaDB server given";
  // The administrator's connection selects no database, so it keeps working when the watched one
  // is dropped; its statements name the database in full.
  server.database.clear();
  auto admin = sql::Database::Open(server);
  ASSERT_TRUE(admin) << admin.error().Text();
  struct Case {
    std::string statement;  // "{db}" stands for the database
    std::string cause;
    std::string or_cause;  // a drop of a database is seen half-way too
  };
  const std::vector<Case> cases = {
      {"DROP DATABASE {db}", "no longer exists", "lost tables ("},
      {"DROP TABLE {db}.properties", "lost tables (properties)", "lost tables (properties)"},
      {"DELETE FROM {db}.apps", "lost its data", "lost its data"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].statement);
    sql::Options options = server;
    // The index gives each case a database of its own, so damage done by one case cannot be seen
    // by the next.
    options.database = "veyra_watched_" + std::to_string(::getpid()) + "_" + std::to_string(i);
    boot::SQL settings = testing::SettingsOf(options);
    settings.Create = true;
    auto c = Open(settings);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE((*c)->Claimed());
    std::string statement = cases[i].statement;
    // 4 is the length of "{db}", which occurs once in each statement: "DELETE FROM {db}.apps"
    // becomes "DELETE FROM veyra_watched_<pid>_2.apps".
    statement.replace(statement.find("{db}"), 4, options.database);
    ASSERT_TRUE((*admin)->Simple([&](sql::Tx& tx) -> Status {
      // With the checks on, the server may refuse to drop a table or delete a row that others
      // refer to. The setting belongs to the session, so it has to run on the same connection as
      // the statement.
      VEYRA_TRY(tx.Run("SET SESSION foreign_key_checks = 0"));
      return tx.Run(statement);
    }));
    // The keeper asks about once a second, so the limit leaves room for a slow server.
    ASSERT_TRUE(veyra::testing::WaitUntil([&] { return !(*c)->Claimed(); }, 15s));
    EXPECT_TRUE((*c)->Simple([](sql::Tx&) { return Ok(); }).error().Is(kErrClaimLost));
    // Waited for separately, since the claim can read as lost before the line is logged. The
    // capture spans all cases: with i = 1 the second line is awaited, and the exact count below
    // shows that a loss is logged once and not at every look.
    ASSERT_TRUE(veyra::testing::WaitUntil([&] { return log_.Count("database not served") > i; }));
    EXPECT_FALSE((*c)->Claimed());
    EXPECT_EQ(log_.Count("database not served"), i + 1);
    EXPECT_THAT(log_.Lines().back(), ::testing::AnyOf(::testing::HasSubstr(cases[i].cause),
                                                      ::testing::HasSubstr(cases[i].or_cause)));
    c->reset();
    (void)(*admin)->Simple([&](sql::Tx& tx) -> Status {  // clean-up of a scratch database
      (void)tx.Exec("DROP DATABASE IF EXISTS " + options.database);  // gone already is fine
      return Ok();
    });
  }
}

// After a network cut the database server keeps the claim's session and its lock while the
// keeper has seen its connection end: the keeper knows the session for its own, ends it and takes
// the claim again, instead of taking it for another server's.
TEST_F(ConnectorTest, MariaClaimEndsItsOwnEarlierSession) {
  sql::Options server;
  if (!sql::testing::MariaServer(&server)) GTEST_SKIP() << "no MariaDB server given";
  const std::string name = "veyra_own_" + std::to_string(::getpid());
  int lost = 0;
  // Claimed directly, without a connector, so there is no schema and Watch is not called; the
  // database name is only part of the lock's name here.
  auto claim = ServingLock::Claim(server, name, boot::NewLogger(), [&](const Error&) { ++lost; });
  ASSERT_TRUE(claim) << claim.error().Text();
  server.database.clear();
  auto admin = sql::Database::Open(server);
  ASSERT_TRUE(admin) << admin.error().Text();
  // Connection id of the session that holds the lock, as the server sees it, or 0 when nobody
  // does, for which IS_USED_LOCK gives NULL. The lock name must be spelled as the claim spells it.
  auto holder = [&] {
    int64_t id = 0;
    EXPECT_TRUE((*admin)->Simple([&](sql::Tx& tx) -> Status {
      VEYRA_TRY_ASSIGN(row, tx.QueryOne("SELECT IS_USED_LOCK(?)", {"veyra:" + name}));
      id = row.at(0).IsNull() ? 0 : row.at(0).Int();
      return Ok();
    }));
    return id;
  };
  const int64_t first = holder();
  ASSERT_NE(first, 0);
  (*claim)->LeaveSessionForTesting();
  ASSERT_TRUE(
      veyra::testing::WaitUntil([&] { return log_.Count("database claim taken again") == 1; }, 15s))
      << log_.Text();
  EXPECT_TRUE((*claim)->Held());
  EXPECT_EQ(log_.Count("database claim's earlier session still held the lock: ending it"), 1u);
  const int64_t second = holder();
  EXPECT_NE(second, 0);
  // A different id proves that a new session holds the lock; the same id would mean that the
  // earlier one was never ended.
  EXPECT_NE(second, first);
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace veyra::database
