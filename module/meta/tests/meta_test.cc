/*
 * Starts the meta module on a router of its own and sends requests straight into that router, with
 * no socket in between. Deps builds the module's services around GrantingClient, so that the
 * bearer token decides what a guarded route lets through, and Send turns each response into a
 * plain Answer to compare. The first test walks a table of paths and then counts the log lines
 * that those requests left. The second covers how the documentation setting makes Start leave the
 * documentation out or fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "module/meta/module.h"
#include "platform/http/middlewares.h"

namespace veyra::module::meta {
namespace {

struct Answer {
  int status;
  std::string body;
  std::string location;
};

// The strings are copied into the Answer because the request and the response end with this call.
// With `token` set, the request carries the one header value that GrantingClient accepts.
Answer Send(const http::Router& router, std::string_view method, std::string_view target,
            bool token = false) {
  http::Request req(method, target);
  if (token) req.Headers().set("Authorization", "Bearer t");
  http::Response res;
  router.Serve(req, res);
  auto loc = res.Headers()["Location"];
  return {res.StatusToSend(), res.Body(), std::string(loc.data(), loc.size())};
}

// An authority that grants every question of a token "Bearer t" and refuses every other one.
class GrantingClient : public authorization::RecoveryClient {
 public:
  Result<authorization::AuthResponse> Request(const Context&,
                                              const authorization::AuthRequest& req) override {
    // The scope counts as well: a module that bound the client to another scope would be refused
    // here, and the table's rows with a token would miss their 500 and 502.
    if (req.token() != "Bearer t" || req.scope() != ::authorization::GENERAL) {
      return Fail(Error::WithText(authorization::kErrUnauthenticated, "refused"));
    }
    authorization::AuthResponse r;
    r.mutable_authorization()->set_visibility(::authorization::ALL);
    return r;
  }
  Result<authorization::PasswordAck> SendPassword(const Context&,
                                                  const authorization::PasswordRequest&) override {
    return Fail(authorization::kErrInitializingFailed);
  }
};

// Leaves `database` null, which is what makes the navigation bar answer 500 once a token has
// passed the guard. `serving` goes through as given, so a test can hand over a mode that Start
// must refuse.
Module::Deps Deps(std::shared_ptr<http::Router> router, std::string serving) {
  Module::Deps deps;
  deps.auth = authorization::Authorize(std::make_shared<GrantingClient>());
  deps.router = std::move(router);
  deps.logger = boot::Logger().Named("meta");
  deps.servlet = {std::move(serving), "./public"};
  deps.base_url = *url::Parse("http://localhost:8080");
  return deps;
}

class MetaModuleTest : public ::testing::Test {
 protected:
  // The level is shared by the whole process, so the debug level set by a test would otherwise
  // carry over into the next one.
  void TearDown() override { boot::SetLevel(boot::Level::kInfo); }
};

TEST_F(MetaModuleTest, MountsInformationNavbarAndDocumentation) {
  auto router = http::NewRouter();
  Module meta(Deps(router, "internal"));
  ASSERT_TRUE(meta.Start(Context::Background()).has_value());
  boot::SetLevel(boot::Level::kDebug);
  boot::testing::LogCapture log;

  struct Case {
    std::string method, target;
    bool token;
    int status;
    std::string body_part;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/docs", false, 200, "<title>Documentation Root</title>", ""},
      {"GET", "/docs/", false, 200, "<title>Documentation Root</title>", ""},
      {"GET", "/docs/rest/v4/", false, 200, "./openapi/corvane.yaml", ""},
      {"GET", "/docs/rest/v4", false, 301, "", "v4/"},
      {"GET", "/docs/rest/v4/index.html", false, 301, "", "./"},
      {"GET", "/docs/rest/v4/swagger-ui.css", false, 200, "swagger-ui", ""},
      {"GET", "/docs/rest/v4/openapi/modules/meta.yaml", false, 200, "openapi: 3.0.2", ""},
      {"GET", "/docs/rest/v4/favicon-32x32.png", false, 404, "", ""},
      // The internal listener's mail hand-over is not part of the served documentation.
      {"GET", "/docs/rest/v4/openapi/modules/email.yaml", false, 404, "", ""},
      {"HEAD", "/docs/", false, 405, "", ""},
      {"GET", "/api", false, 200, "\"api_version\"", ""},
      {"GET", "/api/v4/navbar", false, 401, "authorization header missing", ""},
      {"PUT", "/api/v4/navbar", false, 401, "authorization header missing", ""},
      // No database handed over: the storage fails.
      {"GET", "/api/v4/navbar", true, 500, "", ""},
      {"GET", "/api/v4/unserved", false, 401, "", ""},
      {"GET", "/api/v4/unserved", true, 502, "", ""},
      {"GET", "/api/v3/things", false, 301, "unsupported API version: 3",
       "http://localhost:8080/api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Send(*router, c.method, c.target, c.token);
    EXPECT_EQ(a.status, c.status);
    // An empty `body_part` is found at position 0 of any body, so those rows check only the status
    // and the location. The location is compared whole: an empty one means that no redirect target
    // may be sent.
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body;
    EXPECT_EQ(a.location, c.location);
  }
  // The information and navigation routes are logged, the documentation is not.
  size_t logged = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("REST request") == std::string::npos) continue;
    ++logged;
    EXPECT_EQ(l.find("/docs"), std::string::npos) << l;
  }
  // Seven of the 17 rows lie outside /docs: one for /api, three for the navigation bar, two for
  // the unserved path and one for the v3 redirect. A new row outside /docs changes this number.
  EXPECT_EQ(logged, 7u);
}

TEST_F(MetaModuleTest, DocumentationModes) {
  auto router = http::NewRouter();
  Module none(Deps(router, "none"));
  ASSERT_TRUE(none.Start(Context::Background()).has_value());
  // With "none" Start succeeds but mounts nothing at /docs, while the information route still
  // answers.
  EXPECT_EQ(Send(*router, "GET", "/docs/").status, 404);
  EXPECT_EQ(Send(*router, "GET", "/api").status, 200);

  // The mode is matched with regard to case: "internal" is served in the test above, "Internal"
  // makes Start fail.
  Module bad(Deps(http::NewRouter(), "Internal"));
  auto st = bad.Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "configured serve type not understood: Internal");
}

}  // namespace
}  // namespace veyra::module::meta
