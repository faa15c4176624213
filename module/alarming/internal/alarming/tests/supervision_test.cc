/*
 * Here the real engine and manager run against a scratch database, with the sending of mails and
 * web hooks replaced by functions that note what they are given. Samples go in through the
 * manager, while the engine records activations and runs reactions on threads of its own, so
 * results are mostly awaited with a time limit. They are read from the history tables, from the
 * live alarm and from the notes, which a mutex guards. A manager has to be gone before the engine
 * whose factory supplies its supervisions. The average and no-value conditions are tested apart,
 * at fixed times.
 */
#include "module/alarming/internal/alarming/supervision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "module/alarming/internal/alarming/tests/recording.h"
#include "module/alarming/internal/persistence/testing/fixture.h"
#include "platform/testing/wait.h"

namespace veyra::module::alarming {
namespace {

using std::chrono::milliseconds;

// Wall-clock milliseconds since the epoch, the form in which samples carry their timestamps.
int64_t Now() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for `cond` for at most `limit`.
bool Eventually(const std::function<bool()>& cond, milliseconds limit) {
  // The steady clock keeps a change of the wall clock from stretching or cutting the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// The default time is evaluated anew at each call, so a sample without an explicit time is stamped
// with the moment it is made.
DataCounterItem Sample(double v, int64_t at = Now()) {
  DataCounterItem s;
  s.Timestamp = at;
  s.Value.set_number_value(v);
  return s;
}

TEST(Conditions, AverageAndNoValue) {
  const int64_t now = 100000;
  std::deque<DataCounterItem> samples;
  // No samples at all count as no value.
  EXPECT_TRUE(NoValueHolds(samples, now, 1000));
  samples.push_back(Sample(40, now - 9000));
  samples.push_back(Sample(60, now - 5000));
  samples.push_back(Sample(70, now - 1));
  EXPECT_FALSE(NoValueHolds(samples, now, 1000));
  // The newest sample was taken at now - 1, so it is 1003 ms old here and past the 1000 ms
  // allowed; one line above it was 1 ms old.
  EXPECT_TRUE(NoValueHolds(samples, now + 1002, 1000));

  models::Alarm a = testing::Standard("avg", 50);
  a.Type = kTypeAverage;
  // The window the average looks back over. At now + 1500 the oldest sample is 10500 ms old and
  // drops out, while the next, at 6500 ms, stays. At now + 20000 all three are gone, and then not
  // even NE holds.
  a.Limits.ObserveTime = 10000;
  struct Case {
    const char* op;
    double limit;
    int64_t at;
    bool want;
  } cases[] = {
      {"GT", 50, now, true},            // (40 + 60 + 70) / 3 = 56.67
      {"GT", 57, now, false},           //
      {"GT", 50, now + 1500, true},     // 40 left the window: 65
      {"LT", 64, now + 1500, false},    //
      {"EQ", 56, now, false},           // no deadband: EQ never holds
      {"NE", 1e9, now, true},           // NE holds whenever a sample is in the window
      {"NE", 1e9, now + 20000, false},  // none is
  };
  for (const auto& c : cases) {
    a.Limits.Operator = c.op;
    a.Limits.Value->set_number_value(c.limit);
    EXPECT_EQ(AverageHolds(samples, c.at, a), c.want) << c.op << " " << c.limit << " " << c.at;
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store's floor for repeat intervals is lowered to 10 ms, matching the engine's below, so
    // that tests can use very short repeats.
    repo_ = testing::OpenStore(db_, milliseconds(10));
    ASSERT_TRUE(repo_);
    StartEngine(2);
  }

  // A new engine and control with `timer_threads`; short repeats are taken.
  void StartEngine(size_t timer_threads) {
    // The old manager goes first, because its supervisions belong to the engine that the next
    // statement replaces.
    manager_.reset();
    engine_ = std::make_unique<Engine>(EngineDeps{
        .cache = repo_,
        .mail = [this](const mailer::AlarmMail* m) -> Status {
          // The engine calls this from its own threads while the test reads the notes, hence the
          // lock.
          std::lock_guard lock(mu_);
          if (!m) return Fail("invalid email config");
          mails_.push_back(m->Subject.value_or("") + "|" + m->Message.value_or(""));
          return Ok();
        },
        .hook = [this](const models::WebHookReactionConfig& c) -> Status {
          std::lock_guard lock(mu_);
          hooks_.push_back(c.Url.value_or(""));
          sent_.push_back(c.Url.value_or("") + "|" + c.Header.Authorization.value_or("") + "|" +
                          c.Content.value_or(""));
          // This one address fails, but only after it has been noted, so Hooks() counts failed
          // calls too.
          if (c.Url == "http://unreachable.example.com/") return Fail("cannot connect");
          return Ok();
        },
        .logger = boot::Logger(),
        .timer_threads = timer_threads,
        .repeat_floor = milliseconds(10)});
    manager_ = std::make_unique<AlarmManager>(repo_, engine_->Factory(), boot::Logger());
  }

  // The manager ends its supervisions while their engine still exists. Doing this here also
  // matters for the notes and mu_: they are declared after engine_ and would be destroyed before
  // it, while its threads could still call the functions that use them.
  void TearDown() override {
    manager_.reset();
    engine_.reset();
  }

  HavocPtr Create(models::Alarm a) {
    auto h = repo_->CreateAlarm(1, "temp", std::move(a));
    EXPECT_TRUE(h) << (h ? "" : h.error().Text());
    return h ? *h : nullptr;
  }

  void React(const HavocPtr& h, const std::string& json) {
    persistence::ReactionInput in;
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(models::ReactionFromJson(json, in.reaction)) << json;
    in.body = json;
    // The JSON texts passed to this helper carry no title, so one is set by hand together with the
    // flag that says it is there.
    in.reaction.Title = "r";
    in.has_title = true;
    auto r = repo_->CreateReactionForAlarm(h->alarm.ID, std::move(in));
    ASSERT_TRUE(r) << r.error().Text();
  }

  size_t Hooks() {
    std::lock_guard lock(mu_);
    return hooks_.size();
  }

  // The engine's rows of the alarm: "+2" for an activation of cycle 2, "-2" for its end.
  std::string Cycles(uint64_t alarm) {
    std::string out;
    for (auto& row : db_->Query(
             "SELECT activated, cycle FROM alarm_histories WHERE alarm_id = ? AND user_id IS "
             "NULL ORDER BY id",
             {alarm})) {
      out += (row["activated"].Bool() ? "+" : "-") + row["cycle"].Text() + " ";
    }
    return out;
  }
  // Expected(2, 2) gives "+2 -2 +3 -3 ", with the trailing blank that Cycles leaves as well.
  static std::string Expected(uint64_t first, int cycles) {
    std::string out;
    for (uint64_t c = first; c < first + cycles; ++c) {
      out += "+" + std::to_string(c) + " -" + std::to_string(c) + " ";
    }
    return out;
  }

  // One row for each run of a reaction, in the order in which they were stored.
  std::vector<sql::Row> Runs() {
    return db_->Query("SELECT interval_count, error FROM reaction_execution_histories ORDER BY id");
  }

  std::unique_ptr<testing::AlarmDb> db_;
  std::shared_ptr<persistence::Repository> repo_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<AlarmManager> manager_;
  std::mutex mu_;
  std::vector<std::string> hooks_, mails_;
  // Every web hook as URL|Authorization|body.
  std::vector<std::string> sent_;
};

// A web hook without an interval, so it runs once per activation.
const char* kHook =
    R"({"type":"hook","config":{"url":"http://recorder.example.com/","http_method":"POST"}})";

TEST_F(EngineTest, StandardAlarmActivatesWithItsValueAndRunsItsReactionOnce) {
  auto h = Create(testing::Standard("high", 70, "4"));
  ASSERT_TRUE(h);
  React(h, kHook);
  React(
      h,
      R"({"type":"hook","config":{"url":"http://unreachable.example.com/","http_method":"GET"}})");
  ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
  // The band of 4 around 70 ends at 72. ActivateAlarm is called directly here, so no processor
  // decides whether the value is in range.
  manager_->ActivateAlarm(h, Sample(72.5));
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }, milliseconds(3000)));
  {
    // The engine's threads change these flags, so they are read under the alarm's own lock.
    std::shared_lock lock(h->mu);
    EXPECT_TRUE(h->activated && h->triggered && !h->acknowledged);
    EXPECT_EQ(h->alarm.Activations, 2u);  // cycle 1 began with the enabling
  }
  auto rows =
      db_->Query("SELECT value_string, cycle FROM alarm_histories WHERE activated = ?", {true});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["value_string"].Text(), "72.500");
  // A failed hook is recorded with its error; an answered one without.
  std::vector<std::string> errors;
  for (auto& r : Runs()) errors.push_back(r["error"].Text());
  // The two reactions may finish in either order, so the errors are sorted before they are
  // compared.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"", "cannot connect"}));
  // Leaves time for a second run to show up, if there were one.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Hooks(), 2u);  // without interval a reaction runs once per activation

  ASSERT_TRUE(manager_->CancelAlarm(h, Sample(68)));
  EXPECT_FALSE(h->activated);
}

TEST_F(EngineTest, FlappingValuesOpenAndCloseEveryCycleOnce) {
  // Alarms of observe time 0 on one property, each value in range then out of it: whether the
  // engine's threads or the cancel record an activation, each comes once, with its end after it.
  constexpr int kAlarms = 8, kFlaps = 60;
  std::vector<HavocPtr> alarms;
  for (int i = 0; i < kAlarms; ++i) {
    alarms.push_back(Create(testing::Standard("l" + std::to_string(i), 10)));
    ASSERT_TRUE(alarms.back());
    ASSERT_TRUE(manager_->EnableAlarmById(alarms.back()->alarm.ID, db_->user()));
  }
  for (int i = 0; i < kFlaps; ++i) {
    // All eight alarms are set off before the first is cancelled, so the engine's two threads have
    // activations in hand while the cancels arrive.
    for (const auto& h : alarms) manager_->ActivateAlarm(h, Sample(20));
    for (const auto& h : alarms) ASSERT_TRUE(manager_->CancelAlarm(h, Sample(0)));
  }
  // The stop waits for every supervision's work under way.
  manager_.reset();
  engine_->Stop();
  for (const auto& h : alarms) {
    // Sixty flaps fill the cycles 2 to 61, so Activations ends at 61. The rows are compared after
    // the stop, when no thread can add to them.
    EXPECT_EQ(Cycles(h->alarm.ID), Expected(2, kFlaps));  // cycle 1 began with the enabling
    EXPECT_EQ(h->alarm.Activations, 1u + kFlaps);
  }
}

TEST_F(EngineTest, ACancelRecordsTheActivationThatBusyThreadsHaveNotRun) {
  // With a single timer thread, one blocked activation holds up the activations of all other
  // alarms.
  StartEngine(1);
  auto blocker = Create(testing::Standard("blocker", 10));
  auto h = Create(testing::Standard("high", 10));
  ASSERT_TRUE(blocker && h);
  ASSERT_TRUE(manager_->EnableAlarmById(blocker->alarm.ID, db_->user()));
  ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
  {
    // The engine's only timer thread waits in another alarm's activation.
    std::unique_lock hold(blocker->rows_mu);
    manager_->ActivateAlarm(blocker, Sample(20));
    for (int i = 0; i < 20; ++i) {
      manager_->ActivateAlarm(h, Sample(20));
      ASSERT_TRUE(manager_->CancelAlarm(h, Sample(0)));
    }
    // This is read while the lock is still held, so the rows cannot come from the timer thread:
    // each cancel has written the missing activation and then its end.
    EXPECT_EQ(Cycles(h->alarm.ID), Expected(2, 20));
  }
  // With the lock released the thread completes the blocker's activation. Nothing cancelled that
  // alarm, so its cycle 2 has no end.
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return Cycles(blocker->alarm.ID) == "+2 "; }));
  // A value out of the range during the observe time leaves nothing to record.
  models::Alarm slow = testing::Standard("slow", 10);
  slow.Limits.ObserveTime = 60000;
  auto waiting = Create(slow);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(manager_->EnableAlarmById(waiting->alarm.ID, db_->user()));
  // The activation would be due after a minute, and the cancel follows at once.
  manager_->ActivateAlarm(waiting, Sample(20));
  ASSERT_TRUE(manager_->CancelAlarm(waiting, Sample(0)));
  EXPECT_EQ(Cycles(waiting->alarm.ID), "");
}

TEST_F(EngineTest, AFailingReactionIsLoggedOnceThenCounted) {
  boot::testing::LogCapture log;
  auto h = Create(testing::Standard("high", 70));
  ASSERT_TRUE(h);
  React(h, R"({"type":"hook","interval":{"initial":["0s"],"repeat":"10ms"},)"
           R"("config":{"url":"http://unreachable.example.com/","http_method":"GET"}})");
  ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
  manager_->ActivateAlarm(h, Sample(80));
  // At least five failures have to happen before the log is counted, so that a single line proves
  // the later ones were not logged in the same way.
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return Runs().size() >= 5; }));
  // Ends the repeats before the lines and the rows are read.
  ASSERT_TRUE(manager_->DisableAlarmById(h->alarm.ID, db_->user()));
  int lines = 0;
  for (const auto& line : log.Lines()) {
    // The comparison adds 1 for a line that contains the message and 0 for any other.
    lines += line.find("failed to execute reaction: cannot connect") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
  // Every run is still recorded with its failure.
  for (auto& run : Runs()) EXPECT_EQ(run["error"].Text(), "cannot connect");
}

TEST_F(EngineTest, ValueLeavingDuringTheObserveTimeNeverActivates) {
  models::Alarm a = testing::Standard("high", 70);
  a.Limits.ObserveTime = 300;
  auto h = Create(a);
  ASSERT_TRUE(h);
  React(h, kHook);
  ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
  manager_->ActivateAlarm(h, Sample(75));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(manager_->CancelAlarm(h, Sample(60)));
  // The activation would have been due 300 ms after the first sample. The value left after about
  // 50 ms, and this pause reaches to about 550 ms, well past that point.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(h->activated);
  EXPECT_EQ(Hooks(), 0u);
  EXPECT_TRUE(db_->Query("SELECT id FROM alarm_histories WHERE activated = ?", {true}).empty());
}

TEST_F(EngineTest, NoValueAlarmActivatesWithoutValuesAndEndsWithOne) {
  models::Alarm a = testing::Standard("silent", 0);
  a.Type = kTypeNoValue;
  a.Limits.ObserveTime = 1000;
  auto h = Create(a);
  ASSERT_TRUE(h);
  React(h, R"({"type":"email","config":{"subject":"quiet","message":"m","address":"a@b.c"}})");
  ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
  // Used as a condition to wait for, so it takes the alarm's lock anew at each look.
  auto activated = [&] {
    std::shared_lock lock(h->mu);
    return h->activated;
  };
  // The observe time of 1000 ms runs from the enabling, as no value is ever sent before this
  // point.
  ASSERT_TRUE(Eventually(activated, milliseconds(2500)));
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }, milliseconds(1000)));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(mails_, (std::vector<std::string>{"quiet|m"}));
  }
  // For a no-value alarm this call hands the value to its supervision, and the arrival ends the
  // activation without any CancelAlarm.
  manager_->ActivateAlarm(h, Sample(1));
  ASSERT_TRUE(Eventually([&] { return !activated(); }, milliseconds(500)));
  std::vector<sql::Row> rows;
  // The end row may be stored after the flag has fallen, so it is awaited separately.
  ASSERT_TRUE(Eventually(
      [&] {
        rows = db_->Query(
            "SELECT value_string FROM alarm_histories WHERE user_id IS NULL "
            "ORDER BY id");
        return rows.size() == 2;
      },
      milliseconds(500)));
  // The end is recorded with a dash, not with the value 1 that brought it about.
  EXPECT_EQ(rows[1]["value_string"].Text(), "-");
}

TEST_F(EngineTest, RepeatingReactionStopsWhenDisabled) {
  auto h = Create(testing::Standard("high", 70));
  ASSERT_TRUE(h);
  React(h, R"({"type":"hook","interval":{"initial":["0s"],"repeat":"100ms"},)"
           R"("config":{"url":"http://recorder.example.com/","http_method":"POST"}})");
  ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
  manager_->ActivateAlarm(h, Sample(80));
  // Four runs show that the reaction repeats before the test goes on to stop it.
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return Hooks() >= 4; }));
  ASSERT_TRUE(manager_->DisableAlarmById(h->alarm.ID, db_->user()));
  // A run already under way when the alarm is disabled may still finish, so the count is taken
  // after a pause. The 400 ms that follow would hold about four more repeats of 100 ms.
  std::this_thread::sleep_for(milliseconds(150));
  const size_t after = Hooks();
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(Hooks(), after);
  // The counter of the runs goes up by one per run.
  auto runs = Runs();
  ASSERT_GE(runs.size(), 4u);
  for (size_t i = 0; i < runs.size(); ++i) {
    // The counter starts at 1, so the row at index 0 has to read 1.
    EXPECT_EQ(runs[i]["interval_count"].Text(), std::to_string(i + 1));
  }
}

TEST_F(EngineTest, MailTemplateTakesTheReactionsOwnSubject) {
  persistence::TemplateInput t;
  const std::string body =
      R"({"title":"t","type":"email","config":{"subject":"base","message":"from template",)"
      R"("address":"a@b.c"}})";
  ASSERT_TRUE(models::ReactionTemplateFromJson(body, t.tmpl));
  t.body = body;
  t.has_title = true;
  auto tmpl = repo_->CreateTemplate(1, std::move(t));
  ASSERT_TRUE(tmpl) << tmpl.error().Text();
  auto h = Create(testing::Standard("high", 70));
  ASSERT_TRUE(h);
  // The reaction refers to the template by its id and sets nothing but the subject, so the message
  // has to come from the template.
  React(h, R"({"type":"email","template_id":)" + std::to_string(tmpl->ID) +
               R"(,"config":{"subject":"own"}})");
  ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
  manager_->ActivateAlarm(h, Sample(80));
  // The row holds the outcome of the run, so the mail has been noted by the time the row appears.
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }, milliseconds(2000)));
  std::lock_guard lock(mu_);
  EXPECT_EQ(mails_, (std::vector<std::string>{"own|from template"}));
}

TEST_F(EngineTest, TemplateSecretsGoOnlyToTheTemplatesOwnUrl) {
  persistence::TemplateInput t;
  const std::string body =
      R"({"title":"t","type":"hook","config":{"url":"http://own.example.com/",)"
      R"("http_method":"POST","content":"body","header":{"authorization":"Bearer s"}}})";
  ASSERT_TRUE(models::ReactionTemplateFromJson(body, t.tmpl));
  t.body = body;
  t.has_title = true;
  auto tmpl = repo_->CreateTemplate(1, std::move(t));
  ASSERT_TRUE(tmpl) << tmpl.error().Text();
  const std::string id = std::to_string(tmpl->ID);
  struct Case {
    std::string reaction, sent;
  };
  // Leaving the URL out and repeating the template's own one both send the template's
  // authorization and content. Any other URL gets neither: the third case sends both parts empty,
  // and the fourth sends only the content that the reaction brings itself.
  const std::vector<Case> cases = {
      {R"({"type":"hook","template_id":)" + id + "}", "http://own.example.com/|Bearer s|body"},
      {R"({"type":"hook","template_id":)" + id + R"(,"config":{"url":"http://own.example.com/"}})",
       "http://own.example.com/|Bearer s|body"},
      {R"({"type":"hook","template_id":)" + id +
           R"(,"config":{"url":"http://elsewhere.example.com/"}})",
       "http://elsewhere.example.com/||"},
      {R"({"type":"hook","template_id":)" + id +
           R"(,"config":{"url":"http://elsewhere.example.com/","content":"mine"}})",
       "http://elsewhere.example.com/||mine"},
  };
  int level = 0;
  for (const auto& c : cases) {
    auto h = Create(testing::Standard("l" + std::to_string(level++), 70));
    ASSERT_TRUE(h);
    React(h, c.reaction);
    ASSERT_TRUE(manager_->EnableAlarmById(h->alarm.ID, db_->user()));
    manager_->ActivateAlarm(h, Sample(80));
    // Waits for exactly one call, which works for each case because the notes are emptied at the
    // end of every round.
    ASSERT_TRUE(Eventually([&] { return Hooks() == 1; }, milliseconds(2000))) << c.reaction;
    ASSERT_TRUE(manager_->DisableAlarmById(h->alarm.ID, db_->user())) << c.reaction;
    // Taken only now, because Hooks() locks the same mutex and a thread must not lock a std::mutex
    // it already holds.
    std::lock_guard lock(mu_);
    EXPECT_EQ(sent_.at(0), c.sent) << c.reaction;
    // The next case counts from zero again and finds its own call at index 0.
    hooks_.clear();
    sent_.clear();
  }
}

}  // namespace
}  // namespace veyra::module::alarming
