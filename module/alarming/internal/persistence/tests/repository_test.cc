/*
 * Runs the alarm repository against a scratch database on the available SQL backends and checks
 * its answers, its stored rows and its refusals. SetUp gives a test a database of its own; Create
 * adds alarms to it, and the handle it returns is the repository's own alarm, so a flag set on the
 * handle is seen by later repository calls. Reload builds another repository over the same
 * database, which shows what was stored rather than merely held in memory. Refusals are matched by
 * error identity with Is, and by text where the wording itself matters.
 */
#include "module/alarming/internal/persistence/repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "module/alarming/internal/persistence/errors.h"
#include "module/alarming/internal/persistence/testing/fixture.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::alarming::persistence {
namespace {

using models::Alarm;
using testing::Standard;

// Without a template the result is complete and is accepted as it stands. has_title is set by hand
// because no JSON is decoded here; it is the flag that tells a given title from one left out.
ReactionInput Mail(std::optional<std::string> subject, std::optional<uint64_t> tmpl = {}) {
  ReactionInput in;
  in.reaction.Title = "mail";
  in.reaction.Type = "email";
  in.has_title = true;
  in.reaction.TemplateID = tmpl;
  models::EmailReactionConfig e;
  e.Subject = std::move(subject);
  e.Message = "m";
  e.Address = "a@b.co";
  in.reaction.Config = models::ReactionConfig{"email", e};
  // A reaction on a template brings no settings of its own, so the subject is dropped here:
  // Mail("s", 999) ends up holding std::monostate.
  if (tmpl) in.reaction.Config = models::ReactionConfig{"email", std::monostate{}};
  return in;
}

class RepositoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<testing::AlarmDb>(GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use db_ and
    // repo_ without checking them again.
    ASSERT_TRUE(db_->ok());
    user_ = db_->user();
    repo_ = Reload();
    ASSERT_TRUE(repo_);
  }

  bool Exec(const std::string& stmt, sql::Params params = {}) { return db_->Exec(stmt, params); }
  std::vector<sql::Row> Query(const std::string& stmt) { return db_->Query(stmt); }

  // Creates on thing 1. A refusal is recorded without ending the test and answered as null, so a
  // caller that needs the handle has to assert it first.
  HavocPtr Create(const std::string& prop, Alarm a) {
    auto h = repo_->CreateAlarm(1, prop, std::move(a));
    EXPECT_TRUE(h) << (h ? "" : h.error().Text());
    return h ? *h : nullptr;
  }

  std::shared_ptr<Repository> Reload() {
    auto repo = Repository::New(db_->db());
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a repository that loaded.
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? *repo : nullptr;
  }

  // Declared before repo_, so it is destroyed after it and the database outlives the fixture's
  // hold on the repository.
  std::unique_ptr<testing::AlarmDb> db_;
  std::shared_ptr<Repository> repo_;
  uint64_t user_ = 0;
};

TEST_P(RepositoryTest, CreateChecksAndDeadbands) {
  // The lower-case name finds the property and the alarm takes its stored spelling, "Temp". A
  // deadband in percent is taken from the limit: 2.5% of 70 is 1.75.
  auto temp = Create("temp", Standard("high", 70, "2.5%"));
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->alarm.PropertyName, "Temp");
  EXPECT_EQ(temp->alarm.Severity, "warning");
  EXPECT_EQ(temp->alarm.Type, "standard");
  EXPECT_EQ(temp->alarm.Limits.Operator, "GT");
  EXPECT_DOUBLE_EQ(temp->alarm.Limits.Deadband, 1.75);
  EXPECT_EQ(temp->thing.Title, "Oven");
  // An absolute deadband on a float property is rounded to two decimals, so 2.345 becomes 2.35.
  auto rounded = Create("temp", Standard("abs", 70, "2.345"));
  EXPECT_DOUBLE_EQ(rounded->alarm.Limits.Deadband, 2.35);
  // On the int32 property the deadband has to be a whole number: 0.5 becomes 1, not 0.
  auto whole = Create("count", Standard("half", 70, "0.5"));
  EXPECT_DOUBLE_EQ(whole->alarm.Limits.Deadband, 1);

  // A text limit can be compared for inequality, and "!=" is normalised to "NE". An ordering
  // operator on the same property is refused further down with gt_text.
  Alarm text = Standard("t", 0);
  text.Limits.Value->set_string_value("on");
  text.Limits.Operator = "!=";
  EXPECT_EQ(Create("mode", text)->alarm.Limits.Operator, "NE");
  // An alarm of type "novalue" has neither limit nor operator, just an observe time, and so fits
  // the array property, where a standard alarm is refused.
  Alarm novalue;
  novalue.Level = "nv";
  novalue.Severity = "info";
  novalue.Type = "novalue";
  novalue.Limits.ObserveTime = 1000;
  EXPECT_TRUE(Create("list", novalue));

  struct Case {
    std::string prop;
    Alarm alarm;
    const Error* want;
  };
  Alarm average = Standard("avg", 1);
  average.Type = "average";
  Alarm gt_text = text;
  gt_text.Level = "t2";
  gt_text.Limits.Operator = "GT";
  Alarm bad_severity = Standard("sev", 1);
  bad_severity.Severity = "urgent";
  // The first case repeats a level already on "temp"; a different limit does not make it a new
  // alarm. A level is also refused when it holds a blank or runs to 51 characters. The refused
  // cases must store nothing, which the count of alarms below relies on.
  std::vector<Case> cases = {
      {"temp", Standard("high", 1), &kErrAlarmAlreadyExists},
      {"nope", Standard("x", 1), &kErrPropNotFound},
      {"mode", Standard("x", 1), &kErrWrongPropertyType},
      {"mode", gt_text, &kErrWrongOperator},
      {"list", Standard("x", 1), &kErrWrongPropertyType},
      {"temp", average, &kErrAttributesMissing},
      {"temp", Standard("has blank", 1), &kErrAttributesMissing},
      {"temp", Standard(std::string(51, 'a'), 1), &kErrAttributesMissing},
      {"temp", bad_severity, &kErrAttributesMissing},
  };
  for (auto& c : cases) {
    auto h = repo_->CreateAlarm(1, c.prop, c.alarm);
    ASSERT_FALSE(h) << c.alarm.Level;
    EXPECT_TRUE(h.error().Is(*c.want)) << c.alarm.Level << ": " << h.error().Text();
  }

  // The same level on another property is another alarm; lists are sorted by id.
  EXPECT_TRUE(Create("count", Standard("high", 1)));
  // Thing 0 with an empty property means no filter. The six are "high" and "abs" on "temp", "half"
  // and "high" on "count", "t" on "mode" and "nv" on "list".
  auto all = repo_->FindAlarms(0, "");
  ASSERT_EQ(all.size(), 6u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](auto& a, auto& b) { return a->alarm.ID < b->alarm.ID; }));
  EXPECT_EQ(repo_->FindAlarms(1, "TEMP").size(), 2u);
  // Here 0 is taken as a thing's id, not as a wildcard as in FindAlarms, so nothing is found.
  EXPECT_TRUE(repo_->FindAlarmsOfThing(0).empty());
  EXPECT_TRUE(repo_->CheckIfExists(1, "TEMP"));
  EXPECT_TRUE(repo_->CheckIfExists(1, "nope").error().Is(kErrPropNotFound));
  EXPECT_TRUE(repo_->CheckIfExists(2, "").error().Is(kErrNotFound));

  // A reload computes the same deadbands from what was stored.
  auto again = Reload();
  ASSERT_TRUE(again);
  EXPECT_DOUBLE_EQ((*again->FindAlarm(1, "temp", "high"))->alarm.Limits.Deadband, 1.75);
  EXPECT_DOUBLE_EQ((*again->FindAlarm(1, "count", "half"))->alarm.Limits.Deadband, 1);
  EXPECT_EQ((*again->FindAlarm(1, "mode", "t"))->alarm.Limits.Value->string_value(), "on");
}

TEST_P(RepositoryTest, UpdateAndDelete) {
  auto h = Create("temp", Standard("high", 70));
  ASSERT_TRUE(h);
  uint64_t id = h->alarm.ID;
  // The counter is set through the repository and on the shared handle. The update that follows
  // carries no count of its own and must leave the 4 in place.
  ASSERT_TRUE(repo_->UpdateActivationCounter(id, 4));
  h->alarm.Activations = 4;

  // An empty level means that the level is not being changed, so the updated alarm is still
  // "high". Naming a different one is refused in the cases below.
  Alarm change = Standard("", 75, "1");
  change.Title = "new";
  auto updated = repo_->UpdateAlarm(1, "temp", "high", change);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ((*updated)->alarm.Title, "new");
  EXPECT_EQ((*updated)->alarm.Level, "high");
  EXPECT_EQ((*updated)->alarm.Activations, 4u);
  EXPECT_TRUE((*updated)->changed);

  struct Case {
    Alarm alarm;
    const Error* want;
  };
  // Level and type are fixed once the alarm exists. A deadband needs a number limit, so text with
  // deadband "1" is incompatible, and 0.004 is 0.00 at two decimals and is refused. That last
  // error is the model's constant, not the one of the same name in persistence, hence the
  // qualifier.
  Alarm level = Standard("other", 1);
  Alarm type = Standard("", 1);
  type.Type = "average";
  Alarm text_band = Standard("", 1, "1");
  text_band.Limits.Value->set_string_value("x");
  Alarm tiny = Standard("", 1, "0.004");
  std::vector<Case> cases = {{level, &kErrAlarmLevelChanged},
                             {type, &kErrAlarmTypeChanged},
                             {text_band, &kErrIncompatibleValues},
                             {tiny, &alarming::kErrDeadbandParseError}};
  for (auto& c : cases) {
    auto r = repo_->UpdateAlarmById(id, c.alarm);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
  }

  // Setting the flag on the shared handle is enough for the repository to see the alarm as
  // enabled. Updating and deleting are then refused until it is cleared again.
  h->enabled = true;
  EXPECT_TRUE(repo_->UpdateAlarmById(id, Standard("", 1)).error().Is(kErrAlarmEnabled));
  EXPECT_TRUE(repo_->DeleteAlarm(1, "temp", "high").error().Is(kErrAlarmEnabled));
  h->enabled = false;

  // Gives the alarm a history row and a reaction, so that deleting it has dependent rows to take
  // along. The counts below can cover the whole tables because no other alarm exists in this
  // database.
  ASSERT_TRUE(repo_->PersistAlarmHistory(id, true, 5, user_));
  ASSERT_TRUE(repo_->CreateReactionForAlarm(id, Mail("s")));
  ASSERT_TRUE(repo_->DeleteAlarm(1, "temp", "high"));
  EXPECT_TRUE(repo_->FindAlarmById(id).error().Is(kErrNotFound));
  EXPECT_EQ(Query("SELECT COUNT(*) AS n FROM alarm_histories")[0]["n"].Int(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) AS n FROM reactions")[0]["n"].Int(), 0);
  EXPECT_TRUE(repo_->DeleteAlarm(1, "temp", "high").error().Is(kErrNotFound));
}

TEST_P(RepositoryTest, HistoryPeriodsAndKinds) {
  auto h = Create("temp", Standard("high", 70));
  ASSERT_TRUE(h);
  uint64_t id = h->alarm.ID;
  ASSERT_TRUE(repo_->PersistAlarmHistory(id, true, 1, user_));
  // Cycle 1 has not been activated yet, so there is nothing to acknowledge. That is answered with
  // the same error as acknowledging a cycle twice.
  EXPECT_TRUE(repo_->PersistAlarmHistoryAcknowledgement(id, 1, user_)
                  .error()
                  .Is(kErrAlarmAlreadyAcknowledged));
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, true, 1, "72.500"));
  // The cycle ends without a value, which the grouped history shows as "-". It can still be
  // acknowledged after its end, but once.
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, false, 1, ""));
  ASSERT_TRUE(repo_->PersistAlarmHistoryAcknowledgement(id, 1, user_));
  EXPECT_TRUE(repo_->PersistAlarmHistoryAcknowledgement(id, 1, user_)
                  .error()
                  .Is(kErrAlarmAlreadyAcknowledged));
  // The disabling row closes the first period and the next enabling opens a second one, so the
  // seven rows written here are grouped into two periods.
  ASSERT_TRUE(repo_->PersistAlarmHistory(id, false, 1, user_));
  ASSERT_TRUE(repo_->PersistAlarmHistory(id, true, 2, user_));
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, true, 2, "80.000"));

  auto grouped = repo_->LoadAlarmHistory(1, "temp", "high");
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->size(), 2u);
  const auto& first = (*grouped)[0];
  // The two times may be equal, since the rows are written right after one another.
  EXPECT_TRUE(first.Enabled > 0 && first.Disabled >= first.Enabled);
  ASSERT_EQ(first.Activations.size(), 1u);
  EXPECT_EQ(first.Activations[0].ActivationValue, "72.500");
  EXPECT_EQ(first.Activations[0].DeactivationValue, "-");
  EXPECT_EQ(first.Activations[0].AcknowledgedBy, "admin");
  // A period without a disabling row is still open and reports 0 as its end.
  EXPECT_EQ((*grouped)[1].Disabled, 0);
  EXPECT_EQ((*grouped)[1].Activations.at(0).Cycle, 2u);

  // Without their user the rows of enabling, disabling and acknowledging keep their kinds.
  ASSERT_TRUE(Exec("UPDATE alarm_histories SET user_id = NULL"));
  auto flat = repo_->LoadFlatHistoryList(1, "", "");
  ASSERT_TRUE(flat);
  std::vector<std::string> ops;
  for (const auto& e : *flat) ops.push_back(e.Operation);
  EXPECT_EQ(ops, (std::vector<std::string>{"enabled", "activated", "deactivated", "acknowledged",
                                           "disabled", "enabled", "activated"}));
  EXPECT_EQ(repo_->LoadAlarmHistory(1, "temp", "high")->size(), 2u);

  // An unknown thing, an unknown property and an unknown level on a known property are all not
  // found, rather than an empty history.
  for (auto [thing, prop, level] : {std::tuple{2, "", ""}, {1, "nope", ""}, {1, "temp", "low"}}) {
    EXPECT_TRUE(repo_->LoadAlarmHistory(thing, prop, level).error().Is(kErrNotFound)) << prop;
  }

  // The last period is open: the alarm is enabled after a reload; one never enabled is not.
  ASSERT_TRUE(Create("count", Standard("x", 1)));
  auto again = Reload();
  EXPECT_TRUE((*again->FindAlarm(1, "temp", "high"))->enabled);
  EXPECT_FALSE((*again->FindAlarm(1, "count", "x"))->enabled);
}

TEST_P(RepositoryTest, ReactionsAndTemplates) {
  auto h = Create("temp", Standard("high", 70));
  auto other = Create("temp", Standard("low", 10));
  ASSERT_TRUE(h && other);
  uint64_t id = h->alarm.ID;

  TemplateInput hook_tmpl;
  hook_tmpl.tmpl.Title = "hook";
  hook_tmpl.has_title = true;
  hook_tmpl.tmpl.Type = "hook";
  models::WebHookReactionConfig hc;
  hc.Url = "http://a.example.com";
  hc.HttpMethod = "post";
  hc.Header.UserAgent = "ua";
  hook_tmpl.tmpl.Config = models::ReactionConfig{"hook", hc};
  // The thing "oven" belongs to tenant 1; tenant 2 keeps a template of its own.
  ASSERT_TRUE(db_->Exec("INSERT INTO tenants (id, name) VALUES (2, 'other')"));
  auto tmpl = repo_->CreateTemplate(1, hook_tmpl);
  auto foreign = repo_->CreateTemplate(2, hook_tmpl);
  ASSERT_TRUE(tmpl && foreign);

  // Another tenant's template is not there for tenant 1: not listed, read, changed, deleted or
  // named by a reaction.
  ASSERT_EQ(repo_->FindTemplates(1)->size(), 1u);
  EXPECT_EQ(repo_->FindTemplates(1)->at(0).ID, tmpl->ID);
  EXPECT_TRUE(repo_->FindTemplate(1, foreign->ID).error().Is(kErrNotFound));
  EXPECT_TRUE(repo_->UpdateTemplate(1, foreign->ID, hook_tmpl).error().Is(kErrNotFound));
  EXPECT_TRUE(repo_->DeleteTemplate(1, foreign->ID).error().Is(kErrNotFound));
  // No tenant is passed here: it follows from the alarm, whose thing belongs to tenant 1, so the
  // foreign template stays hidden on this path too.
  EXPECT_TRUE(repo_->FindTemplateOfAlarm(id, foreign->ID).error().Is(kErrNotFound));
  EXPECT_EQ(repo_->FindTemplateOfAlarm(id, tmpl->ID)->ID, tmpl->ID);
  // Naming another tenant's template gets the same error as naming id 999 below, which does not
  // exist, so the answer does not reveal that the template is there.
  ReactionInput foreign_hook;
  foreign_hook.reaction.Type = "hook";
  foreign_hook.reaction.TemplateID = foreign->ID;
  foreign_hook.reaction.Config = models::ReactionConfig{"hook", std::monostate{}};
  EXPECT_TRUE(repo_->CreateReactionForAlarm(id, foreign_hook).error().Is(kErrTemplateNotFound));
  EXPECT_EQ(repo_->FindTemplate(2, foreign->ID)->Title, "hook");

  EXPECT_TRUE(
      repo_->CreateReactionForAlarm(id, Mail("s", tmpl->ID)).error().Is(kErrTemplateTypeChanged));
  EXPECT_TRUE(repo_->CreateReactionForAlarm(id, Mail("s", 999)).error().Is(kErrTemplateNotFound));
  auto without_address = Mail("s");
  // std::get works here because Mail without a template holds an email config; with a template it
  // would hold std::monostate and throw.
  std::get<models::EmailReactionConfig>(without_address.reaction.Config->data).Address.reset();
  auto refused = repo_->CreateReactionForAlarm(id, without_address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "address is required");

  auto mail = repo_->CreateReactionForAlarm(id, Mail("s"));
  ASSERT_TRUE(mail) << mail.error().Text();
  ReactionInput subject;
  models::EmailReactionConfig new_subject;
  new_subject.Subject = "new";
  subject.reaction.Config = models::ReactionConfig{"email", new_subject};
  auto changed = repo_->UpdateReactionOfAlarm(id, mail->ID, subject);
  ASSERT_TRUE(changed) << changed.error().Text();
  const auto& e = std::get<models::EmailReactionConfig>(changed->Config->data);
  EXPECT_EQ(e.Subject, "new");
  EXPECT_EQ(e.Address, "a@b.co");
  EXPECT_EQ(changed->Title, "mail");
  EXPECT_EQ(repo_->FindReactions(1, "temp", "high")->at(mail->ID).Title, "mail");

  // The reaction exists but belongs to "high". Reached through "low" on the same property it can
  // be neither changed, deleted nor read.
  EXPECT_TRUE(
      repo_->UpdateReactionOfAlarm(other->alarm.ID, mail->ID, subject).error().Is(kErrWrongAlarm));
  EXPECT_TRUE(repo_->DeleteReactionFromAlarm(other->alarm.ID, mail->ID).error().Is(kErrWrongAlarm));
  EXPECT_TRUE(repo_->FindReactionByAlarmId(other->alarm.ID, mail->ID).error().Is(kErrWrongAlarm));

  // A hook on the template leaves its settings to it; the template stays while it is used.
  ReactionInput on_tmpl;
  on_tmpl.reaction.Type = "hook";
  on_tmpl.reaction.TemplateID = tmpl->ID;
  on_tmpl.reaction.Config = models::ReactionConfig{"hook", std::monostate{}};
  auto hook = repo_->CreateReactionForAlarm(id, on_tmpl);
  ASSERT_TRUE(hook) << hook.error().Text();
  EXPECT_TRUE(repo_->DeleteTemplate(1, tmpl->ID).error().Is(kErrReferencedTemplate));

  // The merge reaches into the nested header: the user agent is replaced while the URL, which this
  // input leaves out, is kept.
  TemplateInput ua;
  models::WebHookReactionConfig only_ua;
  only_ua.Header.UserAgent = "new";
  ua.tmpl.Config = models::ReactionConfig{"hook", only_ua};
  auto merged = repo_->UpdateTemplate(1, tmpl->ID, ua);
  ASSERT_TRUE(merged) << merged.error().Text();
  const auto& m = std::get<models::WebHookReactionConfig>(merged->Config->data);
  EXPECT_EQ(m.Url, "http://a.example.com");
  EXPECT_EQ(m.Header.UserAgent, "new");
  EXPECT_EQ(merged->Title, "hook");

  h->enabled = true;
  EXPECT_TRUE(repo_->DeleteReactionFromAlarm(id, hook->ID).error().Is(kErrAlarmEnabled));
  h->enabled = false;
  // Removing the hook frees the template, so the deletion refused earlier now succeeds.
  ASSERT_TRUE(repo_->DeleteReactionFromAlarm(id, hook->ID));
  EXPECT_TRUE(repo_->DeleteTemplate(1, tmpl->ID));
  EXPECT_TRUE(repo_->DeleteTemplate(1, tmpl->ID).error().Is(kErrNotFound));

  ASSERT_TRUE(repo_->PersistReactionExecution(*mail, Error::New("boom")));
  EXPECT_EQ(Query("SELECT error FROM reaction_execution_histories")[0]["error"].Text(), "boom");
  // The mail is the one reaction left, so the hook's deletion reached the database and not just
  // the memory of repo_.
  auto reloaded = Reload();
  EXPECT_EQ((*reloaded->FindReactionsByAlarmId(id)).size(), 1u);
}

TEST_P(RepositoryTest, AStartEndsTheCyclesTheLastRunLeftOpen) {
  auto h = Create("temp", Standard("high", 70));
  ASSERT_TRUE(h);
  const uint64_t id = h->alarm.ID;
  // Cycle 1 was left open by a kill; 2 ended with a value; 3 ended with the disabling (after
  // an acknowledgement); 4 was active at the last stop.
  ASSERT_TRUE(repo_->PersistAlarmHistory(id, true, 1, user_));
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, true, 1, "80.000"));
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, true, 2, "81.000"));
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, false, 2, "60.000"));
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, true, 3, "82.000"));
  ASSERT_TRUE(repo_->PersistAlarmHistoryAcknowledgement(id, 3, user_));
  ASSERT_TRUE(repo_->PersistAlarmHistory(id, false, 3, user_));
  ASSERT_TRUE(repo_->PersistAlarmHistory(id, true, 4, user_));
  ASSERT_TRUE(repo_->PersistAlarmActivation(id, true, true, 4, "83.000"));
  // A second start finds nothing left to end.
  for (int start = 0; start < 2; ++start) {
    repo_ = Reload();
    ASSERT_TRUE(repo_);
    // Cycles 2 and 3 already have an end, so a restart row is due for 1 and 4 alone. The count is
    // still two after the second pass, which shows that the rows are not written again.
    auto rows = Query(
        "SELECT enabled, activated, cycle FROM alarm_histories WHERE value_string = 'server "
        "restarted' ORDER BY cycle");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["cycle"].Int(), 1);
    EXPECT_EQ(rows[1]["cycle"].Int(), 4);
    EXPECT_FALSE(rows[1]["activated"].Bool());
    EXPECT_TRUE(rows[1]["enabled"].Bool());  // the alarm stays enabled
  }
  auto history = repo_->LoadAlarmHistory(1, "temp", "high");
  ASSERT_TRUE(history);
  // The restart rows open no period of their own: cycles 1 to 3 lie in the first, cycle 4 in the
  // second, whose first activation is therefore the one ended by the restart.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->back().Activations.at(0).DeactivationValue, kRestartedText);
  EXPECT_TRUE((*repo_->FindAlarmById(id))->enabled);
}

TEST_P(RepositoryTest, RepeatIntervalsHaveAFloor) {
  auto h = Create("temp", Standard("high", 70));
  ASSERT_TRUE(h);
  auto repeating = [](const std::string& every) {
    ReactionInput in = Mail("s");
    in.reaction.HasInterval = true;
    in.reaction.Intervals.Repeat = every;
    return in;
  };
  // A second repository over the same database with a floor of 10ms, while repo_ keeps the default
  // of 1s. It is made after the alarm, so it can find that alarm.
  auto low = Repository::New(db_->db(), std::chrono::milliseconds(10));
  ASSERT_TRUE(low);
  struct Case {
    Repository* repo;
    const char* every;
    const char* refusal;  // null: taken
  } cases[] = {
      {repo_.get(), "1ns", "the repeat interval must be at least 1s"},
      {repo_.get(), "0s", "the repeat interval must be at least 1s"},
      {repo_.get(), "999ms", "the repeat interval must be at least 1s"},
      {repo_.get(), "1s", nullptr},
      {low->get(), "5ms", "the repeat interval must be at least 10ms"},
      {low->get(), "10ms", nullptr},
  };
  // The floor itself is allowed: 1s and 10ms pass, 999ms does not, and 0s is refused rather than
  // read as no repetition. The text names the floor of the repository asked, yet Is still matches
  // the shared constant.
  for (const auto& c : cases) {
    auto r = c.repo->CreateReactionForAlarm(h->alarm.ID, repeating(c.every));
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.every << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.every;
    EXPECT_TRUE(r.error().Is(kErrRepeatTooShort));
    EXPECT_EQ(r.error().Text(), c.refusal);
  }
}

// Instantiates the tests once for each backend, with the backend's name as suffix. GoogleTest
// requires these suffixes to be unique and made of characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(Backends, RepositoryTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::alarming::persistence
