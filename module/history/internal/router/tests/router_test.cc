/*
 * Checks the status, content type, body and log lines that the history handler gives for good and
 * failing requests. A real repository runs over a fake store, so parsing of the query and encoding
 * of the page are exercised and just the stored samples are made up. The fixture calls the handler
 * directly with parameters and grant set by hand, while the Mount test goes through a router to
 * check which method and path match.
 */
#include "module/history/internal/router/router.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/boot/logger/testing/log_capture.h"
#include "common/database/connector.h"
#include "module/history/internal/values/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::module::history::router {
namespace {

// A store that answers every Get with what the test put in.
class FakeStore : public store::HistoryDatabase {
 public:
  Status Store(uint64_t, const std::string&, const api::ValueUpdated&) override { return Ok(); }
  Result<std::vector<values::HistoricalValue>> Get(uint64_t thing, const std::string&, int64_t,
                                                   int64_t, size_t) override {
    // Kept so that a test can tell the id taken from the grant from the "lamp" in the path.
    asked = thing;
    // The window and the limit are ignored: samples come back whatever times the request names.
    return answer;
  }
  Status Erase(uint64_t, const std::string*) override { return Ok(); }
  Result<std::vector<uint64_t>> Things() override { return std::vector<uint64_t>{}; }
  Status Close() override { return Ok(); }

  Result<std::vector<values::HistoricalValue>> answer = std::vector<values::HistoricalValue>{};
  uint64_t asked = 0;
};

struct Answer {
  int status;
  std::string content_type;
  std::string body;
};

class RouterTest : public ::testing::Test {
 protected:
  // Initialize must succeed although the file cannot be opened. Because the property lookup then
  // finds nothing, a kErrPropertyNotFound from the store stays a 404; for an existing property the
  // handler would send an empty page.
  void SetUp() override {
    boot::SQL settings;
    settings.Dialect = "sqlite3";
    settings.Path = "/nonexistent/never-opened.db";  // every query fails: nothing exists
    auto db = database::Initialize(settings, false, boot::NewLogger());
    ASSERT_TRUE(db);
    history_ = std::make_shared<repository::History>(store_, *db, 100);
  }

  // With `granted` false the request carries no grant, which the handler answers with 403 once the
  // query has parsed.
  Answer Get(const std::string& target, bool granted = true) {
    http::Request req("GET", target);
    req.SetParams({{"thing", "lamp"}, {"propName", "level"}});
    if (granted) {
      authorization::AuthResponse grant;
      grant.mutable_authorization()->add_allowed_resources(42);
      req.SetValue("GrantedAuthorization",
                   std::make_shared<const authorization::AuthResponse>(grant));
    }
    http::Response res;
    FindHistory(history_, boot::NewLogger().Named("history"))(req, res);
    // Must come before the status is read: the handler sets 200 before the first part is made, and
    // a part that fails is presented as an error instead.
    res.FillBody();  // a page made while it is sent, as the server makes it
    auto ct = res.Headers()["Content-Type"];
    return {res.StatusToSend(), std::string(ct.data(), ct.size()), res.Body()};
  }

  // Shared with the repository, so a test can change `answer` between requests.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<repository::History> history_;
};

TEST_F(RouterTest, AnswersByFailure) {
  boot::testing::LogCapture log;
  const std::string kJson = "application/json; charset=utf-8";
  auto error_body = [](const std::string& text) { return "{\n  \"error\": \"" + text + "\"\n}\n"; };
  struct Case {
    std::string target;
    Result<std::vector<values::HistoricalValue>> store;
    Answer want;
  };
  // Cases with a malformed parameter end at ParseQuery, so their store answer plays no part. With
  // format=iso even 1634026398 is refused, a start that format=unix accepts.
  const Case cases[] = {
      {"/h?cursor=abc", {}, {400, kJson, error_body("cursor not correctly formatted")}},
      {"/h?format=iso&start=1634026398",
       {},
       {400, kJson, error_body("time not formatted as unix timestamp")}},
      {"/h?timespan=1x",
       {},
       {400, kJson, error_body("duration not correctly formatted: 1h23m45s")}},
      {"/h?format=simple&end=1.2.2021%2010:00:00",
       {},
       {400, kJson, error_body("time not formatted as: 02.01.2006 15:04:05")}},
      {"/h?start=2021-10-12",
       {},
       {400, kJson, error_body("time not formatted as RFC3339: 2006-01-02T15:04:05Z")}},
      {"/h",
       Fail(values::kErrTooManySamples),
       {400, kJson, error_body(values::kErrTooManySamples.Text())}},
      // Nothing stored and no such property.
      {"/h", Fail(values::kErrPropertyNotFound), {404, kJson, error_body("not found")}},
      {"/h", Fail(Error::New("disk on fire")), {500, kJson, ""}},
  };
  for (const auto& c : cases) {
    store_->answer = c.store;
    Answer got = Get(c.target);
    EXPECT_EQ(got.status, c.want.status) << c.target;
    EXPECT_EQ(got.content_type, c.want.content_type) << c.target;
    EXPECT_EQ(got.body, c.want.body) << c.target;
  }
  // The 500 has an empty body, so the cause can be found only in the log.
  EXPECT_TRUE(log.Contains("internal error during request"));
  EXPECT_TRUE(log.Contains("disk on fire"));
}

TEST_F(RouterTest, APageOfTheGrantedThing) {
  google::protobuf::Value v;
  v.set_string_value("<on>");
  // Stored in milliseconds: 1634026398000 comes out as 1634026398 with format=unix.
  store_->answer = std::vector<values::HistoricalValue>{{1634026398000, v}};
  // Start and end are both given, so the timespan of 5h must leave the window of one second as it
  // is.
  Answer got = Get("/h?start=1634026398&end=1634026399&format=unix&timespan=5h");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(store_->asked, 42u);
  EXPECT_NE(got.body.find("\"id\": 42,"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\"measure_time\": 1634026398,\n      \"value\": \"\\u003con\\u003e\""),
            std::string::npos)
      << got.body;
  EXPECT_NE(got.body.find("\"end\": 1634026399,\n    \"start\": 1634026398"), std::string::npos);

  // A value that has no JSON form is never sent as a page.
  boot::testing::LogCapture log;
  // A default Value has no kind set, which is what makes the encoding fail.
  store_->answer = std::vector<values::HistoricalValue>{{1, google::protobuf::Value()}};
  got = Get("/h");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(got.body, "");
  EXPECT_TRUE(log.Contains("could not encode response"));

  // A grant that names no thing lets nothing through.
  EXPECT_EQ(Get("/h", false).status, 403);
}

// The history may be null because no request here is a GET of the mounted path, so the handler
// never runs.
TEST(Mount, TheOnePathAndNoOther) {
  http::Router root;
  Mount(root, nullptr, authorization::Authorize(), boot::NewLogger());
  auto status = [&](const char* method, const char* path) {
    http::Request req(method, path);
    http::Response res;
    root.Serve(req, res);
    return res.StatusToSend();
  };
  // 405 rather than 404 shows that the path is known and just the method is refused.
  EXPECT_EQ(status("POST", "/api/v4/things/lamp/properties/level/history"), 405);
  EXPECT_EQ(status("GET", "/api/v4/things/lamp/properties/level"), 404);
  EXPECT_EQ(status("GET", "/api/v4/things/lamp/properties"), 404);
  // One more segment must not match: the route is a whole path, not a prefix.
  EXPECT_EQ(status("GET", "/api/v4/things/lamp/properties/level/history/x"), 404);
}

}  // namespace
}  // namespace veyra::module::history::router
