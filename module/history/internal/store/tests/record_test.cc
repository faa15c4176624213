#include "module/history/internal/store/record.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/utils/value.h"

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
  // Plain values are written without the full decoding: their records are checked as closely.
  for (const auto& plain : {EncodeSample({5, J("1.5")}), EncodeSample({5, J(R"("bc")")}),
                            EncodeSample({5, J("true")}), EncodeSample({5, std::nullopt})}) {
    broken.push_back(plain + "x");
    broken.push_back(plain.substr(0, plain.size() - 1));
  }
  for (const auto& b : broken) {
    auto r = DecodeSample(b);
    EXPECT_TRUE(!r && r.error().Is(kErrBadRecord)) << testing::PrintToString(b);
    values::PropertyHistory page;
    std::string out;
    values::PageEncoder encoder(page, out);
    Status written = WriteSample(b, encoder);
    EXPECT_TRUE(!written && written.error().Is(kErrBadRecord)) << testing::PrintToString(b);
  }
}

// A page written straight from records reads exactly as the page of the decoded samples, in
// every time format.
TEST(Record, WrittenSampleIsTheEncodedSample) {
  Value nan;
  nan.set_number_value(std::nan(""));
  Value infinite;
  infinite.set_number_value(-INFINITY);
  const HistoricalValue samples[] = {
      {1634026398123, std::nullopt},
      {0, J("null")},
      {1, J("-2.5e300")},
      {2, J("23")},
      {3, J("0.1")},
      {4, J("1e-7")},
      {5, nan},
      {6, infinite},
      {7, J(R"("a <b> & \"c\" \u0001 ü")")},
      {8, J(R"("")")},
      {9, J("true")},
      {10, J("false")},
      {11, J(R"({"z":1,"a":[true,{"m":"<"}],"k":{}})")},
      {12, J("[]")},
      {-1, J(R"([[1,2],{"b":null,"a":"x"}])")},
  };
  for (const char* format : {"rfc3339", "simple", "unix"}) {
    values::PropertyHistory page;
    page.Format = format;
    page.ThingId = 7;
    page.Cursor = values::Cursor{"after", ""};
    page.Items.assign(std::begin(samples), std::end(samples));
    page.Amount = static_cast<int64_t>(page.Items.size());
    auto want = values::Encode(page);
    ASSERT_TRUE(want) << format;

    std::string got;
    values::PageEncoder encoder(page, got);
    encoder.Head();
    for (const auto& s : samples) ASSERT_TRUE(WriteSample(EncodeSample(s), encoder)) << s.MeasureTS;
    encoder.Tail();
    EXPECT_EQ(got, *want) << format;
  }
  // A value without a kind has no JSON form either way.
  values::PropertyHistory page;
  std::string out;
  values::PageEncoder encoder(page, out);
  Status written = WriteSample(EncodeSample({1, Value()}), encoder);
  EXPECT_TRUE(!written && written.error().Is(utils::kErrValueWithoutKind));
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
  // The samples of one millisecond follow one another in the order of their sequence; a key
  // without one (as older releases wrote them all) is the first.
  const std::vector<std::string> ordered = {SampleKey(*p, 5),      SampleKey(*p, 5, 1),
                                            SampleKey(*p, 5, 256), LastSampleKey(*p, 5),
                                            SampleKey(*p, 6),      SampleKey(*p, -1)};
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
  EXPECT_EQ(SampleKey(*p, 5, 0), SampleKey(*p, 5));
  EXPECT_EQ(SampleSequence(*p, SampleKey(*p, 5)), 0u);
  EXPECT_EQ(SampleSequence(*p, SampleKey(*p, 5, 70000)), 70000u);
  EXPECT_EQ(SampleSequence(*p, *p + "x"), std::nullopt);
  // A name too long for a key with a sequence is refused for writing, still read by its prefix.
  EXPECT_TRUE(CheckWritableName(std::string(489, 'x')));
  EXPECT_TRUE(CheckWritableName(std::string(490, 'x')).error().Is(kErrBadPropertyName));
  EXPECT_TRUE(PropertyPrefix(1, "").error().Is(kErrBadPropertyName));
  EXPECT_TRUE(PropertyPrefix(1, std::string(494, 'x')).error().Is(kErrBadPropertyName));
  EXPECT_TRUE(PropertyPrefix(1, std::string(493, 'x')));
}

}  // namespace
}  // namespace veyra::module::history::store
