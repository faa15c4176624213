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
