/*
 * Sends in-memory requests through a router that carries the catalogue and compares status, body
 * and content type exactly. No socket is opened, so a request goes from the fixture's Get to Serve
 * and back in one call. The expected schema texts come from the process-wide look-ups rather than
 * from copies, so the language cases check which text is chosen and not what it says.
 */
#include "common/dependencies/technologies/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http/middlewares.h"

namespace veyra::dependencies::technologies::catalogue {
namespace {

// The catalogue as the process entry mounts it: below the REST prefix of the external router.
class CatalogueTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so no test sees a router that another
  // one has used.
  CatalogueTest() : root_(http::NewRouter()) {
    root_->Mount("/api/v4/technologies", New(boot::Logger().Named("technologies")));
  }

  // An absent `accept` leaves the header out, while an empty string sends it with an empty value;
  // the cases rely on that difference. The content type is checked here, so error answers must be
  // JSON as well.
  http::Response Get(const std::string& path, std::optional<std::string> accept = std::nullopt) {
    http::Request req("GET", "/api/v4/technologies" + path);
    if (accept) req.Headers().set("Accept-Language", *accept);
    http::Response res;
    root_->Serve(req, res);
    EXPECT_EQ(res.Headers()["Content-Type"], "application/json; charset=utf-8") << path;
    return res;
  }

  std::shared_ptr<http::Router> root_;
};

TEST_F(CatalogueTest, ListsTechnologiesAndTheirSchemaKinds) {
  // Names stand in byte order, and the body ends in a newline that belongs to the comparison.
  const std::string all =
      "[\"coap\",\"modbus.tcp\",\"mqtt.generic\",\"opc.ua\",\"ovrant.brannic\",\"ovrant.ptl\","
      "\"ovrant.quillo4mobile\",\"ovrant.rfid\",\"siemens.s7\",\"virtual.virtual\"]\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", all},
      {"/", all},
      {"/virtual.virtual", "[\"thing\",\"property\"]\n"},
      {"/opc.ua", "[\"thing\",\"property\",\"agent-config\"]\n"},
      {"/opc.ua/", "[\"thing\",\"property\",\"agent-config\"]\n"},
  };
  for (const auto& [path, body] : cases) {
    http::Response res = Get(path);
    EXPECT_EQ(res.Status(), 200) << path;
    EXPECT_EQ(res.Body(), body) << path;
  }
  // Technology names compare exactly; the language header plays no part here.
  for (const char* path : {"/unknown", "/OPC.UA"}) {
    // The weight 7 is malformed and gives 400 on a schema path; the 404 here shows that this route
    // does not judge the header.
    http::Response res = Get(path, "en;q=7");
    EXPECT_EQ(res.Status(), 404) << path;
    EXPECT_EQ(res.Body(), "{\"error\":\"technology not supported\"}\n") << path;
  }
}

TEST_F(CatalogueTest, ChoosesTheSchemaLanguageByHeader) {
  struct Case {
    std::string path;
    std::optional<std::string> accept;
    std::string lang;  // of the expected text
  };
  // In "en;q=0.5, de-AT" the second range has the default weight 1, so German wins. "zh-Hant-TW"
  // is served by its base language "zh", "fr" falls back to English, and in "fr, *, de;q=0.1" the
  // wildcard does not stop the search, so German still wins with its low weight.
  const Case cases[] = {
      {"/opc.ua/thing", std::nullopt, "en"},
      {"/opc.ua/thing", "", "en"},
      {"/opc.ua/thing", "en, de; q=0.8", "en"},
      {"/opc.ua/thing", "de-DE", "de"},
      {"/opc.ua/thing", "en;q=0.5, de-AT", "de"},
      {"/opc.ua/property", "zh-CN", "zh"},
      {"/opc.ua/agent-config", "zh-Hant-TW, de", "zh"},
      {"/opc.ua/thing", "fr", "en"},
      {"/opc.ua/thing", "fr, *, de;q=0.1", "de"},
      {"/virtual.virtual/property", "de", "de"},
  };
  for (const auto& c : cases) {
    http::Response res = Get(c.path, c.accept);
    // For "/opc.ua/thing" the last slash is at index 7, so the name is the 6 characters from index
    // 1, "opc.ua", and the kind is what follows index 7.
    const std::string name = c.path.substr(1, c.path.rfind('/') - 1);
    const std::string kind = c.path.substr(c.path.rfind('/') + 1);
    auto want = kind == "thing"      ? GetThingTranslation(name, c.lang)
                : kind == "property" ? GetPropertyTranslation(name, c.lang)
                                     : GetAgentTranslation(name, c.lang);
    // Stops the test before `*want` is read without a value.
    ASSERT_TRUE(want);
    EXPECT_EQ(res.Status(), 200) << c.path << " " << c.accept.value_or("-");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole schemas.
    EXPECT_TRUE(res.Body() == *want)
        << c.path << " " << c.accept.value_or("-") << " wants " << c.lang;
  }
  // If both languages had the same text, the loop above could not tell a wrong choice from a right
  // one.
  EXPECT_NE(Get("/opc.ua/thing", "de").Body(), Get("/opc.ua/thing", "zh").Body());
}

TEST_F(CatalogueTest, FailuresAnswerWithTheirTexts) {
  const std::string not_found = "{\"error\":\"not found\"}\n";
  const std::string malformed = "{\"error\":\"localization is not well-formed\"}\n";
  // The last case pins the order of checks: a malformed header gives 400 even for an unknown
  // technology. A missing schema kind gives 404 in whatever language is asked for.
  const std::tuple<std::string, std::optional<std::string>, int, std::string> cases[] = {
      {"/virtual.virtual/agent-config", std::nullopt, 404, not_found},
      {"/virtual.virtual/agent-config", "de, zh", 404, not_found},
      {"/unknown/thing", std::nullopt, 404, not_found},
      {"/unknown/property", "de", 404, not_found},
      {"/opc.ua/thing", "en;q=2", 400, malformed},
      {"/unknown/agent-config", "d e", 400, malformed},
  };
  for (const auto& [path, accept, status, body] : cases) {
    http::Response res = Get(path, accept);
    EXPECT_EQ(res.Status(), status) << path;
    EXPECT_EQ(res.Body(), body) << path;
  }
}

}  // namespace
}  // namespace veyra::dependencies::technologies::catalogue
