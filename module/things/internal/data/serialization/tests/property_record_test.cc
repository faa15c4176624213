/*
 * Checks how things and properties turn into CSV cells and back, and how a row compares with a
 * stored property. Row() pads and parses hand-written cells, while Level() builds a property whose
 * attributes cover number, boolean, null, list and text values. Export cases read the cells of
 * PropertyRecords; the round trip and the difference cases feed such cells through FromCells again
 * and compare the result with a fresh Level(). Column numbers in the case tables count from zero
 * in the order of Columns().
 */
#include "module/things/internal/data/serialization/property_record.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/model/wot/tests/events.h"

namespace veyra::module::things::serialization {
namespace {

namespace wot = model::wot;
using google::protobuf::util::MessageDifferencer;
using wot::testing::J;
using wot::testing::S;

// A row from its cells, with the columns left out empty.
PropertyRecord Row(std::vector<std::string> cells) {
  // Lets a case stop at the last column it cares about; cells past the last column would be cut
  // off here without a message. Only cells that parse belong in this helper, so the failing ones
  // call FromCells directly.
  cells.resize(Columns().size());
  auto r = PropertyRecord::FromCells(cells);
  EXPECT_TRUE(r) << r.error().Text();
  return *r;
}

// Nine attributes leave the last of the ten attribute columns empty. "address" holds a number
// although a row reads that key as text, and "identifier" has leading zeros that a number would
// lose.
wot::Property Level() {
  wot::PropertyDefinition p{
      .Name = "level", .Title = "Fill; level", .ReadOnly = true, .Type = wot::DataType::kFloat64};
  p.Minimum.Set(J("0.5"));
  p.Maximum.Set(J("1000000"));
  // The list type is spelled out because a range-for cannot deduce one from nested braces.
  for (auto [key, json] :
       std::initializer_list<std::pair<const char*, const char*>>{{"interval", "0.5"},
                                                                  {"big", "1000000"},
                                                                  {"flag", "true"},
                                                                  {"nothing", "null"},
                                                                  {"list", "[1]"},
                                                                  {"address", "42"},
                                                                  {"identifier", "\"007\""},
                                                                  {"slot", "3"},
                                                                  {"name", "\"a;b\""}}) {
    p.Attributes.emplace(key, J(json));
  }
  return wot::Property(1, std::move(p));
}

// The two forms agree between 1e-04 and 1e+06 and part outside. The cases sit on both sides of
// each limit: 123456 and 1000000 above, 0.0001 and 0.00001 below.
TEST(PropertyRecord, TextForms) {
  struct Case {
    const char* json;
    const char* bound;
    const char* attribute;
  } cases[] = {
      {"5", "5", "5"},
      {"0.25", "0.25", "0.25"},
      {"-2.5", "-2.5", "-2.5"},
      {"123456", "123456", "123456"},
      {"1000000", "1000000", "1e+06"},
      {"1234567", "1234567", "1.234567e+06"},
      {"0.0001", "0.0001", "0.0001"},
      {"0.00001", "0.00001", "1e-05"},
      {"1e21", "1000000000000000000000", "1e+21"},
      {"\"text\"", "0", "text"},
      {"true", "0", ""},
      {"null", "0", ""},
      {"{\"a\":1}", "0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BoundText(J(c.json)), c.bound) << c.json;
    EXPECT_EQ(AttributeText(J(c.json)), c.attribute) << c.json;
  }
}

TEST(PropertyRecord, ExportRow) {
  wot::Thing thing = wot::NewThing(1);
  thing.Name = "tank";
  thing.Type = {"virtual.virtual", "extra"};
  thing.Properties.emplace("level", Level());
  wot::Property plain(1, {.Name = "plain", .Type = wot::DataType::kString});
  thing.Properties.emplace("plain", plain);
  auto rows = PropertyRecords(thing);
  ASSERT_EQ(rows.size(), 2u);
  // Attributes start at column 9 in byte order, so "address" leads and "slot" ends. The texts with
  // ";" stay unquoted in the cells, although the export uses that character as its delimiter.
  EXPECT_EQ(rows[0].Cells(),
            (std::vector<std::string>{"tank", "virtual.virtual,extra", "level", "float64", "0.5",
                                      "1000000", "", "true", "Fill; level", "address=42",
                                      "big=1e+06", "flag=", "identifier=007", "interval=0.5",
                                      "list=", "name=a;b", "nothing=", "slot=3", ""}));
  // Bounds, unit, title and attributes that are not set give empty cells, but the read-only cell
  // is still written as "false".
  EXPECT_EQ(rows[1].Cells(),
            (std::vector<std::string>{"tank", "virtual.virtual,extra", "plain", "string", "", "",
                                      "", "false", "", "", "", "", "", "", "", "", "", "", ""}));
}

TEST(PropertyRecord, CellsReadBack) {
  // The cell "null" gives a bound that is present with a null value, while an empty cell gives no
  // bound at all; "1e3" shows that an exponent is accepted on reading.
  auto r = Row({"t", "v", "p", "int32", "null", "1e3", "null", "1", "", "a=1"});
  EXPECT_EQ(r.Minimum->kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_EQ(r.Maximum->number_value(), 1000);
  EXPECT_EQ(r.Unit, std::string());
  EXPECT_EQ(r.Title, std::nullopt);
  EXPECT_EQ(r.ReadOnly, true);
  EXPECT_EQ(Row({"t", "", "", "", "", "", "", "F"}).ReadOnly, false);
  EXPECT_EQ(Row({"t"}).ReadOnly, std::nullopt);
  EXPECT_FALSE(Row({"t"}).Minimum);

  struct Bad {
    size_t column;
    const char* cell;
    const char* want;
  } bad[] = {
      {7, "yes", "read-only: \"yes\" is not a boolean"},
      {4, "abc", "minimum: \"abc\" is not a number"},
      {5, "1,5", "maximum: \"1,5\" is not a number"},
      {5, "+-1", "maximum: \"+-1\" is not a number"},
  };
  for (const auto& b : bad) {
    // All other cells stay empty, which parses, so a failure can only come from the one cell set
    // below.
    std::vector<std::string> cells(Columns().size());
    cells[b.column] = b.cell;
    auto got = PropertyRecord::FromCells(cells);
    ASSERT_FALSE(got) << b.cell;
    // The text names the column and quotes the cell, yet the error must still be recognized as
    // kErrBadCell by identity.
    EXPECT_EQ(got.error().Text(), b.want);
    EXPECT_TRUE(got.error().Is(kErrBadCell));
  }
}

TEST(PropertyRecord, Attributes) {
  auto attributes =
      Row({"t", "", "", "", "", "", "", "", "", "identifier=42", "address=7", "slot=42",
           "ratio=4.2", "neg=-3", "pos=+3", "flag", "a=b=c", "dup=1", "dup=x"})
          .ParseAttributes();
  // The text keeps the cell's own spelling while the value may be a number: "+3" stays "+3" as
  // text and becomes 3. Only the first "=" splits a cell, so "a=b=c" is the key "a" with "b=c".
  struct Case {
    const char* key;
    const char* text;
    const char* json;
  } cases[] = {
      {"identifier", "42", "\"42\""}, {"address", "7", "\"7\""}, {"slot", "42", "42"},
      {"ratio", "4.2", "\"4.2\""},    {"neg", "-3", "-3"},       {"pos", "+3", "3"},
      {"flag", "", "\"\""},           {"a", "b=c", "\"b=c\""},   {"dup", "x", "\"x\""},
  };
  // Ten cells give nine keys, because "dup" occurs twice and its later cell wins.
  EXPECT_EQ(attributes.size(), std::size(cases));
  for (const auto& c : cases) {
    // Must come before the look-ups by index, which would insert an empty entry for a missing key.
    ASSERT_TRUE(attributes.count(c.key)) << c.key;
    EXPECT_EQ(attributes[c.key].text, c.text) << c.key;
    EXPECT_TRUE(MessageDifferencer::Equals(attributes[c.key].value, J(c.json))) << c.key;
  }
}

TEST(PropertyRecord, AnExportedRowEqualsItsProperty) {
  wot::Thing thing = wot::NewThing(1);
  thing.Name = "tank";
  thing.Type = {"virtual.virtual"};
  thing.Properties.emplace("level", Level());
  // Several attributes come back as another kind: the number 0.5 as the text "0.5", and true as an
  // empty text. Only a comparison of export texts finds them equal.
  auto row = PropertyRecords(thing).at(0);
  auto back = PropertyRecord::FromCells(row.Cells());
  ASSERT_TRUE(back);
  auto diff = back->PropertyDifference(Level());
  // The outer check says that the comparison worked; the empty optional inside says that nothing
  // differs.
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, std::nullopt);
}

TEST(PropertyRecord, Differences) {
  std::vector<std::string> same = PropertyRecords([] {
                                    wot::Thing t = wot::NewThing(1);
                                    t.Name = "tank";
                                    t.Properties.emplace("level", Level());
                                    return t;
                                  }())
                                      .at(0)
                                      .Cells();
  // Each case swaps one cell of the exported row, so the body can only stem from that cell. "0.50"
  // is no change because bounds are read as numbers first, but "big=1000000" is one: the stored
  // number exports as "1e+06", and the texts differ. Replacing the "flag" cell by "unknown=1"
  // shows two rules at once: an attribute the row leaves out is not removed, and one the property
  // lacks is not added.
  struct Case {
    size_t column;
    const char* cell;
    const char* want;  // the body; empty: no change
  } cases[] = {
      {3, "", ""},
      {3, "int32", R"({"type":"int32"})"},
      {4, "0.50", ""},
      {4, "2", R"({"minimum":2})"},
      {4, "null", R"({"minimum":null})"},
      {5, "", ""},
      {6, "", ""},
      {6, "null", ""},
      {6, "cm", R"({"unit":"cm"})"},
      {7, "t", ""},
      {7, "0", R"({"readOnly":false})"},
      {8, "null", R"({"title":""})"},
      {9, "address=43", R"({"address":"43"})"},
      {10, "big=1000000", R"({"big":1000000})"},
      {12, "identifier=7", R"({"identifier":"7"})"},
      {11, "flag=x", R"({"flag":"x"})"},
      {11, "flag", ""},
      {11, "unknown=1", ""},
  };
  for (const auto& c : cases) {
    auto cells = same;
    cells[c.column] = c.cell;
    auto diff = Row(cells).PropertyDifference(Level());
    ASSERT_TRUE(diff) << c.cell;
    if (std::string_view(c.want).empty()) {
      EXPECT_EQ(*diff, std::nullopt) << c.column << " " << c.cell;
      continue;
    }
    // Guards the double dereference below, which reaches through the Result and the optional.
    ASSERT_TRUE(*diff) << c.column << " " << c.cell;
    EXPECT_TRUE(MessageDifferencer::Equals(**diff, S(c.want))) << c.column << " " << c.cell;
  }
  // A property without a bound differs from any given bound.
  wot::Property unbounded = Level();
  unbounded.Redefine([](wot::PropertyDefinition& d) { d.Minimum.reset(); });
  auto diff = Row(same).PropertyDifference(unbounded);
  ASSERT_TRUE(diff && *diff);
  EXPECT_TRUE(MessageDifferencer::Equals(**diff, S(R"({"minimum":0.5})")));
  EXPECT_TRUE(Row({"t", "", "other"}).PropertyDifference(Level()).error().Is(kErrPropertyMismatch));
}

TEST(PropertyRecord, Bodies) {
  // The unit column holds "null", present and empty, and the attribute "unit=cm" takes its place
  // in the body. The type is written even when empty, whereas the empty maximum, read-only and
  // title cells leave no member.
  auto row = Row({"tank", "b,a", "p", "", "1", "", "null", "", "", "unit=cm", "slot=2"});
  EXPECT_TRUE(
      MessageDifferencer::Equals(row.ThingData(), S(R"({"name":"tank","@type":["b","a"]})")));
  EXPECT_TRUE(MessageDifferencer::Equals(
      row.PropertyData(), S(R"({"name":"p","type":"","minimum":1,"unit":"cm","slot":2})")));
  EXPECT_TRUE(MessageDifferencer::Equals(
      Row({"t", "", "p", "int32", "", "", "", "false", "T"}).PropertyData(),
      S(R"({"name":"p","type":"int32","readOnly":false,
                                               "title":"T"})")));

  // Types are split at "," without trimming, so "a, b" does not match "b". The pair "a,a" against
  // "a" and "b" has equal counts and would pass a test that only looks for each of the row's types
  // in the thing.
  struct Types {
    const char* cell;
    std::vector<std::string> thing;
    bool want;
  } types[] = {
      {"b,a", {"a", "b"}, true},   {"a", {"a"}, true}, {"a", {"a", "b"}, false},
      {"a, b", {"a", "b"}, false}, {"", {}, false},    {"a,a", {"a", "b"}, false},
  };
  for (const auto& t : types) {
    EXPECT_EQ(Row({"t", t.cell}).EqualThingTypes(t.thing), t.want) << t.cell;
  }
}

}  // namespace
}  // namespace veyra::module::things::serialization
