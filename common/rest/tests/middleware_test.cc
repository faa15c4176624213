/*
 * Checks the request log, the logging of exceptions that escape a handler, and the collection of
 * item ids, by running handlers on hand-made requests and responses. RequestLogTest redirects the
 * log sink into lines_ and looks for fragments in the captured line, while the exception test
 * captures its output with LogCapture. No server is involved: the tests call the wrapped handler,
 * or the router's Serve, directly.
 */
#include "common/rest/middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"

namespace veyra::rest {
namespace {

class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level and sink are set through free functions rather than on one logger, so the old level is
    // kept for TearDown to restore.
    saved_level_ = boot::GetLevel();
    boot::SetLevel(boot::Level::kDebug);
    boot::SetSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink lambda captures this fixture, so it must be gone before the fixture is destroyed.
    boot::SetSinkForTesting(nullptr);
    boot::SetLevel(saved_level_);
  }
  boot::Level saved_level_ = boot::Level::kInfo;
  std::vector<std::string> lines_;
};

TEST_F(RequestLogTest, LogsWhatTheHandlerWrote) {
  struct Case {
    std::string target;
    http::Handler handler;
    std::string fields;
  };
  // A bare Write is logged as 200, an explicit WriteHeader with its own status, and a handler that
  // writes nothing as 0.
  std::vector<Case> cases = {
      {"/a?b=1", [](http::Request&, http::Response& res) { res.Write("x"); },
       R"({"method": "GET", "uri": "/a?b=1", "status": 200, "remote": "10.0.0.1:5000", )"},
      {"/c", [](http::Request&, http::Response& res) { res.WriteHeader(201); },
       R"({"method": "GET", "uri": "/c", "status": 201, "remote": "10.0.0.1:5000", )"},
      {"/silent", [](http::Request&, http::Response&) {},
       R"({"method": "GET", "uri": "/silent", "status": 0, "remote": "10.0.0.1:5000", )"},
      {"/api/v4/auth/password-forgotten/s3cret?x=1",
       [](http::Request&, http::Response& res) { res.WriteHeader(301); },
       R"("uri": "/api/v4/auth/password-forgotten/REDACTED?x=1", "status": 301)"},
  };
  // An escaped slash does not split a segment for masking: "auth%2Fpassword-forgotten%2Fs3cret"
  // counts as one segment and is replaced whole, while an empty secret segment stays empty.
  auto answer = [](http::Request&, http::Response& res) { res.WriteHeader(200); };
  // Secrets are found also behind escapes, and only they are masked.
  const std::pair<std::string, std::string> masked[] = {
      {"/api/v4/auth/password%2Dforgotten/s3cret", "/api/v4/auth/password%2Dforgotten/REDACTED"},
      {"/api/v4/auth/password-forgotten/s3%63ret/x", "/api/v4/auth/password-forgotten/REDACTED/x"},
      {"/api/v4/auth%2Fpassword-forgotten%2Fs3cret", "/api/v4/REDACTED"},
      {"/api/v4/auth%2Fpassword-forgotten/s3cret", "/api/v4/auth%2Fpassword-forgotten/REDACTED"},
      {"/api/v4/auth/password-forgotten/", "/api/v4/auth/password-forgotten/"},
      {"/api/v4/things?access_token=s3cret&x=1", "/api/v4/things?access_token=REDACTED&x=1"},
      {"/a?x=1&refresh%5Ftoken=s3cret&token=s3cret&token",
       "/a?x=1&refresh%5Ftoken=REDACTED&token=REDACTED&token"},
      {"/a?tokens=1&x=token&&", "/a?tokens=1&x=token&&"},
  };
  for (const auto& [target, uri] : masked) {
    // The log writes '&' as a Unicode escape.
    std::string logged;
    for (char c : uri) logged += c == '&' ? std::string("\\u0026") : std::string(1, c);
    cases.push_back({target, answer, "\"uri\": \"" + logged + "\", \"status\": 200"});
  }
  auto logger = boot::NewLogger().Named("things");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Drops the previous case's line, since exactly one line is expected per request.
    lines_.clear();
    http::Request req("GET", c.target);
    req.SetRemote("10.0.0.1:5000");
    http::Response res;
    Middleware(logger)(c.handler)(req, res);
    ASSERT_EQ(lines_.size(), 1u);
    // The logger's name is padded to 15 columns, hence the nine spaces after the six letters of
    // "things".
    EXPECT_NE(lines_[0].find("\tthings         \tREST request\t"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find(c.fields), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find(R"("latency": ")"), std::string::npos) << lines_[0];
    EXPECT_EQ(lines_[0].find("s3cret"), std::string::npos);
  }
}

TEST(LogPanicsTest, TheRootRouterLogsAnEscapedException) {
  boot::testing::LogCapture log;
  auto root = http::NewRouter(LogPanics(boot::NewLogger().Named("http.external")));
  root->Post("/boom/{token}", [](http::Request&, http::Response& res) {
    // The 201 set before the throw must not survive; the router still has to answer 500.
    res.WriteHeader(201);
    throw std::runtime_error("broken");
  });
  http::Request req("POST", "/boom/x?token=s3cret");
  http::Response res;
  root->Serve(req, res);
  EXPECT_EQ(res.StatusToSend(), 500);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("\terror\thttp.external  \tinternal error raised in router\t"
                                R"({"method": "POST", "uri": "/boom/x?token=REDACTED", )"
                                R"("error": "broken"})"),
            std::string::npos)
      << log.Lines()[0];
}

TEST(ItemsMiddlewareTest, CollectsIdsThenNames) {
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  };
  // Ids come before names whatever their order in the query: "id=1&name=a&id=2" gives 1, 2, a. An
  // empty id is kept, a comma does not split a name, and other parameters add nothing.
  const std::vector<Case> cases = {
      {"/t?id=1&name=a&id=2", {"1", "2", "a"}},
      {"/t?name=x,y&id=", {"", "x,y"}},
      {"/t?other=1", {}},
      {"/t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request req("GET", c.target);
    http::Response res;
    // Will point at the value held by the request, so it is compared while `req` is still in
    // scope.
    const std::vector<std::string>* seen = nullptr;
    ItemsMiddleware([&](http::Request& r, http::Response&) {
      seen = r.Value<std::vector<std::string>>(kIdsKey);
    })(req, res);
    // Holds also for a query without ids or names: the handler then finds an empty list, not a
    // missing value.
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(*seen, c.ids);
  }
}

}  // namespace
}  // namespace veyra::rest
