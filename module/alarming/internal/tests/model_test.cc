/*
 * Pins down how alarm bodies are decoded, how deadband texts become numbers and what the config,
 * status and history documents look like. The decoding and deadband tests run tables of inputs and
 * compare fields or error kinds. The document tests fill the structures by hand and compare the
 * serialized text, so key order, null members and escaping are part of what they hold fixed.
 */
#include "module/alarming/internal/model.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/writer.h"

namespace veyra::module::alarming {
namespace {

// An ordered_json keeps its keys in the order they were inserted, so each comparison made through
// this text also fixes the order of the keys.
std::string Compact(const nlohmann::ordered_json& doc) { return json::Write(doc); }

TEST(DecodeAlarm, NamesAndLimit) {
  auto a = DecodeAlarm(R"({"level":"High","severity":"Critical","title":"t","type":"Standard",
      "limit":{"value":70,"operator":"gt","deadband_input":"2,5","observetime":3}})");
  ASSERT_TRUE(a) << a.error().Text();
  // Letter case is settled field by field: level and type come back in lower case, the operator in
  // upper case, and severity as it was sent.
  EXPECT_EQ(a->Level, "high");
  EXPECT_EQ(a->Type, "standard");
  EXPECT_EQ(a->Severity, "Critical");  // the store lower-cases and checks it
  EXPECT_EQ(a->Limits.Operator, "GT");
  EXPECT_EQ(a->Limits.ObserveTime, 3u);
  // The comma in "2,5" counts as a decimal point, and the result is held twice: as a plain double
  // and as a protobuf value.
  EXPECT_DOUBLE_EQ(a->Limits.Deadband, 2.5);
  ASSERT_TRUE(a->Limits.DeadbandValue);
  EXPECT_DOUBLE_EQ(a->Limits.DeadbandValue->number_value(), 2.5);

  // A "novalue" alarm keeps the observe time alone.
  auto n = DecodeAlarm(R"({"level":"x","type":"NoValue","limit":{"value":null,
      "operator":"gt","deadband_input":"abc","observetime":100}})");
  // Decoding succeeds although "abc" is no number, and the operator "gt" comes back empty instead
  // of in upper case.
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->Limits.Value);
  EXPECT_EQ(n->Limits.Operator, "");
  EXPECT_EQ(n->Limits.ObserveTime, 100u);
}

// A limit value that is null, an object or missing altogether gives the same error. An average
// alarm is refused for having a deadband at all, even a well-formed "1".
TEST(DecodeAlarm, Failures) {
  struct Case {
    const char* body;
    const Error* want;  // null: a decoding failure of its own
  } cases[] = {
      {R"({"level":"a","limit":{"value":null}})", &kErrWrongValueType},
      {R"({"level":"a","limit":{"value":{"x":1}}})", &kErrWrongValueType},
      {R"({"level":"a"})", &kErrWrongValueType},
      {R"({"level":"a","type":"average","limit":{"value":1,"deadband_input":"1"}})",
       &kErrAverageDeadband},
      {R"({"level":"a","limit":{"value":1,"deadband_input":2}})", nullptr},
      {R"({"level":1})", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    auto a = DecodeAlarm(c.body);
    // Has to be an ASSERT: the lines below read the error, which exists only when decoding failed.
    ASSERT_FALSE(a) << c.body;
    if (c.want) {
      EXPECT_TRUE(a.error().Is(*c.want)) << c.body << ": " << a.error().Text();
    } else {
      // These bodies must fail with something other than the four model errors, so that malformed
      // JSON or a wrong JSON type can be told apart from a broken alarm rule.
      for (const Error* model : {&kErrWrongValueType, &kErrAverageDeadband, &kErrNoValueDeadband,
                                 &kErrDeadbandParseError}) {
        EXPECT_FALSE(a.error().Is(*model)) << c.body;
      }
    }
  }
}

// A percentage is taken of the limit and keeps its sign: 2.5% of 80 is 2, of -80 it is -2. The
// kept text has its comma replaced but not its space, so "2,5 %" becomes "2.5 %". "0.0%" passes
// while "0", "0%" and "0 %" do not; 100%, three decimals, a minus sign and an exponent are refused
// as well.
TEST(Deadband, Texts) {
  struct Case {
    double limit;
    const char* text;
    bool ok;
    double deadband;
    const char* shown;  // the string deadband kept, or "" for a number
  } cases[] = {
      {70, "2,5", true, 2.5, ""},    {80, "2,5 %", true, 2, "2.5 %"},
      {80, "2.5%", true, 2, "2.5%"}, {-80, "2.5%", true, -2, "2.5%"},
      {80, "0.0%", true, 0, "0.0%"}, {80, "0", false, 0, ""},
      {80, "0%", false, 0, ""},      {80, "0 %", false, 0, ""},
      {80, "100%", false, 0, ""},    {80, "12.345%", false, 0, ""},
      {80, "-3", false, 0, ""},      {80, "1e3", false, 0, ""},
  };
  for (const auto& c : cases) {
    models::Alarm a;
    a.Type = kTypeStandard;
    // The limit starts out empty, so a value has to be put in before a number can be set through
    // it.
    a.Limits.Value = google::protobuf::Value();
    a.Limits.Value->set_number_value(c.limit);
    auto st = AssignCorrectDeadbandValueType(a, c.text);
    ASSERT_EQ(static_cast<bool>(st), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(kErrDeadbandParseError)) << c.text;
      continue;
    }
    EXPECT_DOUBLE_EQ(a.Limits.Deadband, c.deadband) << c.text;
    // A protobuf value that holds a number returns an empty string here, which is how "" in the
    // table stands for a number.
    EXPECT_EQ(a.Limits.DeadbandValue->string_value(), c.shown) << c.text;
  }

  // A percentage of a text limit is ignored.
  models::Alarm text;
  text.Limits.Value = google::protobuf::Value();
  text.Limits.Value->set_string_value("on");
  ASSERT_TRUE(AssignCorrectDeadbandValueType(text, "5%"));
  // The call reports success yet stores nothing, so success alone does not mean that a deadband
  // was set.
  EXPECT_FALSE(text.Limits.DeadbandValue);
}

TEST(Documents, ConfigAndStatus) {
  HavocView v;
  auto& a = v.alarm;
  a.ID = 7;
  a.ThingID = 3;
  a.PropertyName = "temp";
  a.Level = "high";
  a.Severity = "critical";
  a.Title = "Too <hot>";
  a.Type = "standard";
  a.Limits.Operator = "GT";
  a.Limits.Value = google::protobuf::Value();
  a.Limits.Value->set_number_value(70);
  a.Limits.Deadband = 2.5;
  a.Limits.DeadbandValue = google::protobuf::Value();
  // A numeric deadband is written twice, as the number 2.5 and as the text "2.50" with two
  // decimals.
  a.Limits.DeadbandValue->set_number_value(2.5);
  v.thing = {3, "oven", "", "big"};
  models::Reaction r;
  r.ID = 4;
  r.Title = "hook";
  r.Type = "hook";
  r.AlarmID = 7;
  models::WebHookReactionConfig hook;
  hook.Url = "http://a.example.com";
  hook.HttpMethod = "GET";
  // The expected text shows asterisks in place of this value, so a change that lets the stored
  // credential into the document fails here.
  hook.Header.Authorization = "Bearer secret";
  r.Config = models::ReactionConfig{"hook", hook};
  v.reactions[4] = r;
  v.enabled = true;
  // Has no key in the expected config text, unlike `enabled`.
  v.triggered = true;

  auto doc = ConfigDocument(v);
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      Compact(*doc),
      R"({"description":"","enabled":true,"href":"/alarms/config/things/3/properties/temp/high",)"
      R"("id":7,"level":"high","limit":{"deadband":2.5,"deadband_input":"2.50",)"
      R"("observetime":0,"operator":"GT","value":70},"property":{"name":"temp","thing_id":3,)"
      R"("thing_name":"oven","thing_description":"big"},"reactions":[{"id":4,"title":"hook",)"
      R"("description":"","type":"hook","config":{"url":"http://a.example.com",)"
      R"("http_method":"GET","content":null,"header":{"authorization":"********",)"
      R"("content_type":null,"user_agent":null}},"alarm_id":7}],"severity":"critical",)"
      R"("title":"Too \u003chot\u003e","type":"standard"})");

  // A "novalue" alarm shows a null value; any other alarm without one cannot be written.
  a.Type = kTypeNoValue;
  // With limit and deadband cleared, both deadband keys must vanish from the document, while
  // "value" stays as null.
  a.Limits.Value.reset();
  a.Limits.DeadbandValue.reset();
  a.Limits.Deadband = 0;
  a.Limits.Operator = "";
  doc = ConfigDocument(v);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Compact((*doc)["limit"]), R"({"observetime":0,"operator":"","value":null})");
  a.Type = kTypeStandard;
  EXPECT_FALSE(ConfigDocument(v));

  // Of the four flags, two true and two false, the expected text carries three: `enabled` as true,
  // `activated` and `acknowledged` as false.
  AlarmStatus s{7,    "high", "temp", 3,    {3, "oven", "Oven", "big"}, "critical", "t",
                true, true,   false,  false};
  EXPECT_EQ(Compact(StatusDocument(s)),
            R"({"acknowledged":false,"activated":false,"enabled":true,"id":7,"level":"high",)"
            R"("property":{"name":"temp","thing_id":3,"thing_name":"oven","thing_title":"Oven"},)"
            R"("severity":"critical","title":"t"})");
}

TEST(Documents, History) {
  // Activation values are texts, so "72.500" keeps its zeros and "-" can stand where there is no
  // number. The inner {4, 2, 21} is reaction id, counter and time.
  AlarmHistory h{1, 10, 0, {{20, "72.500", 30, "-", 25, "admin", {{4, 2, 21}}, 2}}};
  EXPECT_EQ(Compact(HistoryDocument(h)),
            R"({"alarm_id":1,"enabled":10,"disabled":0,"activations":[{"activated":20,)"
            R"("activation_value":"72.500","deactivated":30,"deactivation_value":"-",)"
            R"("acknowledged":25,"acknowledged_by":"admin","reactions":[{"reaction_id":4,)"
            R"("reaction_counter":2,"triggered":21}],"cycle":2}]})");
  // The empty fourth member gets no key at all, rather than an empty string.
  EXPECT_EQ(Compact(FlatHistoryDocument({1, "enabled", 10, "", "admin", 1})),
            R"({"alarm_id":1,"operation":"enabled","time":10,"user":"admin","cycle":1})");
}

}  // namespace
}  // namespace veyra::module::alarming
