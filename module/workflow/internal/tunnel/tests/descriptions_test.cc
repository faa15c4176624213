/*
 * Pins the exact JSON that a thing is described with, both for the script-style map and for
 * ToStruct. Each test builds a thing in memory, turns it into a protobuf Struct and compares the
 * text that StructJson makes of it. That helper parses and dumps the text again, so the expected
 * strings have no spaces and list their members in alphabetical order; a new member has to go in
 * at its sorted place.
 */
#include "module/workflow/internal/tunnel/descriptions.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/model/wot/json_maps.h"
#include "common/utils/value.h"

namespace veyra::module::workflow::tunnel {
namespace {

namespace wot = model::wot;
using google::protobuf::Struct;
using google::protobuf::Value;

Value Text(const std::string& t) {
  Value v;
  v.set_string_value(t);
  return v;
}

Value Number(double n) {
  Value v;
  v.set_number_value(n);
  return v;
}

std::string StructJson(const Struct& s) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(s, &out, options).ok());
  return nlohmann::json::parse(out).dump();  // members sorted
}

TEST(Descriptions, BareThingHasItsIdentityLinksAndAlwaysProperties) {
  wot::Thing thing = wot::NewThing(42);
  EXPECT_EQ(StructJson(utils::ToValue(wot::ThingCreateJSONMap(thing, wot::JsonMapStyle::kScript))
                           .struct_value()),
            R"({"@type":[],"description":"","href":"/things/42","id":"42","links":[)"
            R"({"href":"/things/42/properties","rel":"properties"},)"
            R"({"href":"/things/42/actions","rel":"actions"}],"name":"","title":""})");
  // The script-style map above has no "properties" member for this thing, while ToStruct gives an
  // empty one.
  Struct full = ToStruct(thing);
  ASSERT_TRUE(full.fields().contains("properties"));
  EXPECT_TRUE(full.fields().at("properties").struct_value().fields().empty());
}

TEST(Descriptions, PropertiesTellTypeBoundsAndOnlySetTexts) {
  wot::Thing thing = wot::NewThing(7);
  thing.Type = {"virtual.virtual", "extra"};
  // This attribute collides with a member of the description itself and loses: the expected href
  // is "/things/7", while "site" comes through unchanged.
  thing.Attributes["href"] = Text("mine");
  thing.Attributes["site"] = Text("north");

  wot::Property plain(7, {.Name = "plain", .Type = wot::DataType::kFloat64});
  plain.Redefine([](wot::PropertyDefinition& d) {
    // A bound that is not a number comes out as 0, see "minimum":0 below, while the 9.5 is kept.
    d.Minimum.Set(Text("low"));
    d.Maximum.Set(Number(9.5));
  });
  thing.Properties.emplace("plain", plain);

  // Here the attribute wins: the expected type is "custom". The property "plain" shows the reverse
  // case of unset texts, where description and unit are left out but an empty title stays.
  wot::Property typed(7, {.Name = "typed",
                          .Title = "T",
                          .Description = "D",
                          .Unit = "°C",
                          .ReadOnly = true,
                          .Attributes = {{"type", Text("custom")}}});
  typed.ValueIntent.Set(Number(3));
  thing.Properties.emplace("typed", typed);

  wot::Action action;
  action.Name = "go";
  Struct input;
  (*input.mutable_fields())["speed"] = Number(1);
  action.Input = std::make_shared<const Struct>(input);
  thing.Actions.emplace("go", action);

  EXPECT_EQ(
      StructJson(ToStruct(thing)),
      R"({"@type":["virtual.virtual","extra"],"actions":{"go":{"description":"",)"
      R"("input":{"speed":1},"title":""}},"description":"","href":"/things/7","id":"7",)"
      R"("links":[{"href":"/things/7/properties","rel":"properties"},)"
      R"({"href":"/things/7/actions","rel":"actions"}],"name":"","properties":{)"
      R"("plain":{"href":"/things/7/properties/plain","maximum":9.5,"minimum":0,)"
      R"("readOnly":false,"title":"","type":"float64"},)"
      R"("typed":{"description":"D","href":"/things/7/properties/typed","intent":3,)"
      R"("readOnly":true,"title":"T","type":"custom","unit":"°C"}},"site":"north","title":""})");
}

}  // namespace
}  // namespace veyra::module::workflow::tunnel
