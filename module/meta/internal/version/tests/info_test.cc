/*
 * Tests the information document, the router around it and the reading of the single-tenancy flag.
 * The document is compared as text, the router is mounted beside a module and a front end as
 * neighbours, and the flag is read from scratch databases. Requests go to the router in memory, so
 * no server is started.
 */
#include "module/meta/internal/version/info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/boot/configuration/config.h"
#include "common/database/testing/scratch.h"
#include "platform/http/middlewares.h"

namespace veyra::module::meta::version {
namespace {

// A migrated database of the scratch back-end, as the process opens it.
std::shared_ptr<database::Connector> Migrated(const sql::testing::ScratchDatabase& scratch) {
  // Process-wide configuration, set before the migration; the single-tenancy test clears it again
  // once the database exists.
  boot::MutableConfig().Internal.InitialPw = "Initial-Pass1";
  return database::testing::Migrated(scratch);
}

// Filled by position: version, platform, commit, build time. The JSON lists the platform last, so
// the two orders differ.
const boot::VersionRecord kBuild{"v4.1.1", "linux/amd64", "abc123", "01.02.2026 03:04:05"};

// Meant for texts that parse, as the result is dereferenced after the check.
url::Url Parse(std::string_view text) {
  auto u = url::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// Comparing the dumped text checks the order of the members as well as their values. The second
// address has no port and the third no scheme, so those members must be missing. The path is
// dropped, and the IPv6 host loses its brackets.
TEST(InfoTest, MembersInOrderAndLeftOutWhenEmpty) {
  struct Case {
    std::string base;
    bool single;
    std::string json;
  };
  const std::string version =
      R"("version":{"version":"v4.1.1","commit":"abc123","built":"01.02.2026 03:04:05",)"
      R"("platform":"linux/amd64"})";
  const std::vector<Case> cases = {
      {"http://localhost:8080", false,
       R"({"api_version":{"default":"v4","supported":["v4"]},"base_protocol":"http",)"
       R"("base_url":"localhost","base_port":"8080",)" +
           version + "}"},
      {"https://iot.example.com/path", true,
       R"({"api_version":{"default":"v4","supported":["v4"]},"base_protocol":"https",)"
       R"("base_url":"iot.example.com",)" +
           version + R"(,"single_tenancy":true})"},
      {"//[::1]:9000", false,
       R"({"api_version":{"default":"v4","supported":["v4"]},"base_url":"::1",)"
       R"("base_port":"9000",)" +
           version + "}"},
  };
  for (const Case& c : cases) {
    Info info = NewInfo(Parse(c.base), "v4", kBuild, c.single);
    EXPECT_EQ(info.ToJson().dump(), c.json) << c.base;
  }
}

// Holds copies of the parts compared below; a header that was not set is expected as an empty
// text.
struct Answer {
  int status;
  std::string body;
  std::string type;
  std::string location;
};

class InfoRouterTest : public ::testing::Test {
 protected:
  // Mounts three neighbours: the information router at "/api", a module below "/api/v4" and a
  // front end at "/". The tests can then show that the longer mount path wins over the fallback
  // and that the fallback keeps unknown "/api" paths away from the front end.
  void SetUp() override {
    router_ = http::NewRouter();
    auto info = NewInfo(Parse("http://localhost:8080"), "v4", kBuild, false);
    http::Middleware deny = [](http::Handler next) -> http::Handler {
      return [next](http::Request& req, http::Response& res) {
        if (req.Header("Authorization").empty()) {
          res.WriteHeader(401);
          return;
        }
        next(req, res);
      };
    };
    // The options are filled by position: current version, redirect target, guard.
    router_->Mount("/api", NewRouter(info, {"v4", "http://localhost:8080/api", deny}));
    auto things = std::make_shared<http::Router>();
    things->Get("/", [](http::Request&, http::Response& res) { res.Write("things"); });
    router_->Mount("/api/v4/things", things);
    router_->Mount("/", [](http::Request&, http::Response& res) { res.Write("front end"); });
  }

  // A token is sent only on request, so the same path can be tried on both sides of the guard.
  Answer Send(std::string_view method, std::string_view target, bool token = false) {
    http::Request req(method, target);
    if (token) req.Headers().set("Authorization", "Bearer t");
    http::Response res;
    router_->Serve(req, res);
    // Builds the text from pointer and length, so the value need not end in a null byte.
    auto header = [&](const char* name) {
      auto v = res.Headers()[name];
      return std::string(v.data(), v.size());
    };
    return {res.StatusToSend(), res.Body(), header("Content-Type"), header("Location")};
  }

  std::shared_ptr<http::Router> router_;
};

// Each case checks status, body, content type and redirect target together. The version cases sit
// on the edge of the 64-bit range: 18446744073709551615 still parses and is redirected, while one
// more overflows and gets 404.
TEST_F(InfoRouterTest, AnswersEveryUnclaimedPathBelowApi) {
  // Built from the same arguments as in SetUp, so the two must be changed together.
  const std::string info =
      NewInfo(Parse("http://localhost:8080"), "v4", kBuild, false).ToJson().dump();
  const std::string not_found = "{\"message\":\"Not Found\"}\n";
  // The two writers differ only in the case of the charset, which shows whether an answer came
  // from http::WriteJson or from rest::Response.
  const std::string light = "application/json; charset=UTF-8";
  const std::string rest = "application/json; charset=utf-8";
  struct Case {
    std::string method, target;
    bool token;
    int status;
    std::string body;
    std::string type;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/api", false, 200, info + "\n", light, ""},
      {"POST", "/api", false, 200, info + "\n", light, ""},
      {"GET", "/api/", false, 200, info + "\n", light, ""},
      {"GET", "/api/v4", false, 200, "", "", ""},
      {"GET", "/api/v4/unserved", false, 401, "", "", ""},
      {"GET", "/api/v4/unserved/deeper", true, 502, "", "", ""},
      {"DELETE", "/api/v4/unserved", true, 502, "", "", ""},
      {"GET", "/api/v4/things", false, 200, "things", "", ""},
      {"GET", "/api/x/foo", false, 502, "", "", ""},
      {"POST", "/api/x/apps", false, 502, "", "", ""},
      {"GET", "/api/v2", false, 301, "{\"error\":\"unsupported API version: 2\"}\n", rest,
       "http://localhost:8080/api"},
      {"GET", "/api/v2/things/5", false, 301, "{\"error\":\"unsupported API version: 2\"}\n", rest,
       "http://localhost:8080/api"},
      {"PUT", "/api/v007/x", false, 301, "{\"error\":\"unsupported API version: 007\"}\n", rest,
       "http://localhost:8080/api"},
      {"GET", "/api/v18446744073709551615", false, 301,
       "{\"error\":\"unsupported API version: 18446744073709551615\"}\n", rest,
       "http://localhost:8080/api"},
      {"GET", "/api/v18446744073709551616", false, 404, not_found, light, ""},
      {"GET", "/api/vx", false, 404, not_found, light, ""},
      {"GET", "/api/v-1", false, 404, not_found, light, ""},
      {"GET", "/api/other", false, 404, not_found, light, ""},
      {"GET", "/elsewhere", false, 200, "front end", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Send(c.method, c.target, c.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.location, c.location);
  }
}

// The layout depends on the query, which the writer can see because the handler passes it the
// request. Only the start and the closing newline are checked.
TEST_F(InfoRouterTest, PrettyIndentsByTwoSpaces) {
  Answer a = Send("GET", "/api?pretty");
  EXPECT_TRUE(a.body.starts_with("{\n  \"api_version\": {\n    \"default\": \"v4\",\n")) << a.body;
  EXPECT_EQ(a.body.back(), '\n');
}

// The parameter is the name of the back-end.
class SingleTenancyTest : public ::testing::TestWithParam<std::string> {};

// Tries both flag values, each on a fresh database, and then the two ways of having nothing to
// read: no connector and a connector that was not opened.
TEST_P(SingleTenancyTest, ReadsTheApplicationRowAndFallsBackToFalse) {
  EXPECT_FALSE(ReadSingleTenancy(nullptr));
  for (bool single : {false, true}) {
    SCOPED_TRACE(single);
    sql::testing::ScratchDatabase scratch(GetParam());
    ASSERT_TRUE(scratch.ok()) << scratch.error();
    // Has to be set before the migration, which is expected to carry it into the application row.
    boot::MutableConfig().Internal.SingleTenancy = single;
    auto db = Migrated(scratch);
    // Cleared before the read, so a true result must come from the database and not from the
    // configuration.
    boot::MutableConfig().Internal = {};
    ASSERT_TRUE(db);
    EXPECT_EQ(ReadSingleTenancy(db.get()), single);
  }
  // Not opened: the read fails and the flag stays off.
  boot::SQL unopened;
  unopened.Dialect = "sqlite3";
  unopened.Path = "/nonexistent/veyra.db";
  auto c = database::Initialize(unopened, false, boot::Logger());
  // Initialize itself must succeed here; the failure is expected only once the flag is read.
  ASSERT_TRUE(c);
  EXPECT_FALSE(ReadSingleTenancy(c->get()));
}

// Repeats the test for each back-end that Backends() names.
INSTANTIATE_TEST_SUITE_P(Backends, SingleTenancyTest,
                         ::testing::ValuesIn(sql::testing::Backends()));

}  // namespace
}  // namespace veyra::module::meta::version
