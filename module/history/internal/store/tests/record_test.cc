#include "module/history/internal/store/record.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>

namespace veyra::module::history::store {
namespace {

using google::protobuf::Value;
using values::HistoricalValue;

Value J(const std::string& json) {
  Value v;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &v).ok()) << json;
  return v;
}

TEST(Record, EverySampleReadsBackUnchanged) {
  Value kindless_inside = J(R"({"a":[1,{"b":null}],"c":{}})");
  kindless_inside.mutable_struct_value()
      ->mutable_fields()
      ->at("a")
      .mutable_list_value()
      ->add_values();
  (*kindless_inside.mutable_struct_value()->mutable_fields())["none"];
  Value nan;
  nan.set_number_value(std::nan(""));
  Value nested = J("1");
  for (int i = 0; i < 200; ++i) {
    Value outer;
    *outer.mutable_list_value()->add_values() = nested;
    nested = outer;
  }
  const HistoricalValue samples[] = {
      {1634026398123, std::nullopt},  // no value
      {-1, Value()},                  // a value without kind
      {0, J("null")},
      {1, J("-2.5e300")},
      {2, J(R"("text with \u0000 and ü")")},
      {3, J("true")},
      {4, J("false")},
      {5, J("{}")},
      {6, J("[]")},
      {7, J(R"("")")},
      {8, kindless_inside},
      {9, nested},
      {INT64_MAX, J(R"({"k":[[],[{}],"x"]})")},
      {INT64_MIN, J("0")},
  };
  for (const auto& s : samples) {
    auto back = DecodeSample(EncodeSample(s));
    ASSERT_TRUE(back) << s.MeasureTS;
    EXPECT_EQ(*back, s) << s.MeasureTS;
  }
  auto back = DecodeSample(EncodeSample({1, nan}));
  ASSERT_TRUE(back && back->Value);
  EXPECT_TRUE(std::isnan(back->Value->number_value()));
}

TEST(Record, BrokenRecordsFail) {
  const std::string good = EncodeSample({5, J(R"({"a":"bc"})")});
  std::vector<std::string> broken = {"", std::string(1, '\x01'), "\x02" + good.substr(1),
                                     good + "x", good.substr(0, good.size() - 1),
                                     // a struct of far more members than bytes follow
                                     good.substr(0, 9) + "\x07\xff\xff\x03"};
  for (const auto& b : broken) {
    auto r = DecodeSample(b);
    EXPECT_TRUE(!r && r.error().Is(kErrBadRecord)) << testing::PrintToString(b);
  }
}

TEST(Record, KeysKeepAPropertyTogetherInTimeOrder) {
  auto p = PropertyPrefix(1, "temp");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->substr(0, 8), ThingPrefix(1));
  EXPECT_LT(SampleKey(*p, 1), SampleKey(*p, 256));
  EXPECT_LT(SampleKey(*p, 1634026398123), SampleKey(*p, 1634026398124));
  // A longer name with the same start does not fall between the samples of "temp".
  auto longer = PropertyPrefix(1, "temperature");
  ASSERT_TRUE(longer);
  EXPECT_FALSE(SampleKey(*longer, 0) > SampleKey(*p, 0) &&
               SampleKey(*longer, 0) < SampleKey(*p, INT64_MAX));
  EXPECT_TRUE(PropertyPrefix(1, "").error().Is(kErrBadPropertyName));
  EXPECT_TRUE(PropertyPrefix(1, std::string(494, 'x')).error().Is(kErrBadPropertyName));
  EXPECT_TRUE(PropertyPrefix(1, std::string(493, 'x')));
}

}  // namespace
}  // namespace veyra::module::history::store
