/*
 * Checks the front end's path rule on its own and then the module behind a real router. Send runs
 * one request and keeps the status, body and redirect target; Index fetches the built-in start
 * page that client-side routes must answer with. The module tests start the module in different
 * serving modes and compare what the router answers afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/web/module.h"
#include "platform/http/middlewares.h"

namespace veyra::module::web {
namespace {

struct Answer {
  int status;
  std::string body;
  std::string location;
};

Answer Send(const http::Router& router, std::string_view method, std::string_view target) {
  http::Request req(method, target);
  http::Response res;
  router.Serve(req, res);
  auto loc = res.Headers()["Location"];
  return {res.StatusToSend(), res.Body(), std::string(loc.data(), loc.size())};
}

std::string Index() {
  for (const auto& f : PublicFiles().Files()) {
    if (f.path == "index.html") return std::string(f.data);
  }
  // An empty result fails the "<title>" check in the serving test, so a missing start page can't
  // pass as an expected empty body.
  return {};
}

TEST(WebRewriteTest, PathsWithoutExtensionBecomeTheTop) {
  // Only the end of the path counts, so the dot in "/a.b/c" does not help. The length of the
  // extension matters too: "woff2" with five characters is kept, while "j" with one and "toolong"
  // with seven are not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/login", ""},
      {"/things/lamp/", ""},
      {"/", ""},
      {"/js/app.js", "/js/app.js"},
      {"/a.b/c", ""},
      {"/logo.png", "/logo.png"},
      {"/font.woff2", "/font.woff2"},
      {"/x.toolong", ""},
      {"/x.j", ""},
  };
  for (auto [in, out] : cases) {
    std::string path = in;
    Rewrite(path);
    EXPECT_EQ(path, out) << in;
  }
}

TEST(WebModuleTest, ServesTheFrontEndForEveryUnclaimedPath) {
  auto router = http::NewRouter();
  auto api = std::make_shared<http::Router>();
  // A second mount next to the front end shows that "/" does not swallow "/api".
  api->Get("/", [](http::Request&, http::Response& res) { res.Write("api"); });
  router->Mount("/api", api);
  Module web({boot::Logger().Named("web"), router, {"internal", "./public"}});
  ASSERT_TRUE(web.Start(Context::Background()).has_value());

  const std::string index = Index();
  ASSERT_NE(index.find("<title>"), std::string::npos);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string location;
  };
  // "/js/missing.js" has an extension, so it is looked up as a file and gives 404 instead of the
  // start page. Asking for "/index.html" by name redirects to "./".
  const std::vector<Case> cases = {
      {"GET", "/", 200, index, ""},
      {"GET", "/login", 200, index, ""},
      {"GET", "/things/7/", 200, index, ""},
      {"GET", "/index.html", 301, "", "./"},
      {"GET", "/js/missing.js", 404, "404 page not found\n", ""},
      {"HEAD", "/", 405, "", ""},
      {"POST", "/login", 405, "", ""},
      {"GET", "/api", 200, "api", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Send(*router, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.location, c.location);
  }
  // Every file the page loads is in the set.
  for (const char* path : {"/css/app.css", "/js/app.js", "/favicon.svg"}) {
    EXPECT_EQ(Send(*router, "GET", path).status, 200) << path;
  }
}

TEST(WebModuleTest, ModeNoneMountsNothingAndUnknownModesFail) {
  auto router = http::NewRouter();
  Module none({boot::Logger(), router, {"none", ""}});
  ASSERT_TRUE(none.Start(Context::Background()).has_value());
  EXPECT_EQ(Send(*router, "GET", "/login").status, 404);

  // Modes are compared with regard to case: "Internal" is refused although "internal" works above.
  Module bad({boot::Logger(), router, {"Internal", ""}});
  auto st = bad.Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "configured serve type not understood: Internal");
}

}  // namespace
}  // namespace veyra::module::web
