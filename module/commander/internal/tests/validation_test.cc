/*
 * Pins down the rules that decide whether a command request is accepted: written values against
 * data type and bounds, payloads against read-only marks, and whole requests against command type,
 * sender and technology. The first two groups call their check directly with values built on the
 * spot. ValidateTest assembles a request around a technology that is looked up by name and passes
 * it to Validate. Most results are reduced to "ok" or the error text, so changing a message breaks
 * these tests too.
 */
#include "module/commander/internal/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/utils/value.h"

namespace veyra::module::commander::internal {
namespace {

using google::protobuf::Value;
using wot::DataType;

Value Num(double n) { return utils::ToValue(n); }

wot::Property Prop(DataType type) {
  wot::Property p(1, {.Name = "p", .Type = type});
  return p;
}

// Folds success and failure into one string, so that a table row needs a single expected value.
std::string Outcome(const wot::Property& p, const Value& v) {
  auto s = CheckWrittenValue(p, v);
  return s ? "ok" : s.error().Text();
}

TEST(CheckWrittenValue, NumbersByDataType) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    DataType type;
    double value;
    const char* want;
  };
  // The rows also fix the order of the checks: -0.5 for kUInt16 is reported as below zero and not
  // as a non-integer, so the sign is looked at first. The signed ranges are symmetric, with -127
  // accepted for kInt8 and -128 refused. A double cannot hold 2^63 - 1, and the nearest one, 2^63,
  // is accepted for kInt64. The largest float is about 3.4028e38, which lies between the two
  // finite kFloat32 rows.
  const Case cases[] = {
      {DataType::kInt8, 127, "ok"},
      {DataType::kInt8, -127, "ok"},
      {DataType::kInt8, 128, "out of value range"},
      {DataType::kInt8, -128, "out of value range"},
      {DataType::kInt8, 1.5, "value is not of an integer type"},
      {DataType::kInt8, nan, "value is not of an integer type"},
      {DataType::kUInt16, -1, "unsigned value below zero"},
      {DataType::kUInt16, -0.5, "unsigned value below zero"},
      {DataType::kUInt16, 65535, "ok"},
      {DataType::kUInt16, 65536, "out of value range"},
      {DataType::kUInt16, -kInf, "unsigned value below zero"},
      {DataType::kInt64, 9223372036854775808.0, "ok"},
      {DataType::kInt32, -2147483648.0, "out of value range"},
      {DataType::kFloat32, 3.4e38, "ok"},
      {DataType::kFloat32, 3.5e38, "out of value range"},
      {DataType::kFloat32, kInf, "out of value range"},
      {DataType::kFloat64, -kInf, "out of value range"},
      {DataType::kFloat64, nan, "ok"},
  };
  for (const auto& c : cases) {
    // The type and value are printed on failure because many rows share the same expected text.
    EXPECT_EQ(Outcome(Prop(c.type), Num(c.value)), c.want)
        << static_cast<int>(c.type) << " " << c.value;
  }
}

TEST(CheckWrittenValue, KindsBoundsAndUnknownTypes) {
  wot::Property bounded = Prop(DataType::kFloat64);
  bounded.Redefine([](wot::PropertyDefinition& d) {
    d.Minimum.Set(Num(10));
    d.Maximum.Set(Num(20));
  });
  // Both bounds belong to the range: exactly 10 and exactly 20 pass.
  EXPECT_EQ(Outcome(bounded, Num(10)), "ok");
  EXPECT_EQ(Outcome(bounded, Num(20)), "ok");
  EXPECT_EQ(Outcome(bounded, Num(9.99)), "value less than defined minimum");
  EXPECT_EQ(Outcome(bounded, Num(20.01)), "value greater than defined maximum");
  // A bound that is no number counts as 0.
  wot::Property odd = Prop(DataType::kInt16);
  odd.Redefine([](wot::PropertyDefinition& d) { d.Minimum.Set(utils::ToValue("x")); });
  // With the minimum taken as 0, -1 falls below it although it fits the integer type.
  EXPECT_EQ(Outcome(odd, Num(-1)), "value less than defined minimum");

  // A text is not converted, even when it spells a number that would fit.
  EXPECT_EQ(Outcome(Prop(DataType::kInt8), utils::ToValue("1")), "wrong value");
  // A property of type kNil puts no demand on the kind of value.
  EXPECT_EQ(Outcome(Prop(DataType::kNil), utils::ToValue("anything")), "ok");
  EXPECT_EQ(Outcome(Prop(DataType::kString), utils::ToValue("s")), "ok");
  EXPECT_EQ(Outcome(Prop(DataType::kString), Num(1)), "wrong value");
  EXPECT_EQ(Outcome(Prop(DataType::kBoolean), utils::ToValue(true)), "ok");
  EXPECT_EQ(Outcome(Prop(DataType::kArray), utils::ToValue(std::vector<int>{1})), "ok");
  EXPECT_EQ(Outcome(Prop(DataType::kObject), utils::ToValue(std::vector<int>{1})), "wrong value");
  EXPECT_EQ(Outcome(Prop(static_cast<DataType>(77)), Num(1)), "wrong value");
  // A default-constructed Value has no kind set and is refused like a value of the wrong kind.
  EXPECT_EQ(Outcome(Prop(DataType::kFloat32), Value()), "wrong value");
}

TEST(CheckReadOnlyFlag, TouchesOnlyMarkedMembers) {
  Value whole = utils::ToValue(true);
  // The marks form a tree shaped like the payload. The check succeeds only when the payload
  // reaches a member marked true: the port does, the address beside it does not, and a null
  // endpoint ends before the port. A mark of true at the root, as in whole, covers even a plain
  // number.
  Value partial = utils::ToValue(nlohmann::json::parse(R"({"endpoint":{"port":true}})"));
  auto v = [](const char* text) { return utils::ToValue(nlohmann::json::parse(text)); };
  EXPECT_TRUE(CheckReadOnlyFlag(whole, v("1")));
  EXPECT_TRUE(CheckReadOnlyFlag(partial, v(R"({"endpoint":{"port":1}})")));
  EXPECT_FALSE(CheckReadOnlyFlag(partial, v(R"({"endpoint":{"address":"x"}})")));
  EXPECT_FALSE(CheckReadOnlyFlag(partial, v(R"({"endpoint":null})")));
  EXPECT_FALSE(CheckReadOnlyFlag(partial, v("null")));
}

// Requests on a thing of the real technologies.
class ValidateTest : public ::testing::Test {
 protected:
  CommandRequest Request(::cmd::CommandType type, const std::string& tech,
                         const std::string& sender = "things") {
    CommandRequest r;
    r.Command.set_type(type);
    r.Command.mutable_metadata()->set_senderid(sender);
    r.Command.mutable_id()->set_thingid(5);
    // The same list picks the technology and becomes the thing's type, so the two cannot disagree
    // within a request.
    std::vector<std::string> types{tech};
    auto found = dependencies::technologies::GetTechnology(types);
    EXPECT_TRUE(found);
    r.Technology = *found;
    r.Thing = wot::NewThing(5);
    // Validate requires a name, so the thing gets one here; ThingCheck clears it to see the
    // refusal.
    r.Thing.Name = "pump";
    r.Thing.Type = types;
    return r;
  }
  static std::string Check(const CommandRequest& r) {
    auto s = Validate(r);
    return s ? "ok" : s.error().Text();
  }
  static void SetStruct(CommandRequest& r, const char* json) {
    // The text has to be a JSON object, because struct_value gives an empty struct for a value of
    // another kind.
    r.Payload = Payload(utils::ToValue(nlohmann::json::parse(json)).struct_value());
  }
};

TEST_F(ValidateTest, ThingCheck) {
  auto r = Request(::cmd::ChangeConfigPropertiesType, "virtual.virtual");
  SetStruct(r, R"({"title":"x"})");
  EXPECT_EQ(Check(r), "ok");
  SetStruct(r, R"({"href":"x"})");
  EXPECT_EQ(Check(r), "the thing attribute href can not be set");
  // The mere presence of one of these members is refused, even with an empty object as its value.
  for (const char* member : {"properties", "actions", "events"}) {
    SetStruct(r, (std::string(R"({")") + member + R"(":{}})").c_str());
    EXPECT_EQ(Check(r), "properties, actions and events can not be updated or created this way");
  }
  r.Thing.Name.clear();
  // The payload is emptied as well, so the missing name is the only thing left to complain about.
  SetStruct(r, "{}");
  EXPECT_EQ(Check(r), "[(root): name is required]");
}

TEST_F(ValidateTest, PropertyCreationAndDeletion) {
  auto r = Request(::cmd::CreatePropertyType, "virtual.virtual");
  SetStruct(r, R"({"type":"int8"})");
  EXPECT_EQ(Check(r), "name property is missing on request");
  for (const char* bad : {"a/b", "a&b", "a?b"}) {
    r.Command.mutable_id()->set_name(bad);
    EXPECT_EQ(Check(r), "special characters (?,&,/) are not allowed") << bad;
  }
  for (const char* good : {"a-b", "a.b"}) {
    r.Command.mutable_id()->set_name(good);
    wot::Property p(5, {.Name = good, .Type = DataType::kInt8});
    // The property is placed in the thing under the name the command carries, so that both agree
    // when Validate runs.
    r.Thing.Properties.insert_or_assign(good, p);
    EXPECT_EQ(Check(r), "ok") << good;
  }

  // modbus.tcp marks last_poll read-only: only the gateway may delete it.
  auto del = Request(::cmd::DeletePropertyType, "modbus.tcp");
  del.Command.mutable_id()->set_name("last_poll");
  EXPECT_EQ(Check(del), "one or more attributes or properties are readOnly");
  // Same technology and same property as above; the sender alone turns the refusal into
  // acceptance.
  auto gw = Request(::cmd::DeletePropertyType, "modbus.tcp", "gateway");
  gw.Command.mutable_id()->set_name("last_poll");
  EXPECT_EQ(Check(gw), "ok");
}

TEST_F(ValidateTest, WriteCheckBySender) {
  struct Case {
    const char* sender;
    const char* tech;
    const char* want;
  };
  // Being the gateway does not help with a write, unlike the deletion of last_poll above. Only the
  // workflow sender gets past the read-only flag, and only on a virtual thing: the same sender is
  // refused for mqtt.generic.
  const Case cases[] = {
      {"things", "virtual.virtual", "one or more attributes or properties are readOnly"},
      {"gateway", "virtual.virtual", "one or more attributes or properties are readOnly"},
      {"workflow", "virtual.virtual", "ok"},
      {"workflow", "mqtt.generic", "one or more attributes or properties are readOnly"},
  };
  for (const auto& c : cases) {
    auto r = Request(::cmd::WritePropertyType, c.tech, c.sender);
    r.Command.mutable_id()->set_name("ro");
    wot::Property p(5, {.Name = "ro", .ReadOnly = true});
    r.Thing.Properties.emplace("ro", p);
    r.Payload = Payload(utils::ToValue(1));
    EXPECT_EQ(Check(r), c.want) << c.sender << " " << c.tech;
  }
  auto missing = Request(::cmd::WritePropertyType, "virtual.virtual");
  missing.Command.mutable_id()->set_name("nope");
  // The property is looked up by the command's name, and this thing has none, so the request fails
  // without a payload being set.
  EXPECT_EQ(Check(missing), "unknown property");

  auto config = Request(::cmd::ChangeConfigPropertiesType, "virtual.virtual");
  config.Command.mutable_id()->set_name("nope");
  // Validate is called directly because Check keeps only the text, and here the kind of error
  // matters: a configuration change naming an absent property must yield kErrNotFound.
  auto s = Validate(config);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(wot::kErrNotFound));
}

TEST_F(ValidateTest, ActionCheck) {
  auto r = Request(::cmd::ScheduleActionType, "modbus.tcp");
  r.Command.mutable_id()->set_name("nothing");
  EXPECT_EQ(Check(r), "action does not exist");
  // The action's presence under the commanded name is the only difference between the refused
  // request and the accepted one.
  r.Thing.Actions.emplace("nothing", wot::NewAction("nothing", "", ""));
  EXPECT_EQ(Check(r), "ok");
}

}  // namespace
}  // namespace veyra::module::commander::internal
