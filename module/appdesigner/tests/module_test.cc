/*
 * Checks the front end's path rule by itself and then the routes of a started module. Requests are
 * served straight through the router in memory, so no port is opened. The module is started with
 * the front end built in and with it turned off, to show that the API does not depend on it, and
 * once with an unknown serving mode, which must fail.
 */
#include "module/appdesigner/module.h"

#include <gtest/gtest.h>

#include "platform/http/middlewares.h"

namespace veyra::module::appdesigner {
namespace {

TEST(ModuleTest, ReroutesPathsToFilesThePreviewOrTheDesigner) {
  // The trailing slash decides for the preview: "/preview/" is its page, while "/preview" has
  // neither slash nor file extension and falls to the designer. Files below the preview are kept
  // because of their extension.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/designer", ""},
           {"/designer/", ""},
           {"/designer/apps/demo", ""},
           {"/designer/js/app.js", "/js/app.js"},
           {"/designer/css/app.css", "/css/app.css"},
           {"/designer/preview/", "/preview/"},
           {"/designer/preview", ""},
           {"/designer/preview/manifest.json", "/preview/manifest.json"},
       }) {
    std::string path = in;
    Reroute(path);
    EXPECT_EQ(path, out) << in;
  }
}

// Serves a GET of `target` through `router`; the status and content type.
std::pair<int, std::string> Get(const http::Router& router, const std::string& target) {
  // The request carries no credentials, which is why a protected route answers 401.
  http::Request req("GET", target);
  http::Response res;
  router.Serve(req, res);
  return {res.StatusToSend(), std::string(res.Headers()["Content-Type"])};
}

TEST(ModuleTest, MountsTheApiWhateverTheFrontEndsServing) {
  boot::Registry registry;
  auto reg = registry.NewRegistration("appservice.grpc");
  reg.SetPort(7);
  ASSERT_TRUE(reg.Register(Context::Background()));
  for (const char* serving : {"internal", "none"}) {
    auto router = http::NewRouter();
    // Database and bus stay unset, so Start skips both the clean-up of old folders and the
    // subscription to deleted tenants.
    Module::Deps deps;
    deps.logger = boot::NewLogger();
    deps.router = router;
    deps.protocol = registry.FindService("appservice.grpc");
    deps.servlet = {serving, "./public"};
    Module m(deps);
    ASSERT_TRUE(m.Start(Context::Background())) << serving;
    // The API's root answers without credentials. The 401 on the app list shows that the route is
    // mounted and guarded; a path nobody serves would give 404, as the front end does below when
    // it is off.
    EXPECT_EQ(Get(*router, "/api/x/apps-api").first, 200) << serving;
    EXPECT_EQ(Get(*router, "/api/x/apps-api/v1/apps").first, 401) << serving;
    // Has no file extension, so it is rerouted to the empty path and gets the designer's page.
    auto page = Get(*router, "/designer/anything");
    if (std::string(serving) == "none") {
      EXPECT_EQ(page.first, 404);
    } else {
      EXPECT_EQ(page, std::make_pair(200, std::string("text/html; charset=utf-8")));
      // Every file the pages refer to is built in, the shared style sheet included.
      for (const auto& [target, type] : std::vector<std::pair<std::string, std::string>>{
               {"/designer/preview/", "text/html; charset=utf-8"},
               {"/designer/js/api.js", "text/javascript; charset=utf-8"},
               {"/designer/js/designer.js", "text/javascript; charset=utf-8"},
               {"/designer/css/base.css", "text/css; charset=utf-8"},
               {"/designer/css/designer.css", "text/css; charset=utf-8"},
               {"/designer/img/favicon.svg", "image/svg+xml"},
               {"/designer/img/no-sample.svg", "image/svg+xml"},
               {"/designer/preview/manifest.json", "application/json"},
               {"/designer/preview/preview.js", "text/javascript; charset=utf-8"},
               {"/designer/preview/preview.css", "text/css; charset=utf-8"},
           }) {
        EXPECT_EQ(Get(*router, target), std::make_pair(200, type)) << target;
      }
    }
  }
  Module::Deps deps;
  deps.router = http::NewRouter();
  // An unknown serving mode fails while the front end's handler is made, the first step of Start,
  // so the other unset members are not reached.
  deps.servlet = {"bogus", ""};
  Module bad(deps);
  EXPECT_FALSE(bad.Start(Context::Background()));
}

}  // namespace
}  // namespace veyra::module::appdesigner
