/*
 * The tests follow a property event on its way to an alarm's supervision. The trigger functions
 * are checked alone first: numbers give on, off or no change around a band, while texts and
 * booleans give a plain yes or no. The fixture then puts a processor before a real manager and
 * store, with recording supervisions behind them. Events go in with serialized payloads, and the
 * outcome is read from the recorder, the live flags and the history rows. Processor and manager
 * share one repository, so the handle a test holds is the one both work on.
 */
#include "module/alarming/internal/alarming/processor.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/boot/logger/testing/log_capture.h"
#include "common/database/connector.h"
#include "module/alarming/internal/alarming/tests/recording.h"
#include "module/alarming/internal/persistence/testing/fixture.h"

namespace veyra::module::alarming {
namespace {

using google::protobuf::Value;

models::Alarm Limit(const std::string& op, double limit, double deadband) {
  models::Alarm a;
  a.Limits.Operator = op;
  // An empty Value goes in first, so that the arrow below has an object to write the number to.
  a.Limits.Value = Value();
  a.Limits.Value->set_number_value(limit);
  a.Limits.Deadband = deadband;
  return a;
}

std::shared_ptr<const ::event::Event> Shared(::event::Event e) {
  return std::make_shared<const ::event::Event>(std::move(e));
}

// The band lies half on each side of the limit: 70 with a band of 4 has its edges at 68 and 72.
// For GT the upper edge is still no change while the lower one is already off. GE is the other way
// round at its edges: with 10 and 2, 11 is on, 9 is no change and 8.9 is off. LT and LE mirror
// this downwards.
TEST(NumberTrigger, HysteresisBandByOperator) {
  constexpr auto kOn = Trigger::kOn, kOff = Trigger::kOff, kNone = Trigger::kNone;
  // The EQ and NE cases have no unchanged zone. EQ 10 with a band of 2 is on from 9 to 11 and off
  // at 11.5; NE is off at 10 and on at 9 and 11. With a band of 0 both edges fall on the limit
  // itself, which is why NE 5 is on at 5.
  struct Case {
    const char* op;
    double limit, deadband, value;
    Trigger want;
  } cases[] = {
      // GT 70 with a band of 4: on above 72, off at 68 and below, unchanged between.
      {"GT", 70, 4, 72.5, kOn},
      {"GT", 70, 4, 71, kNone},
      {"GT", 70, 4, 72, kNone},
      {"GT", 70, 4, 68, kOff},
      {"GT", 70, 4, 69, kNone},
      {">", 70, 0, 70, kOff},
      // EQ and NE include both edges in their on range.
      {"EQ", 5, 0, 5, kOn},
      {"EQ", 5, 0, 5.001, kOff},
      {"NE", 5, 0, 5, kOn},
      {"NE", 5, 0, 9, kOn},
      {"EQ", 10, 2, 11, kOn},
      {"EQ", 10, 2, 9, kOn},
      {"EQ", 10, 2, 11.5, kOff},
      {"NE", 10, 2, 11, kOn},
      {"NE", 10, 2, 9, kOn},
      {"NE", 10, 2, 10, kOff},
      {"LT", 10, 2, 8.9, kOn},
      {"LT", 10, 2, 10, kNone},
      {"LT", 10, 2, 11, kOff},
      {"LE", 10, 2, 9, kOn},
      {"LE", 10, 2, 11, kNone},
      {"LE", 10, 2, 11.1, kOff},
      {"GE", 10, 2, 11, kOn},
      {"GE", 10, 2, 9, kNone},
      {"GE", 10, 2, 8.9, kOff},
      // An unknown operator counts as EQ.
      {"~", 5, 0, 5, kOn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckNumberTrigger(c.value, Limit(c.op, c.limit, c.deadband)), c.want)
        << c.op << " " << c.limit << "±" << c.deadband << " at " << c.value;
  }
}

TEST(TextAndBoolTriggers, EqualAndNotEqualOnly) {
  models::Alarm s;
  s.Limits.Value = Value();
  s.Limits.Value->set_string_value("on");
  s.Limits.Operator = "EQ";
  EXPECT_TRUE(CheckStringTrigger("on", s));
  // The comparison of texts respects case.
  EXPECT_FALSE(CheckStringTrigger("On", s));
  s.Limits.Operator = "!=";
  EXPECT_TRUE(CheckStringTrigger("On", s));
  // An ordering operator gives false for texts instead of comparing them: "zz" sorts after "on"
  // and would pass a real GT.
  s.Limits.Operator = "GT";
  EXPECT_FALSE(CheckStringTrigger("zz", s));

  models::Alarm b;
  b.Limits.Value = Value();
  b.Limits.Value->set_bool_value(true);
  b.Limits.Operator = "EQ";
  EXPECT_TRUE(CheckBoolTrigger(true, b));
  EXPECT_FALSE(CheckBoolTrigger(false, b));
  b.Limits.Operator = "NE";
  EXPECT_TRUE(CheckBoolTrigger(false, b));
  b.Limits.Value->set_number_value(1);  // a limit of another kind counts as false
  b.Limits.Operator = "EQ";
  // The limit is the number 1, yet it reads as false, so a sample of false equals it and a sample
  // of true would not.
  EXPECT_TRUE(CheckBoolTrigger(false, b));
}

using testing::Seen;

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = testing::OpenStore(db_);
    ASSERT_TRUE(repo_);
    manager_ = std::make_shared<AlarmManager>(repo_, testing::Recorder(seen_), boot::Logger());
    processor_ = std::make_unique<AlarmProcessor>(manager_, repo_, boot::Logger());
  }

  // Files an alarm and enables it, since a disabled one takes no value. A standard alarm is then
  // still without supervision until a value in range comes; a no-value alarm has one at once.
  HavocPtr Enabled(const std::string& prop, models::Alarm a) {
    auto h = repo_->CreateAlarm(1, prop, std::move(a));
    EXPECT_TRUE(h) << (h ? "" : h.error().Text());
    if (!h) return nullptr;
    EXPECT_TRUE(manager_->EnableAlarmById((*h)->alarm.ID, db_->user()));
    return *h;
  }

  // Builds an event as the processor reads it, with the value wrapped in a serialized ValueUpdated
  // inside the event's payload. Without a value the payload stays empty, which suits deletions and
  // tests that set their own bytes.
  static ::event::Event Event(::event::EventType type, const std::string& name,
                              std::optional<Value> value = std::nullopt) {
    ::event::Event ev;
    ev.set_type(type);
    ev.mutable_id()->set_thingid(1);
    ev.mutable_id()->set_name(name);
    ev.mutable_metadata()->set_timestamp(1000);
    if (value) {
      api::ValueUpdated u;
      *u.mutable_value() = *value;
      ev.set_event(u.SerializeAsString());
    }
    return ev;
  }
  static Value Number(double v) {
    Value out;
    out.set_number_value(v);
    return out;
  }
  static Value Text(const std::string& v) {
    Value out;
    out.set_string_value(v);
    return out;
  }
  Status Update(const std::string& name, const Value& v) {
    return processor_->ProcessEvent(Shared(Event(::event::PropertyUpdatedType, name, v)));
  }

  std::unique_ptr<testing::AlarmDb> db_;
  std::shared_ptr<persistence::Repository> repo_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<AlarmManager> manager_;
  // The last member, so it is destroyed first, before the fixture gives up the manager and the
  // repository.
  std::unique_ptr<AlarmProcessor> processor_;
};

TEST_F(ProcessorTest, NumbersStartAndEndTheSupervisionWithHysteresis) {
  auto h = Enabled("temp", testing::Standard("high", 70, "4"));
  ASSERT_TRUE(h);
  const uint64_t id = h->alarm.ID;
  // The event names the property with capitals; the alarm is filed in lower case.
  for (double v : {69.0, 72.5, 71.0, 73.0}) ASSERT_TRUE(Update("Temp", Number(v)));
  // The band runs from 68 to 72. 69 lies within it and starts nothing, 72.5 is on, 71 is within it
  // again, and 73 is on once more but meets a number alarm that is already triggered, so it is not
  // fed.
  EXPECT_EQ(seen_->fed[id], (std::vector<std::string>{"72.500"}));  // on once, then unchanged
  EXPECT_TRUE(h->triggered);
  // The supervision has to report a recorded activation, or the cancel would leave no end row to
  // look for.
  seen_->recorded[id] = true;
  ASSERT_TRUE(Update("Temp", Number(68)));
  EXPECT_EQ(seen_->cancelled[id], 1);
  EXPECT_FALSE(h->triggered);
  ASSERT_TRUE(Update("Temp", Number(69)));
  // 68 reached the lower edge and ended the supervision; 69 lies within the band and starts no new
  // one.
  EXPECT_EQ(seen_->fed[id].size(), 1u);
  auto rows = db_->Query("SELECT value_string FROM alarm_histories WHERE activated = ?", {false});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["value_string"].Text(), "68.000");

  // A value of another kind than the limit disables the alarm in memory and starts nothing.
  ASSERT_TRUE(Update("temp", Text("hot")));
  EXPECT_FALSE(h->enabled);
  ASSERT_TRUE(Update("temp", Number(80)));
  // 80 is well above 72 and would have been fed to an enabled alarm, so the unchanged count shows
  // that it is ignored.
  EXPECT_EQ(seen_->fed[id].size(), 1u);
}

TEST_F(ProcessorTest, EveryAlarmOfThePropertyIsEvaluated) {
  models::Alarm a = testing::Standard("a", 0), b = testing::Standard("b", 0);
  for (auto* x : {&a, &b}) {
    // A protobuf Value holds one kind at a time, so setting the text replaces the number that the
    // limit had.
    x->Limits.Value->set_string_value("on");
    x->Limits.Operator = "EQ";
  }
  models::Alarm nv = testing::Standard("c", 0);
  // This alarm is supervised from its enabling on, so its supervision is in place for the very
  // first value.
  nv.Type = kTypeNoValue;
  nv.Limits.ObserveTime = 1000;
  auto ha = Enabled("mode", a), hb = Enabled("mode", b), hn = Enabled("mode", nv);
  ASSERT_TRUE(ha && hb && hn);
  ASSERT_TRUE(Update("mode", Text("on")));
  ASSERT_TRUE(Update("mode", Text("on")));  // a triggered text alarm takes the newest sample
  EXPECT_EQ(seen_->fed[ha->alarm.ID].size(), 2u);
  // The first alarm's cancel does not keep the value from the second.
  ASSERT_TRUE(Update("mode", Text("off")));
  EXPECT_EQ(seen_->cancelled[ha->alarm.ID], 1);
  EXPECT_EQ(seen_->cancelled[hb->alarm.ID], 1);
  // The no-value alarm receives every value of any kind.
  EXPECT_EQ(seen_->fed[hn->alarm.ID], (std::vector<std::string>{"on", "on", "off"}));
}

TEST_F(ProcessorTest, DeletionsAndIgnoredEvents) {
  auto h = Enabled("temp", testing::Standard("high", 70));
  ASSERT_TRUE(h);
  // This starts a supervision, so that an event wrongly evaluated with its value of 10 would show
  // up as a cancel.
  ASSERT_TRUE(Update("temp", Number(90)));

  // Only property updates are evaluated.
  for (auto type :
       {::event::PropertyWroteType, ::event::ActionExecutedType, ::event::AgentConnectedType}) {
    ASSERT_TRUE(processor_->ProcessEvent(Shared(Event(type, "temp", Number(10)))));
  }
  EXPECT_EQ(seen_->cancelled[h->alarm.ID], 0);

  auto broken = Event(::event::PropertyUpdatedType, "temp");
  // These bytes do not parse as a protobuf message, so reading the value fails and ProcessEvent
  // returns the failure.
  broken.set_event("\xff\xff");
  EXPECT_FALSE(processor_->ProcessEvent(Shared(broken)));

  // A thing's new texts reach its alarms; a property's own update does not.
  google::protobuf::Struct texts;
  (*texts.mutable_fields())["name"] = Text("stove");
  (*texts.mutable_fields())["title"] = Number(3);
  auto changed = Event(::event::ConfigPropertiesUpdatedType, "");
  changed.set_event(texts.SerializeAsString());
  ASSERT_TRUE(processor_->ProcessEvent(Shared(changed)));
  EXPECT_EQ(h->thing.Name, "stove");
  // The title came as a number instead of a text, so it is passed over and the old one stays.
  EXPECT_EQ(h->thing.Title, "Oven");

  ASSERT_TRUE(processor_->ProcessEvent(Shared(Event(::event::PropertyDeletedType, "TEMP"))));
  // The supervision started by 90 is cancelled once and the alarms leave the store, although the
  // event names the property in capitals.
  EXPECT_EQ(seen_->cancelled[h->alarm.ID], 1);
  EXPECT_TRUE(repo_->FindAlarms(1, "temp").empty());
}

TEST_F(ProcessorTest, AStopIsNoErrorWhileAFailureIs) {
  // Two alarms, so that clearing both fails twice and the failures come joined.
  auto a = Enabled("temp", testing::Standard("high", 70));
  auto b = Enabled("temp", testing::Standard("higher", 80));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Update("temp", Number(90)));
  ASSERT_TRUE(a->triggered && b->triggered);

  boot::testing::LogCapture log;
  // It works on the same manager and repository as the fixture's processor, so the alarms
  // triggered above are within its reach.
  AlarmProcessor processor(manager_, repo_, boot::NewLogger());
  auto broken = Event(::event::PropertyUpdatedType, "temp");
  broken.set_event("\xff\xff");
  // Handle's outcome is read from the log here, while that of ProcessEvent was read from its
  // status.
  processor.Handle(Shared(broken));
  EXPECT_EQ(log.Count("error during alarm processing"), 1u);

  // The server's database ends its work with the serving context, before the bus stops.
  auto [serving, end_serving] = WithCancel(Context::Background());
  ASSERT_TRUE(db_->db()->Migrate(serving));
  end_serving();
  processor.Handle(Shared(Event(::event::PropertyUpdatedType, "temp", Number(10))));
  // 10 is off for the limits of 70 and 80, so one event clears both alarms. The flags fall
  // although the database has stopped, and the log count stays at the one line of the broken
  // event.
  EXPECT_FALSE(a->triggered || b->triggered);
  EXPECT_EQ(log.Count("error during alarm processing"), 1u) << log.Text();
}

}  // namespace
}  // namespace veyra::module::alarming
