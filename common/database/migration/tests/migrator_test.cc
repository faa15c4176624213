/*
 * Tests how migration rules are registered and how the Migrator decides which of them to run. The
 * plain tests check stamp parsing, refusals by BuildRule and the full set of registered rules
 * without a database. The fixture works with a tiny schema, a fixed clock and rules that write
 * their own title into the table ran, so a test can see what was executed. A database test usually
 * sets a stamp, calls Run, and compares the log, the stored stamp and the reported state.
 */
#include "common/database/migration/migrator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/database/migration/rules.h"
#include "common/utils/clock.h"
#include "platform/sql/testing/fixture.h"

namespace veyra::database::migration {
namespace {

using namespace std::chrono_literals;

TEST(Rules, StampsAndRefusals) {
  auto t = ParseStamp("27.01.22 13:00");
  ASSERT_TRUE(t);
  // Stamps are read as UTC: 1643288400 is 13:00 UTC on 27 January 2022.
  EXPECT_EQ(t->time_since_epoch().count(), 1643288400);
  EXPECT_EQ(FormatStamp(*t), "27.01.22 13:00");
  // The format stops at minutes, so the three seconds are lost.
  EXPECT_EQ(FormatStamp(TimePoint(3s)), "01.01.70 00:00");
  EXPECT_EQ(FormatStamp(std::nullopt), "Initialization");
  EXPECT_FALSE(ParseStamp("27.1.22 13:00"));
  // A day the month does not have is refused and not carried over into March.
  EXPECT_FALSE(ParseStamp("31.02.22 13:00"));

  Registry reg;
  auto ok = [](sql::Tx&) { return Ok(); };
  // Registered for good, as the "same second" case below needs its slot to be taken.
  ASSERT_TRUE(BuildRule("first", std::string("01.02.21 10:00"), reg).WithTransaction(ok));
  struct Case {
    const char* name;
    Status got;
    std::string want;
  };
  // The rules are built while this list is filled, so the entries already hold their final status.
  // In "same second", 1612173600 is 01.02.21 10:00 UTC, the slot of "first" given as a number.
  // "too early" lies one minute before 2021.
  std::vector<Case> cases = {
      {"same second", BuildRule("second", int64_t{1612173600}, reg).WithTransaction(ok),
       "timeslot already chosen by rule: first"},
      {"too early", BuildRule("old", std::string("31.12.20 23:59"), reg).WithTransaction(ok),
       "timestamp seems to be too early"},
      {"no work", BuildRule("empty", std::string("01.03.21 10:00"), reg).WithStatements({}),
       "there has to be either an SQL or TX on the rule"},
      {"bad stamp", BuildRule("bad", std::string("2021-03-01"), reg).WithTransaction(ok),
       "parsing time \"2021-03-01\" as \"02.01.06 15:04\": cannot parse"},
      {"no time", BuildRule("none", RuleTime{}, reg).WithTransaction(ok), kErrNoTime.Text()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
  // Legacy rules may lie before 2021; an untitled rule is named after its stamp.
  EXPECT_TRUE(BuildRule("", Legacy{2}, reg).WithStatements({"SELECT 1"}));
  // The untitled rule was added last yet comes out first, because the registry orders rules by
  // time. Its stamp of two seconds after the epoch prints as midnight.
  EXPECT_EQ(reg.Rules().front().title, "<Noname Rule> from 01.01.70 00:00");
}

TEST(Rules, EveryRuleIsRegisteredByTimeAndTitle) {
  Registry reg;
  ASSERT_TRUE(RegisterRules(reg));
  auto rules = reg.Rules();
  // Adding a rule means raising this count, and a rule later than the present last one also
  // changes the stamp and title expected below.
  ASSERT_EQ(rules.size(), 49u);
  EXPECT_EQ(rules[0].time->time_since_epoch().count(), 2);
  EXPECT_TRUE(rules[0].legacy);
  EXPECT_EQ(rules.back().time->time_since_epoch().count(), 1797390000);
  EXPECT_EQ(rules.back().title, "TEMPLATES: reaction templates belong to a tenant");
  // The registry still holds the rules of the first call, so a second registration meets occupied
  // slots.
  auto again = RegisterRules(reg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrTimeslotTaken));
}

class MigratorTest : public sql::testing::ScratchTest {
 protected:
  void SetUp() override {
    sql::testing::ScratchTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // code below would go on after a failed setup.
    if (HasFatalFailure()) return;
    apps_.name = "apps";
    apps_.columns = {sql::U64("id").Pk().AutoIncrement(), sql::I64("version")};
    log_table_.name = "ran";
    log_table_.columns = {sql::Str("rule", 100)};
    // The registry is given the addresses of two members. They are declared before reg_, and so
    // are destroyed after it.
    reg_.AddModels({&apps_, &log_table_});
    // The present moment lies between the second and the third rule.
    utils::SetNow([] { return utils::TimePoint(std::chrono::seconds(1650000000)); });
    for (auto [stamp, title] : {std::pair{"01.02.21 10:00", "A"},
                                {"01.03.21 10:00", "B"},
                                {"22.04.22 09:00", "future"}}) {
      std::string t = title;
      // The rule runs long after this loop turn has ended, so the lambda keeps its own copy of the
      // title.
      ASSERT_TRUE(BuildRule(t, std::string(stamp), reg_).WithTransaction([t](sql::Tx& tx) {
        auto r = tx.Exec("INSERT INTO ran (rule) VALUES (?)", {t});
        return r ? Ok() : Status(Fail(r.error()));
      }));
    }
    // Has no date, and its log entry "init" tells a first-time setup apart from an upgrade.
    ASSERT_TRUE(
        BuildRule("Initialization", Initialization{}, reg_).WithTransaction([](sql::Tx& tx) {
          auto r = tx.Exec("INSERT INTO ran (rule) VALUES ('init')");
          return r ? Ok() : Status(Fail(r.error()));
        }));
  }
  // The fixed clock lives outside the fixture object and would otherwise stay in force for later
  // tests.
  void TearDown() override { utils::SetNow(nullptr); }

  // Prepares and migrates in one transaction, as the connector does.
  Status Run(State* state = nullptr) {
    // A new Migrator for each call, so nothing but the database and the registry carries over
    // between runs.
    Migrator m(boot::NewLogger().Named("database"), reg_);
    auto s = db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
      VEYRA_TRY(m.Prepare(tx));
      return m.Migrate(tx);
    });
    // Read after the transaction has ended, and also when it failed, so that tests can check
    // kFailed.
    if (state) *state = m.state();
    return s;
  }
  std::vector<std::string> Ran() {
    std::vector<std::string> out;
    (void)db_->Simple([&](sql::Tx& tx) -> Status {  // empty when it fails
      auto rows = tx.Query("SELECT rule FROM ran");
      if (rows) {
        for (const auto& r : *rows) out.push_back(r.at(0).Text());
      }
      return Ok();
    });
    return out;
  }
  // Gives -1 when the stamp cannot be read, a value that no test here stores.
  int64_t Stamp() {
    int64_t v = -1;
    (void)db_->Simple([&](sql::Tx& tx) -> Status {  // empty when it fails
      auto r = ReadStamp(tx, true, 0);
      if (r) v = *r;
      return Ok();
    });
    return v;
  }
  // Also empties the log, so that Ran() afterwards shows the next run alone. The UPDATE does not
  // complain when row 1 is absent, so a Run must have created it before.
  Status SetStamp(int64_t v) {
    return db_->Simple([&](sql::Tx& tx) -> Status {
      if (auto r = tx.Exec("UPDATE apps SET version = ? WHERE id = 1", {v}); !r) {
        return Fail(r.error());
      }
      return tx.Exec("DELETE FROM ran") ? Ok() : Fail("delete failed");
    });
  }

  sql::Table apps_, log_table_;
  Registry reg_;
};

TEST_P(MigratorTest, FreshThenCurrentThenOlderDatabases) {
  State state;
  ASSERT_TRUE(Run(&state));
  EXPECT_EQ(state, State::kMigrated);
  // A fresh database runs no rule, gets its initial data and the newest rule not in the future.
  EXPECT_EQ(Ran(), std::vector<std::string>{"init"});
  // 1614592800 is 01.03.21 10:00 UTC, the stamp of rule B.
  EXPECT_EQ(Stamp(), 1614592800);

  ASSERT_TRUE(SetStamp(1614592800));
  ASSERT_TRUE(Run(&state));
  EXPECT_EQ(state, State::kMigrated);
  EXPECT_TRUE(Ran().empty());
  EXPECT_EQ(Stamp(), 1614592800);

  // An older database runs what it has not seen, in time order; the future rule waits.
  ASSERT_TRUE(SetStamp(1));
  ASSERT_TRUE(Run());
  EXPECT_EQ(Ran(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Stamp(), 1614592800);

  // Past the newest rule: up to date, the stamp stays.
  ASSERT_TRUE(SetStamp(1649999999));
  // The stamp 1649999999 is one second before the fixed present, later than B and earlier than the
  // waiting rule.
  ASSERT_TRUE(Run(&state));
  EXPECT_EQ(Stamp(), 1649999999);
  EXPECT_TRUE(Ran().empty());
}

TEST_P(MigratorTest, FutureStampAndFailingRulesChangeNothing) {
  ASSERT_TRUE(Run());
  // One second past the fixed present, the smallest stamp that counts as coming from the future.
  ASSERT_TRUE(SetStamp(1650000001));
  State state;
  auto s = Run(&state);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrFromFuture));
  EXPECT_EQ(state, State::kFailed);
  EXPECT_EQ(Stamp(), 1650000001);

  // Both failing rules run and are reported; the whole migration is rolled back. MariaDB, which
  // commits schema changes at once, keeps each rule before the first failure and stops there.
  ASSERT_TRUE(BuildRule("broken", std::string("05.02.21 10:00"), reg_)
                  .WithTransaction([](sql::Tx&) -> Status { return Fail("first failure"); }));
  // An exception thrown by a rule does not escape the Migrator: it becomes an error whose text
  // carries a prefix, as checked below.
  ASSERT_TRUE(BuildRule("faulty", std::string("06.02.21 10:00"), reg_)
                  .WithTransaction([](sql::Tx&) -> Status { throw std::runtime_error("boom"); }));
  // With stamp 1, the order in time is A, broken, faulty, B, so A succeeds before the first
  // failure.
  ASSERT_TRUE(SetStamp(1));
  s = Run(&state);
  ASSERT_FALSE(s);
  EXPECT_EQ(state, State::kFailed);
  if (db_->dialect() == sql::Dialect::kMysql) {
    EXPECT_EQ(s.error().Text(), "first failure");
    // The stamp of A, the one rule that finished before "broken".
    EXPECT_EQ(Stamp(), 1612173600);
    return;
  }
  ASSERT_EQ(s.error().Parts().size(), 2u);
  EXPECT_EQ(s.error().Parts()[0].Text(), "first failure");
  EXPECT_EQ(s.error().Parts()[1].Text(), "critical error during migration: boom");
  // A did write its title, but the rollback took that row away too.
  EXPECT_TRUE(Ran().empty());
  EXPECT_EQ(Stamp(), 1);
}

TEST_P(MigratorTest, ReadinessFollowsTheState) {
  // Built directly instead of through Run, because the test looks at the states between the steps.
  Migrator m(boot::NewLogger(), reg_);
  EXPECT_TRUE(m.Ready().error().Is(kErrNotPrepared));
  auto s = db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
    // Migrate before Prepare is refused, and the refusal does not keep the same object from being
    // prepared and migrated afterwards.
    EXPECT_TRUE(m.Migrate(tx).error().Is(kErrNotPrepared));
    VEYRA_TRY(m.Prepare(tx));
    EXPECT_EQ(m.state(), State::kInitialization);
    EXPECT_TRUE(m.Ready().error().Is(kErrNotYetMigrated));
    return m.Migrate(tx);
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(m.Ready());
}

INSTANTIATE_TEST_SUITE_P(Backends, MigratorTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::database::migration
