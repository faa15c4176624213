#include "module/history/internal/values/page.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>

#include "common/utils/value.h"

namespace veyra::module::history::values {
namespace {

using google::protobuf::Value;

Value J(const std::string& json) {
  Value v;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &v).ok()) << json;
  return v;
}

PropertyHistory Page(std::string format) {
  PropertyHistory page;
  page.Format = std::move(format);
  page.ThingId = 7;
  page.Query.Start = Time(std::chrono::seconds(1634026398));
  page.Query.End = Time(std::chrono::seconds(1634029998) + std::chrono::milliseconds(900));
  page.Cursor = Cursor{"AFTER", "BEFORE"};
  return page;
}

TEST(Page, MembersSortedIndentedAndTimesInTheFormat) {
  PropertyHistory page = Page("rfc3339");
  page.Items = {{1634026398123, J(R"({"b":[1.5,null,"<&>"],"a":{}})")},
                {1634026399000, std::nullopt},
                {1634026400000, J("23")}};
  page.Amount = 3;
  auto doc = Encode(page);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, R"({
  "amount": 3,
  "cursor": {
    "after": "AFTER",
    "before": "BEFORE"
  },
  "id": 7,
  "items": [
    {
      "measure_time": "2021-10-12T08:13:18Z",
      "value": {
        "a": {},
        "b": [
          1.5,
          null,
          "\u003c\u0026\u003e"
        ]
      }
    },
    {
      "measure_time": "2021-10-12T08:13:19Z",
      "value": null
    },
    {
      "measure_time": "2021-10-12T08:13:20Z",
      "value": 23
    }
  ],
  "query": {
    "end": "2021-10-12T09:13:18Z",
    "start": "2021-10-12T08:13:18Z"
  }
}
)");
}

TEST(Page, EmptyPageInEveryFormat) {
  struct Case {
    std::string format, start, end;
  };
  for (const auto& c : {Case{"unix", "1634026398", "1634029998"},
                        Case{"simple", R"("12.10.2021 08:13:18")", R"("12.10.2021 09:13:18")"},
                        Case{"iso", R"("2021-10-12T08:13:18Z")", R"("2021-10-12T09:13:18Z")"}}) {
    PropertyHistory page = Page(c.format);
    page.Cursor.reset();
    auto doc = Encode(page);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc,
              "{\n  \"amount\": 0,\n  \"cursor\": null,\n  \"id\": 7,\n  \"items\": [],\n"
              "  \"query\": {\n    \"end\": " +
                  c.end + ",\n    \"start\": " + c.start + "\n  }\n}\n")
        << c.format;
  }
}

TEST(Page, NonFiniteNumbersAreTextsAndAValueWithoutKindFails) {
  PropertyHistory page = Page("unix");
  Value list = J("[1]");
  list.mutable_list_value()->add_values();  // no kind
  page.Items = {{1, J("1")}, {2, list}};
  auto doc = Encode(page);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().Is(utils::kErrValueWithoutKind));

  Value nan;
  nan.set_number_value(std::nan(""));
  Value inf;
  inf.set_number_value(-INFINITY);
  page.Items = {{1, nan}, {2, inf}};
  doc = Encode(page);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find(R"("value": "NaN")"), std::string::npos);
  EXPECT_NE(doc->find(R"("value": "-Infinity")"), std::string::npos);
  EXPECT_NE(doc->find(R"("measure_time": 2,)"), std::string::npos);
}

TEST(Page, ErrorDocument) {
  EXPECT_EQ(EncodeError("not found"), "{\n  \"error\": \"not found\"\n}\n");
}

}  // namespace
}  // namespace veyra::module::history::values
