/*
 * Checks how the app designer's records are written as JSON and read back from request bodies.
 * Writing is compared as exact text, which fixes the order of members, the escaping and which
 * members vanish when zero. Reading covers key matching, unknown members, and the error text for a
 * wrong type or range. Models and the media resources they use have rules of their own, tested
 * last.
 */
#include "module/appdesigner/internal/records.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/json/writer.h"

namespace veyra::module::appdesigner {
namespace {

std::string Out(const Json& j) { return json::Write(j); }

TEST(RecordsTest, OptionalMembersAreLeftOutWhenZero) {
  struct Case {
    Json json;
    std::string want;
  };
  // Only Content is set here; the type "App" and schema version 1 in the expected text are the
  // record's own defaults. Of the three trailing numbers, the two zeros are left out and the 4
  // appears as the tenant.
  QRCode latest;
  latest.Content = {"https://h", "Latest", "u", "n", 0, 0, 4};
  // Not every zero is dropped: an app's modelSchemaVersion and a resource's size are written as 0,
  // while a template bundle's modelSchemaVersion is left out. Empty titles and descriptions stay
  // as "", and a release bundle without app or release writes null for both.
  const std::vector<Case> cases = {
      {ToJson(AppDescriptor{"a", "", "", 0, 0, 0, "u"}),
       R"({"name":"a","title":"","description":"","modelSchemaVersion":0,"identifier":"u"})"},
      {ToJson(AppDescriptor{"a", "t", "d", 2, 3, 4, "u"}),
       R"({"name":"a","title":"t","description":"d","modelSchemaVersion":2,"version":3,)"
       R"("devReleaseVersion":4,"identifier":"u"})"},
      {ToJson(ReleaseDescriptor{0, "dev", "", "", 0}),
       R"({"versionName":"dev","title":"","description":""})"},
      {ToJson(ResourceDescriptor{"7", "<t>", "image/png", 0, 1, ""}),
       R"({"id":"7","title":"\u003ct\u003e","mimeType":"image/png","size":0,"version":1})"},
      {ToJson(ModelDescriptor{"{}", false, false, {}}),
       R"({"model":"{}","valid":false,"isNewAppFromTemplate":false,"usedMediaResources":[]})"},
      {ToJson(latest),
       R"({"qrCodeType":"App","qrSchemaVersion":1,"qrCodeContent":{"baseUrl":"https://h",)"
       R"("releaseType":"Latest","identifier":"u","name":"n","tenant":4}})"},
      {ToJson(ReleaseBundleDescriptor{}),
       R"({"descriptorFormat":"Release","releaseType":"","baseUrl":"","app":null,"release":null})"},
      {ToJson(TemplateDescriptor{"t", "", "", 0}), R"({"name":"t","title":"","description":""})"},
      {ToJson(TemplateBundleDescriptor{"Template", "t", "T", "", 0, {}, false}),
       R"({"descriptorFormat":"Template","name":"t","title":"T","description":"",)"
       R"("usedMediaResources":[],"valid":false})"},
      {ToJson(TemplateBundleDescriptor{"Template", "t", "", "", 2, {"4"}, true}),
       R"({"descriptorFormat":"Template","name":"t","title":"","description":"",)"
       R"("modelSchemaVersion":2,"usedMediaResources":["4"],"valid":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Out(c.json), c.want);
}

TEST(RecordsTest, JsonBodiesMatchKeysWithoutRegardToCase) {
  // "NAME" and "name" both match the same member, and the exact spelling wins, giving "exact"
  // rather than "demo". "MODEL" is taken because no exact key competes with it, and the unknown
  // "x" is ignored.
  auto r = AppRequestFromJson(nlohmann::json::parse(
      R"({"NAME":"demo","name":"exact","type":"Empty","MODEL":"{}","template":"t","x":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->App.Name, r->Type, r->Model, r->Template}),
            (std::tuple{std::string("exact"), std::string("Empty"), std::string("{}"),
                        std::string("t")}));
  // A number is not read from text nor text from a number, an array is no request, and a negative
  // schema version is out of range.
  for (const char* bad : {R"({"modelSchemaVersion":"1"})", R"({"name":5})", R"([])",
                          R"({"modelSchemaVersion":-1})"}) {
    EXPECT_FALSE(AppRequestFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(RecordsTest, TemplateRecordsDecodeByKeysAndFieldNames) {
  // The keys are spelled as the JSON name in some cases and as the field name in others, in mixed
  // case; both must reach the same member.
  auto r = TemplateRequestFromJson(nlohmann::json::parse(
      R"({"Name":"tpl","title":"T","appmodel":"{}","AppName":"demo","type":"FromApp"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->Template.Name, r->Template.Title, r->AppModel, r->AppName, r->Type}),
            (std::tuple{std::string("tpl"), std::string("T"), std::string("{}"),
                        std::string("demo"), std::string("FromApp")}));
  EXPECT_FALSE(TemplateRequestFromJson(nlohmann::json::parse(R"({"title":1})")));

  // The "app" member belongs to no field of a template bundle and is passed over.
  auto d = TemplateBundleDescriptorFromJson(nlohmann::json::parse(
      R"({"DescriptorFormat":"Template","name":"n","usedMediaResources":["3"],"valid":true,)"
      R"("app":{}})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(
      (std::tuple{d->Format, d->Name, d->Resources, d->Valid}),
      (std::tuple{std::string("Template"), std::string("n"), std::vector<std::string>{"3"}, true}));
  // A descriptor without a format has none: it is no template's.
  EXPECT_EQ(TemplateBundleDescriptorFromJson(nlohmann::json::object())->Format, "");
  // A number in the resource list fails here, whereas a model descriptor accepts 8 and stores it
  // as "8".
  for (const char* bad : {R"({"usedMediaResources":[3]})", R"({"valid":"yes"})", R"("x")"}) {
    EXPECT_FALSE(TemplateBundleDescriptorFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

// Every decoder of a client's body answers a member of the wrong type or beyond its declared
// range as a body that is not JSON is answered: kErrPayloadInvalid, with a text naming it.
TEST(RecordsTest, MembersOfTheWrongTypeOrRangeArePayloadInvalid) {
  using Decode = std::function<Status(const nlohmann::json&)>;
  // The decoders return different record types. This wraps each into one signature that drops the
  // record and keeps the error, so that a single table can drive them all.
  auto status = [](auto decoder) -> Decode {
    return [decoder](const nlohmann::json& j) -> Status {
      auto r = decoder(j);
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  const Decode app = status(AppDescriptorFromJson), create = status(AppRequestFromJson),
               model = status(ModelDescriptorFromJson), release = status(ReleaseRequestFromJson),
               tpl = status(TemplateRequestFromJson);
  // Starts with the closing quote of the member's name: the cases supply the opening quote and the
  // name, and this completes the message. The upper bound is 2^63 - 1, the largest signed 64-bit
  // number.
  const std::string beyond = R"(" must be a whole number from 0 to 9223372036854775807)";
  struct Case {
    // Points at the decoders above, which must outlive the table.
    const Decode* decode;
    const char* body;
    std::string want;  // empty: taken
  };
  // The refused schema versions take different routes through the JSON parser: -1 is a signed
  // integer, 2^63 still fits an unsigned one, while 2^64 and 1.5 become floating point. All must
  // end in the same message. The limit 2^63 - 1 itself is taken. A version starts at 1 when read
  // as part of an app, but a create request does not read it, so 0 passes there. A title of null
  // counts as not given.
  const std::vector<Case> cases = {
      {&app, R"({"title":5})", R"(json: cannot read "title" as text)"},
      {&app, R"({"modelSchemaVersion":-1})",
       R"(")"
       "modelSchemaVersion" +
           beyond},
      {&app, R"({"modelSchemaVersion":18446744073709551616})",
       R"(")"
       "modelSchemaVersion" +
           beyond},
      {&app, R"({"modelSchemaVersion":9223372036854775808})",
       R"(")"
       "modelSchemaVersion" +
           beyond},
      {&app, R"({"modelSchemaVersion":1.5})",
       R"(")"
       "modelSchemaVersion" +
           beyond},
      {&app, R"({"modelSchemaVersion":"1"})",
       R"(json: cannot read "modelSchemaVersion" as a number)"},
      {&app, R"({"modelSchemaVersion":9223372036854775807,"version":1})", ""},
      {&app, R"({"version":0})",
       R"("version" must be a whole number from 1 to 9223372036854775807)"},
      {&app, R"({"identifier":[]})", R"(json: cannot read "identifier" as text)"},
      {&app, "null", "json: body is no object"},
      // A new app reads only the members it is made of.
      {&create, R"({"name":"a","version":0,"Model":"{}"})", ""},
      {&create, R"({"Model":{}})", R"(json: cannot read "Model" as text)"},
      {&model, R"({"valid":1})", R"(json: cannot read "valid" as a flag)"},
      {&model, R"({"model":{"pages":[]}})", R"(json: cannot read "model" as text)"},
      {&release, R"({"releaseType":12})", R"(json: cannot read "releaseType" as text)"},
      {&release, "[]", "json: body is no object"},
      {&release, "null", "json: body is no object"},
      {&release, R"({"releaseType":"Dev","title":5})", R"(json: cannot read "title" as text)"},
      {&release, R"({"releaseType":"Dev","title":null})", ""},
      {&tpl, R"({"modelSchemaVersion":-1})",
       R"(")"
       "modelSchemaVersion" +
           beyond},
      {&tpl, R"({"AppName":true})", R"(json: cannot read "AppName" as text)"},
  };
  for (const auto& c : cases) {
    auto st = (*c.decode)(nlohmann::json::parse(c.body));
    // Accepted bodies end here, since a successful status has no error to compare.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.body;
    EXPECT_TRUE(st.error().Is(kErrPayloadInvalid)) << c.body;
    EXPECT_EQ(st.error().Text(), c.want) << c.body;
  }
}

TEST(RecordsTest, ModelsMustBeJson) {
  // An empty model is accepted although it is not a JSON document, and the top level may be an
  // array.
  for (const char* good : {"", "{}", R"({"pages":[]})", "[1]"})
    EXPECT_TRUE(CheckModel(good)) << good;
  // Balanced brackets, so the syntax is right; it is the nesting of 10,000 levels that must be
  // refused, with the same message as broken JSON.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  for (const std::string& bad : {std::string("notjson"), std::string("{"), deep}) {
    auto st = CheckModel(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(kErrPayloadInvalid));
    EXPECT_EQ(st.error().Text(), "the model is not valid JSON");
  }
}

TEST(RecordsTest, UsedResourcesAreBoundAsNumbers) {
  // Entries are dropped one by one instead of failing the list: "7abc", "", "-1" and true are no
  // unsigned numbers. The number 8 becomes "8" and "007" is normalised to "7". Order and
  // duplicates are kept, so 7 appears twice.
  auto m = ModelDescriptorFromJson(nlohmann::json::parse(
      R"({"model":"{}","valid":true,"usedMediaResources":["7","7abc","",8,"-1","007",true]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Resources, (std::vector<std::string>{"7", "8", "7"}));
  // Leniency ends at the list itself: text in place of the array fails the whole descriptor.
  EXPECT_FALSE(ModelDescriptorFromJson(nlohmann::json::parse(R"({"usedMediaResources":"7"})")));
  EXPECT_FALSE(ModelDescriptorFromJson(nlohmann::json::parse(R"({"valid":"yes"})")));
}

}  // namespace
}  // namespace veyra::module::appdesigner
