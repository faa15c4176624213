#include "module/appdesigner/internal/records.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace veyra::module::appdesigner {
namespace {

std::string Out(const Json& j) { return json::Write(j); }

TEST(RecordsTest, OptionalMembersAreLeftOutWhenZero) {
  struct Case {
    Json json;
    std::string want;
  };
  QRCode latest;
  latest.Content = {"https://h", "Latest", "u", "n", 0, 0, 4};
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
  auto r = AppRequestFromJson(nlohmann::json::parse(
      R"({"NAME":"demo","name":"exact","type":"Empty","MODEL":"{}","template":"t","x":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->App.Name, r->Type, r->Model, r->Template}),
            (std::tuple{std::string("exact"), std::string("Empty"), std::string("{}"),
                        std::string("t")}));
  for (const char* bad : {R"({"modelSchemaVersion":"1"})", R"({"name":5})", R"([])",
                          R"({"modelSchemaVersion":-1})"}) {
    EXPECT_FALSE(AppRequestFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(RecordsTest, TemplateRecordsDecodeByKeysAndFieldNames) {
  auto r = TemplateRequestFromJson(nlohmann::json::parse(
      R"({"Name":"tpl","title":"T","appmodel":"{}","AppName":"demo","type":"FromApp"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->Template.Name, r->Template.Title, r->AppModel, r->AppName, r->Type}),
            (std::tuple{std::string("tpl"), std::string("T"), std::string("{}"),
                        std::string("demo"), std::string("FromApp")}));
  EXPECT_FALSE(TemplateRequestFromJson(nlohmann::json::parse(R"({"title":1})")));

  auto d = TemplateBundleDescriptorFromJson(nlohmann::json::parse(
      R"({"DescriptorFormat":"Template","name":"n","usedMediaResources":["3"],"valid":true,)"
      R"("app":{}})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(
      (std::tuple{d->Format, d->Name, d->Resources, d->Valid}),
      (std::tuple{std::string("Template"), std::string("n"), std::vector<std::string>{"3"}, true}));
  // A descriptor without a format has none: it is no template's.
  EXPECT_EQ(TemplateBundleDescriptorFromJson(nlohmann::json::object())->Format, "");
  for (const char* bad : {R"({"usedMediaResources":[3]})", R"({"valid":"yes"})", R"("x")"}) {
    EXPECT_FALSE(TemplateBundleDescriptorFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(RecordsTest, UsedResourcesAreBoundAsNumbers) {
  auto m = ModelDescriptorFromJson(nlohmann::json::parse(
      R"({"model":"{}","valid":true,"usedMediaResources":["7","7abc","",8,"-1","007",true]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Resources, (std::vector<std::string>{"7", "8", "7"}));
  EXPECT_FALSE(ModelDescriptorFromJson(nlohmann::json::parse(R"({"usedMediaResources":"7"})")));
  EXPECT_FALSE(ModelDescriptorFromJson(nlohmann::json::parse(R"({"valid":"yes"})")));
}

}  // namespace
}  // namespace veyra::module::appdesigner
