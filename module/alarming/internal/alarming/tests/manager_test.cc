/*
 * These tests drive the alarm manager against a real store on a scratch database, with the
 * supervisions replaced by recorders that note their making, samples and cancels. Each test files
 * alarms through the repository, switches them or sends them values through the manager, and then
 * compares places that have to agree: the live flags on the shared alarm handle, the recorder's
 * counts and the history rows. An alarm has to be enabled before a value counts for it.
 */
#include "module/alarming/internal/alarming/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module/alarming/internal/alarming/tests/recording.h"
#include "module/alarming/internal/persistence/errors.h"
#include "module/alarming/internal/persistence/testing/fixture.h"

namespace veyra::module::alarming {
namespace {

namespace errs = persistence;
using testing::Standard;

using testing::Seen;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = testing::OpenStore(db_);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use repo_ without
    // checking it again.
    ASSERT_TRUE(repo_);
  }

  // Each call builds a new manager over the same store and the same recorder, so the counts carry
  // on from one manager to the next.
  std::unique_ptr<AlarmManager> Manager() {
    return std::make_unique<AlarmManager>(repo_, testing::Recorder(seen_), boot::Logger());
  }

  // Files the alarm under thing 1. A refused creation is reported here and comes back as null, so
  // callers assert on the handle before using it.
  HavocPtr Create(const std::string& prop, models::Alarm a) {
    auto h = repo_->CreateAlarm(1, prop, std::move(a));
    EXPECT_TRUE(h) << (h ? "" : h.error().Text());
    return h ? *h : nullptr;
  }

  static DataCounterItem Sample(double v) {
    DataCounterItem s;
    s.Value.set_number_value(v);
    return s;
  }

  std::unique_ptr<testing::AlarmDb> db_;
  // Declared after db_ and therefore destroyed before it, so the fixture lets go of the repository
  // while the database still exists.
  std::shared_ptr<persistence::Repository> repo_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(ManagerTest, EnableDisableAndSupervisions) {
  auto standard = Create("temp", Standard("high", 70));
  models::Alarm average = Standard("avg", 70);
  average.Type = "average";
  average.Limits.ObserveTime = 1000;
  auto avg = Create("temp", average);
  ASSERT_TRUE(standard && avg);
  auto m = Manager();
  uint64_t user = db_->user();

  // A disabled alarm takes no sample.
  m->ActivateAlarm(standard, Sample(71));
  EXPECT_TRUE(seen_->made.empty());

  ASSERT_TRUE(m->EnableAlarm(1, "temp", "high", user));
  EXPECT_TRUE(m->EnableAlarm(1, "temp", "high", user).error().Is(errs::kErrAlarmAlreadyEnabled));
  // The enabling itself opens cycle 1, so the count is 1 before any value has come, and the
  // refused second call must not raise it.
  EXPECT_EQ(standard->alarm.Activations, 1u);
  EXPECT_TRUE(seen_->made.empty());  // a standard alarm waits for a value
  ASSERT_TRUE(m->EnableAlarmById(avg->alarm.ID, user));
  EXPECT_EQ(seen_->made[avg->alarm.ID], 1);  // the others are supervised at once
  EXPECT_TRUE(avg->triggered);

  m->ActivateAlarm(standard, Sample(71));
  m->ActivateAlarm(standard, Sample(72));
  // Only the first sample makes a supervision; the second goes to the one already there.
  EXPECT_EQ(seen_->made[standard->alarm.ID], 1);
  EXPECT_EQ(seen_->fed[standard->alarm.ID], (std::vector<std::string>{"71.000", "72.000"}));
  EXPECT_TRUE(standard->triggered);

  // The end of a supervision that recorded an activation is recorded with the value.
  seen_->recorded[standard->alarm.ID] = true;
  ASSERT_TRUE(m->CancelAlarm(standard, Sample(60.5)));
  EXPECT_EQ(seen_->cancelled[standard->alarm.ID], 1);
  EXPECT_FALSE(standard->triggered);
  // The cancel above dropped the supervision, so a second one has nothing to end.
  EXPECT_TRUE(m->CancelAlarm(standard, std::nullopt).error().Is(errs::kErrNotFound));
  // One that recorded none (the value left within the observe time) leaves no row.
  seen_->recorded[standard->alarm.ID] = false;
  m->ActivateAlarm(standard, Sample(71));
  ASSERT_TRUE(m->CancelAlarm(standard, Sample(60)));
  EXPECT_EQ(seen_->cancelled[standard->alarm.ID], 2);
  auto rows = db_->Query(
      "SELECT value_string FROM alarm_histories WHERE activated = ? AND "
      "user_id IS NULL",
      {false});
  // Two cancels but one row: only the one at 60.5 met a supervision that had recorded an
  // activation. The condition on user_id leaves out the rows of switches made by a user.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["value_string"].Text(), "60.500");

  ASSERT_TRUE(m->DisableAlarmById(avg->alarm.ID, user));
  EXPECT_EQ(seen_->cancelled[avg->alarm.ID], 1);
  EXPECT_FALSE(avg->enabled || avg->triggered);
  EXPECT_TRUE(m->DisableAlarmById(avg->alarm.ID, user).error().Is(errs::kErrAlarmAlreadyDisabled));

  // A new manager supervises the enabled alarms that need no value at once.
  ASSERT_TRUE(m->EnableAlarmById(avg->alarm.ID, user));
  EXPECT_EQ(avg->alarm.Activations, 2u);
  m.reset();
  EXPECT_EQ(seen_->cancelled[avg->alarm.ID], 2);
  // The handle outlives the manager. Its flag is cleared by hand so that the next manager meets an
  // alarm that is enabled but not supervised; the two enablings made supervisions 1 and 2, so this
  // one is the third.
  avg->triggered = false;
  auto again = Manager();
  EXPECT_EQ(seen_->made[avg->alarm.ID], 3);

  // Deleting the property ends the supervision before the store forgets the alarms.
  again->ThingOrPropertyDeleted(1, "TEMP");
  // The name was given in capitals while the alarm is filed under "temp", so the match must not
  // depend on case.
  EXPECT_EQ(seen_->cancelled[avg->alarm.ID], 3);
  EXPECT_TRUE(repo_->FindAlarms(1, "temp").empty());
}

TEST_F(ManagerTest, SimultaneousSwitchesOfOneAlarmWriteOneRowEach) {
  auto h = Create("temp", Standard("high", 70));
  ASSERT_TRUE(h);
  auto m = Manager();
  const uint64_t user = db_->user();
  // The order of the rounds matters: the disabling one needs the enabled alarm that the first
  // leaves behind.
  for (bool enable : {true, false}) {
    constexpr int kCallers = 8;
    std::latch start(kCallers);
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        // The latch holds every caller until all eight have arrived, so that they enter the switch
        // as close together as possible.
        start.arrive_and_wait();
        auto st =
            enable ? m->EnableAlarmById(h->alarm.ID, user) : m->DisableAlarmById(h->alarm.ID, user);
        if (st) ++done;
      });
    }
    for (auto& t : callers) t.join();
    // One caller wins the round and the other seven are refused.
    EXPECT_EQ(done.load(), 1) << enable;
  }
  auto rows = db_->Query("SELECT enabled FROM alarm_histories WHERE user_id IS NOT NULL");
  // Sixteen calls leave two rows, one for the enabling and one for the disabling, and only the
  // winning enabling raises the activation count.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(h->alarm.Activations, 1u);
}

TEST_F(ManagerTest, LiveFlagsFollowTheStore) {
  auto h = Create("temp", Standard("high", 70));
  ASSERT_TRUE(h);
  auto m = Manager();
  uint64_t user = db_->user();

  // An alarm that has never activated is refused with the same error as one acknowledged before.
  EXPECT_TRUE(
      m->AcknowledgeAlarm(1, "temp", "high", user).error().Is(errs::kErrAlarmAlreadyAcknowledged));
  ASSERT_TRUE(m->EnableAlarm(1, "temp", "high", user));
  m->ActivateAlarm(h, Sample(80));
  // Triggered, but the store holds no activation of the cycle: refused, and not acknowledged.
  EXPECT_TRUE(
      m->AcknowledgeAlarm(1, "temp", "high", user).error().Is(errs::kErrAlarmAlreadyAcknowledged));
  EXPECT_FALSE(h->acknowledged);
  // The recorder writes no history, so the test stores the activation itself. The acknowledgement
  // refused a moment ago then succeeds.
  ASSERT_TRUE(repo_->PersistAlarmActivation(h->alarm.ID, true, true, 1, "80.000"));
  ASSERT_TRUE(m->AcknowledgeAlarm(1, "temp", "high", user));
  EXPECT_TRUE(h->acknowledged && h->changed);
  EXPECT_TRUE(m->AcknowledgeAlarmHistory(1, "temp", "high", 1, user)
                  .error()
                  .Is(errs::kErrAlarmAlreadyAcknowledged));

  // A store that refuses the enabling leaves the alarm disabled.
  ASSERT_TRUE(m->DisableAlarm(1, "temp", "high", user));
  ASSERT_TRUE(db_->Exec("DROP TABLE alarm_histories"));
  // Enabling writes a history row, which fails without the table. The alarm was disabled first, as
  // otherwise the call would be refused for being enabled already.
  EXPECT_FALSE(m->EnableAlarm(1, "temp", "high", user));
  EXPECT_FALSE(h->enabled);

  // A renamed thing: the texts given replace those of its alarms, the empty ones keep theirs.
  m->ThingUpdated(1, "stove", "", "");
  auto status = m->GetAlarmStatus({1}, "temp", "high");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Thing.Name, "stove");
  EXPECT_EQ(status[0].Thing.Title, "Oven");
  EXPECT_TRUE(m->GetAlarmStatus({1}, "temp", "low").empty());
  // The empty first argument selects nothing rather than everything, since the alarm "high" still
  // exists.
  EXPECT_TRUE(m->GetAlarms({}, "").empty());
}

}  // namespace
}  // namespace veyra::module::alarming
