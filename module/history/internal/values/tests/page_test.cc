/*
 * Checks the JSON text of pages byte by byte through Encode and EncodeError. J and Page make the
 * inputs: a protobuf value from JSON text, and a page over one fixed hour with both cursor tokens,
 * to which the tests add samples. Some tests compare whole documents; others look at single items,
 * to pin numbers and times at the edges where their form changes, and to compare times written in
 * a row with the same times written alone.
 */
#include "module/history/internal/values/page.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/utils/value.h"

namespace veyra::module::history::values {
namespace {

using google::protobuf::Value;

// Text that does not parse fails the test, but J still returns a value and the test goes on.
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
  // The 900 milliseconds must not show: the end is expected as 09:13:18, exactly an hour after the
  // start.
  page.Query.End = Time(std::chrono::seconds(1634029998) + std::chrono::milliseconds(900));
  page.Cursor = Cursor{"AFTER", "BEFORE"};
  return page;
}

TEST(Page, MembersSortedIndentedAndTimesInTheFormat) {
  PropertyHistory page = Page("rfc3339");
  // `b` comes before `a` here and after it in the expected text. The 123 milliseconds of the first
  // time are dropped, and the sample without a value must come out as null.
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
  // Times are bare numbers in `unix` and quoted in the other two; `iso` gives the form that
  // `rfc3339` has in the other tests.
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
  // The first sample and the list's first element are fine, so the error has to come up from
  // inside the list through Write, Item and Encode.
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

// The text of one sample's number and time, pinned for every format: the page's bytes are an
// interface, whatever writes them.
TEST(Page, NumbersAndTimesAsWritten) {
  auto item = [](const std::string& format, const HistoricalValue& sample) {
    PropertyHistory page = Page(format);
    page.Items = {sample};
    page.Amount = 1;
    auto doc = Encode(page);
    EXPECT_TRUE(doc);
    // Here only the item has four blanks before its opening brace; those of cursor and query
    // follow a name on the same line. The end mark is a line feed, four blanks and a brace, hence
    // the 6 added below.
    size_t from = doc->find("    {\n");
    size_t to = doc->find("\n    }", from);
    return doc->substr(from, to + 6 - from);
  };
  auto sample_text = [](const std::string& time, const std::string& value) {
    return "    {\n      \"measure_time\": " + time + ",\n      \"value\": " + value + "\n    }";
  };
  struct Number {
    double in;
    std::string text;
  };
  // The pairs around 1e-6 and 1e21 mark where the exponent form begins. Large numbers get the
  // fewest digits that read back as the same double, then zeros: 2^60 is 1152921504606846976 and
  // is written 1152921504606847000.
  const Number numbers[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {23, "23"},
      {-23, "-23"},
      {20.1, "20.1"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740991, "9007199254740991"},
      {9007199254740994, "9007199254740994"},
      {123456789012345678.0, "123456789012345680"},
      {0x1p60, "1152921504606847000"},
      {4503599627370495.5, "4503599627370495.5"},
      {1e15 + 0.25, "1000000000000000.2"},
      {std::nan(""), R"("NaN")"},
      {INFINITY, R"("Infinity")"},
      {-INFINITY, R"("-Infinity")"},
  };
  for (const auto& n : numbers) {
    Value v;
    v.set_number_value(n.in);
    EXPECT_EQ(item("unix", {1, v}), sample_text("1", n.text)) << n.text;
  }

  struct Times {
    int64_t ts;
    std::string unix, rfc3339, simple;
  };
  // 1000000000000 is written as it stands, while the larger 1634026398123 loses its last three
  // digits. Likewise INT64_MAX is divided by 1000 and the negative INT64_MIN is kept whole. Years
  // are filled up to four characters, the minus sign counted, as in -001, and grow beyond that.
  const Times times[] = {
      {0, "0", "1970-01-01T00:00:00Z", "01.01.1970 00:00:00"},
      {-1, "-1", "1969-12-31T23:59:59Z", "31.12.1969 23:59:59"},
      {1634026398123, "1634026398", "2021-10-12T08:13:18Z", "12.10.2021 08:13:18"},
      {951868799, "951868799", "2000-02-29T23:59:59Z", "29.02.2000 23:59:59"},
      {253402300799, "253402300799", "9999-12-31T23:59:59Z", "31.12.9999 23:59:59"},
      {253402300800, "253402300800", "10000-01-01T00:00:00Z", "01.01.10000 00:00:00"},
      {-62135596800, "-62135596800", "0001-01-01T00:00:00Z", "01.01.0001 00:00:00"},
      {-62135596801, "-62135596801", "0000-12-31T23:59:59Z", "31.12.0000 23:59:59"},
      {-62167219201, "-62167219201", "-001-12-31T23:59:59Z", "31.12.-001 23:59:59"},
      {1000000000000, "1000000000000", "33658-09-27T01:46:40Z", "27.09.33658 01:46:40"},
      {INT64_MAX, "9223372036854775", "292278994-08-17T07:12:55Z", "17.08.292278994 07:12:55"},
      {INT64_MIN, "-9223372036854775808", "-292277022657-01-27T08:29:52Z",
       "27.01.-292277022657 08:29:52"},
  };
  for (const auto& t : times) {
    EXPECT_EQ(item("unix", {t.ts, std::nullopt}), sample_text(t.unix, "null")) << t.ts;
    EXPECT_EQ(item("rfc3339", {t.ts, std::nullopt}), sample_text('"' + t.rfc3339 + '"', "null"))
        << t.ts;
    EXPECT_EQ(item("simple", {t.ts, std::nullopt}), sample_text('"' + t.simple + '"', "null"))
        << t.ts;
  }
}

// A page's times are written one after another from what the one before left: each is the same
// text as the time written alone, across counted-up digits, days, years and jumps back.
TEST(Page, TimesInARowAsEachAlone) {
  std::vector<int64_t> times;
  // Three times from each start: 98 gains a digit, -1 passes zero, 86'399 passes midnight,
  // 951'868'798 goes from 29 February to 1 March, and 253'402'300'798 enters the year 10000. The
  // last start is in milliseconds, so it steps by 1000 to move a whole second.
  for (int64_t start : {int64_t{-3}, int64_t{-1}, int64_t{7}, int64_t{98}, int64_t{9'999'998},
                        int64_t{86'399}, int64_t{951'868'798}, int64_t{253'402'300'798},
                        int64_t{999'999'999'998}, int64_t{1'633'996'799'000}}) {
    for (int64_t i = 0; i < 3; ++i)
      times.push_back(start + i * (start > 1'000'000'000'000 ? 1000 : 1));
  }
  // A repeated time, steps back, two times one millisecond apart that fall in different seconds,
  // and the largest one.
  times.insert(times.end(), {5, 5, 4, 1'633'996'800'999, 1'633'996'801'000, 0, 1, INT64_MAX});
  for (const char* format : {"unix", "rfc3339", "simple"}) {
    PropertyHistory page = Page(format);
    for (int64_t ts : times) page.Items.push_back({ts, std::nullopt});
    page.Amount = static_cast<int64_t>(times.size());
    auto doc = Encode(page);
    ASSERT_TRUE(doc);
    size_t at = 0;
    for (int64_t ts : times) {
      std::string alone;
      AppendTimeJson(alone, ts, format);
      // The comma and line feed at the end make a longer time fail, which would otherwise match by
      // its beginning.
      const std::string want = "\"measure_time\": " + alone + ",\n";
      at = doc->find("\"measure_time\": ", at);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(doc->substr(at, want.size()), want) << format << " " << ts;
      // Moves off this match, so that the next search finds the following item.
      ++at;
    }
  }
}

// Pins the indent and the line feed at the end, which an error shares with a page.
TEST(Page, ErrorDocument) {
  EXPECT_EQ(EncodeError("not found"), "{\n  \"error\": \"not found\"\n}\n");
}

}  // namespace
}  // namespace veyra::module::history::values
