/*
 * Checks how plain C++ values become google.protobuf.Value, how Values become JSON, and how they
 * are cloned and merged. Table rows drive the larger tests: V parses JSON text into a Value, the
 * function under test runs, and J renders the result as compact text with sorted keys, so rows
 * compare as plain strings whatever order the protobuf map has. J prints null for a kind-less
 * Value as well, so the tests that need the difference look at kind_case instead. The small
 * records below supply the published-field cases.
 */
#include "common/utils/value.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace veyra::utils {
namespace {

using google::protobuf::util::MessageDifferencer;

// A Value from JSON text, "null" included; "absent" gives a kind-less value.
Value V(const std::string& json) {
  Value v;
  // JSON text can spell null but not a missing kind, so a bare word marks that case; it has to be
  // caught before the parser, which would reject it.
  if (json == "absent") return v;
  auto st = google::protobuf::util::JsonStringToMessage(json, &v);
  // EXPECT and not ASSERT, because ASSERT returns void and cannot be used in a function that
  // returns a Value.
  EXPECT_TRUE(st.ok()) << json;
  return v;
}

std::string J(const Value& v) { return FromValueJson(v); }

// Gives Sensor a base with a published tuple of its own, so that there is an inherited
// kValueFields to hide.
struct Inner {
  int x = 1;
  static constexpr auto kValueFields = std::tuple{ValueField{"X", &Inner::x}};
};

// Public fields Name and MaxValue; the embedded record and the private field are not published.
struct Sensor : Inner {
  std::string name = "t1";
  double max_value = 2.5;
  // Hides the tuple inherited from Inner. Without it Sensor would still count as a record, but the
  // OwnFields assertion in ToValue would stop the build, since the record type of the inherited
  // field is Inner.
  static constexpr auto kValueFields =
      std::tuple{ValueField{"Name", &Sensor::name}, ValueField{"MaxValue", &Sensor::max_value}};

 private:
  int hidden_ = 3;
};

struct AgentState {
  int32_t status = 0;
  std::string reason;
  static constexpr auto kValueFields = std::tuple{ValueField{"Status", &AgentState::status},
                                                  ValueField{"Reason", &AgentState::reason}};
};

// An empty tuple still makes a record. There is no field to add, yet ToValue has selected the
// struct kind by then, so the result is {} and not a kind-less value.
struct Empty {
  static constexpr auto kValueFields = std::tuple{};
};

TEST(ToValue, PlainValues) {
  int* null_ptr = nullptr;
  int seven = 7;
  std::unique_ptr<std::string> text = std::make_unique<std::string>("u");
  // Each element gets its own ToValue call, so the empty optional becomes a null element and keeps
  // its place in the list.
  std::vector<std::optional<int>> with_absent = {1, std::nullopt};
  // uint8_t is not among the types CharType names, so these bytes become a list of numbers and not
  // text.
  std::array<uint8_t, 2> bytes = {1, 255};
  int c_array[2] = {4, 5};
  std::vector<std::string> no_strings;

  struct Case {
    Value got;
    const char* want;
  };
  // Numbers pass through double: 2^53 is exact there and prints as 9.007199254740992e+15. Map keys
  // sort as text, so "-2" comes before "1" because '-' is the smaller byte. The Sensor rows show
  // neither x nor hidden_.
  const Case cases[] = {
      {ToValue(nullptr), "null"},
      {ToValue(std::nullopt), "null"},
      {ToValue(null_ptr), "null"},
      {ToValue(&seven), "7"},
      {ToValue(text), "\"u\""},
      {ToValue(true), "true"},
      {ToValue(int8_t{-8}), "-8"},
      {ToValue(uint64_t{1} << 53), "9.007199254740992e+15"},
      {ToValue(INT64_MIN), "-9.223372036854776e+18"},
      {ToValue(0.5f), "0.5"},
      {ToValue(1e6), "1e+06"},
      {ToValue("lit"), "\"lit\""},
      {ToValue(std::string_view("sv")), "\"sv\""},
      {ToValue(with_absent), "[1,null]"},
      {ToValue(bytes), "[1,255]"},
      {ToValue(c_array), "[4,5]"},
      {ToValue(no_strings), "[]"},
      {ToValue(std::map<int, std::string>{{1, "a"}, {-2, "b"}}), "{\"-2\":\"b\",\"1\":\"a\"}"},
      {ToValue(std::map<bool, int>{{true, 1}}), "{\"true\":1}"},
      {ToValue(std::unordered_map<double, int>{{1.5, 1}}), "{\"1.5\":1}"},
      {ToValue(std::map<std::string, std::vector<int>>{}), "{}"},
      {ToValue(std::variant<std::monostate, int, std::string>{std::string("v")}), "\"v\""},
      {ToValue(nlohmann::json::parse(R"({"a":[1,2.5,"x",null,true]})")),
       R"({"a":[1,2.5,"x",null,true]})"},
      {ToValue(Sensor{}), R"({"maxvalue":2.5,"name":"t1"})"},
      {ToValue(AgentState{}), R"({"reason":"","status":0})"},
      {ToValue(Empty{}), "{}"},
      {ToValue(std::vector<Sensor>(1)), R"([{"maxvalue":2.5,"name":"t1"}])"},
  };
  // A finished Value does not show which expression made it, so the index identifies a failing
  // row.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(J(cases[i].got), cases[i].want) << "case " << i;
  }
}

TEST(ToValue, WellKnownTypesAreTakenAsTheyAre) {
  Value v = V(R"({"a":1})");
  EXPECT_TRUE(MessageDifferencer::Equals(ToValue(v), v));
  EXPECT_EQ(J(ToValue(v.struct_value())), R"({"a":1})");
  EXPECT_EQ(J(ToValue(V("[1]").list_value())), "[1]");
  // A kind-less Value must not turn into null here: a merge ignores an absent update but stores a
  // null one over a non-struct.
  EXPECT_EQ(ToValue(Value()).kind_case(), Value::KIND_NOT_SET);
}

TEST(FromValue, JsonReadyValues) {
  struct Case {
    const char* value;
    const char* want;  // nlohmann's dump of FromValue
    const char* want_json;
  };
  // Both columns start from the same double. nlohmann marks it as a float, so 3 dumps as 3.0,
  // while FromValueJson writes 3; 1000000 has moved to an exponent there and 123456 has not.
  const Case cases[] = {
      {"absent", "null", "null"},
      {"null", "null", "null"},
      {"1000000", "1000000.0", "1e+06"},
      {"3", "3.0", "3"},
      {"0.5", "0.5", "0.5"},
      {"0.00001", "1e-05", "1e-05"},
      {"123456", "123456.0", "123456"},
      {"\"<a&b>\"", "\"<a&b>\"", "\"\\u003ca\\u0026b\\u003e\""},
      {"[true,null,{}]", "[true,null,{}]", "[true,null,{}]"},
      {R"({"b":{"c":[1.25]},"a":false})", R"({"a":false,"b":{"c":[1.25]}})",
       R"({"a":false,"b":{"c":[1.25]}})"},
  };
  for (const auto& c : cases) {
    Value v = V(c.value);
    EXPECT_EQ(FromValue(v).dump(), c.want) << c.value;
    EXPECT_EQ(FromValueJson(v), c.want_json) << c.value;
  }
  EXPECT_TRUE(FromValue(nullptr).is_null());
  EXPECT_EQ(FromValueJson(nullptr), "null");
  // Built by hand because JSON text has no number that V could parse into NaN.
  Value nan;
  nan.set_number_value(std::nan(""));
  EXPECT_EQ(FromValueJson(nan), "null") << "JSON has no NaN";
}

TEST(CloneValue, SharesNothing) {
  Value original = V(R"({"a":{"b":[1,{"c":"d"}]},"n":null})");
  Value clone = CloneValue(original);
  // Equality alone would also hold for a copy that shared its contents. The change that follows
  // replaces element 1 of the list, {"c":"d"}, in the clone, and the original must still print it.
  EXPECT_TRUE(MessageDifferencer::Equals(clone, original));
  (*clone.mutable_struct_value()->mutable_fields())["a"]
      .mutable_struct_value()
      ->mutable_fields()
      ->at("b")
      .mutable_list_value()
      ->mutable_values(1)
      ->set_string_value("changed");
  EXPECT_EQ(J(original), R"({"a":{"b":[1,{"c":"d"}]},"n":null})");
  EXPECT_EQ(CloneValue(Value()).kind_case(), Value::KIND_NOT_SET);
  EXPECT_EQ(CloneValue(nullptr).kind_case(), Value::KIND_NOT_SET);
}

TEST(RecursiveValueUpdate, Rules) {
  struct Case {
    const char* stored;
    const char* update;
    const char* want;
  };
  // In the first row b is a struct on both sides, so the merge goes inside: c is dropped for its
  // null, e is added and d stays. In the x rows {"y":null} is stored whole when x is missing or a
  // string, but against a stored struct the null for z means removal, and there is no z to remove.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"c":null,"e":4},"f":5})",
       R"({"a":1,"b":{"d":3,"e":4},"f":5})"},
      {R"({"a":1})", "5", R"({"a":1})"},                    // a struct is never replaced
      {R"({"a":1})", "absent", R"({"a":1})"},               //
      {"1", R"({"a":1})", R"({"a":1})"},                    // a non-struct takes the update
      {"[1,2]", "[3]", "[3]"},                              // lists are replaced, not merged
      {R"({"l":[1,2]})", R"({"l":[3]})", R"({"l":[3]})"},   //
      {R"({"a":null,"b":1})", R"({"b":2})", R"({"b":2})"},  // old nulls go
      {R"({"b":{"c":2},"d":1})", R"({"b":null})", R"({"d":1})"},
      {"{}", R"({"x":{"y":null}})", R"({"x":{"y":null}})"},  // added whole, nulls inside stay
      {R"({"x":{"y":1}})", R"({"x":{"z":null}})", R"({"x":{"y":1}})"},
      {R"({"x":"s"})", R"({"x":{"y":null}})", R"({"x":{"y":null}})"},
      {"\"s\"", "absent", "\"s\""},  // an absent update has nothing to give
      {"absent", "7", "7"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each row, because the update changes it in place.
    Value stored = V(c.stored);
    RecursiveValueUpdate(stored, V(c.update));
    EXPECT_EQ(J(stored), c.want) << c.stored << " <- " << c.update;
  }
  Value stored = V("1");
  RecursiveValueUpdate(stored, nullptr);
  EXPECT_EQ(J(stored), "1");
}

TEST(Builder, CollectsFields) {
  Builder b;
  // Set returns the builder, which lets the calls chain. The empty reason stays as an entry, since
  // an empty text is still a value.
  b.Set("status", 2).Set("reason", std::string()).Set("tags", std::vector<std::string>{"a"});
  EXPECT_EQ(J(b.Build()), R"({"reason":"","status":2,"tags":["a"]})");
  EXPECT_EQ(b.s().fields().size(), 3u);
}

}  // namespace
}  // namespace veyra::utils
