/*
 * Sends requests straight into a router and checks the CSV upload, the CSV export and the bound on
 * the number of property values. The fixture puts the router over a projection that holds one
 * tank, with an authority that answers by token and a commander that records what is sent. A test
 * judges an upload by its status and body together with the count of commands, so a refusal that
 * still sent something would show. The fixture keeps the authority and the commander, because both
 * are inspected after the request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/model/wot/errors.h"
#include "common/model/wot/tests/events.h"
#include "module/things/internal/projection/testing/stored.h"
#include "module/things/internal/router/router.h"
#include "platform/base/input_limits.h"

namespace veyra::module::things::router {
namespace {

namespace wot = model::wot;
using projection::testing::Tank;

// The authority of two users: "Bearer admin" may do everything, "Bearer creator" may create
// and read things but configure none. Every question is recorded.
class Authority : public authorization::RecoveryClient {
 public:
  Result<authorization::AuthResponse> Request(const Context&,
                                              const authorization::AuthRequest& req) override {
    {
      // The tests take the same lock before they read `asked`.
      std::lock_guard lock(mu_);
      // Recorded before the token is judged, so refused questions count too.
      asked.push_back(req);
    }
    authorization::AuthResponse r;
    auto* a = r.mutable_authorization();
    if (req.token() != "Bearer admin" && req.token() != "Bearer creator") {
      return Fail(Error::WithText(authorization::kErrUnauthenticated, "refused"));
    }
    // This is a successful answer that grants nothing, not a failure. The upload can therefore
    // report "forbidden" for single lines, where an unknown token fails the question itself.
    if (req.definition().privilege() == ::authorization::CONFIGURATION &&
        req.token() == "Bearer creator") {
      a->set_visibility(::authorization::NONE);
      return r;
    }
    a->set_visibility(::authorization::ALL);
    // 1 is the id that `resolve` gives for "tank". A CREATE question gets no resource, only the
    // visibility.
    if (req.definition().privilege() != ::authorization::CREATE) a->add_allowed_resources(1);
    return r;
  }
  Result<authorization::PasswordAck> SendPassword(const Context&,
                                                  const authorization::PasswordRequest&) override {
    return Fail(authorization::kErrInitializingFailed);
  }
  std::mutex mu_;
  std::vector<authorization::AuthRequest> asked;
};

// A multipart body with a single part. Its boundary B has to match the one in the default content
// type of `Post`; the part name is a parameter so that a wrong one can be sent.
std::string Form(const std::string& part_name, const std::string& content) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + part_name +
         "\"; filename=\"things.csv\"\r\n\r\n" + content + "\r\n--B--\r\n";
}

// Nine named columns and ten attributes make the 19 cells that `Row` fills up to. The newline at
// the end lets rows be appended directly.
constexpr const char* kHeader =
    "thing,thing-type,property,type,minimum,maximum,unit,read-only,title,attribute0,attribute1,"
    "attribute2,attribute3,attribute4,attribute5,attribute6,attribute7,attribute8,attribute9\n";

// A row of 19 cells from the first `cells`, comma-separated.
std::string Row(const std::string& cells) {
  // Cells are counted by their commas: "tank,virtual.virtual,extra,int32" has 3 commas, so 4
  // cells, and gets 15 more commas. Pass at most 19 cells, since the subtraction below is
  // unsigned, and no quoted commas, which would count as separators.
  size_t given = std::count(cells.begin(), cells.end(), ',') + 1;
  return cells + std::string(19 - given, ',') + "\n";
}

class CsvRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = projection::Projection::New(commander_.Func(), {model::WithThings({Tank()})}, nullptr,
                                         boot::NewLogger(),
                                         [] { return Duration(std::chrono::seconds(5)); });
    // `p` is dereferenced below, so a failed construction has to stop the set-up here.
    ASSERT_TRUE(p);
    authority_ = std::make_shared<Authority>();
    // The limit is lowered to 4096 so that a small body can exceed it. Only "tank" resolves, to id
    // 1; other names answer not found, as for a thing that is not stored.
    router_ =
        New(authorization::Authorize(authority_).SetScope(::authorization::THINGS), {},
            std::move(*p), boot::NewLogger(),
            router::Upload{.limit = 4096, .resolve = [](const std::string& name, uint64_t) {
                             return name == "tank" ? Result<uint64_t>(1) : Fail(wot::kErrNotFound);
                           }});
  }

  // Posts to the upload route and returns the whole answer. An empty `type` leaves the
  // Content-Type header out.
  http::Response Post(const std::string& token, const std::string& body,
                      const std::string& type = "multipart/form-data; boundary=B") {
    http::Request req("POST", "/?csv=true&async", body);
    req.Headers().set("Authorization", token);
    if (!type.empty()) req.Headers().set("Content-Type", type);
    http::Response res;
    router_->Serve(req, res);
    return res;
  }
  size_t Sent() { return commander_.Sent().size(); }

  std::shared_ptr<Authority> authority_;
  std::shared_ptr<http::Router> router_;
  projection::testing::RecordingCommander commander_;
};

// The first row gives the existing property a title, the second adds a property, and the third
// repeats the first without a title or any other value. The third row causes neither an error nor
// a command, hence two errors for the creator and two commands for the admin.
TEST_F(CsvRoutesTest, ChangingAnExistingThingNeedsConfiguration) {
  const std::string file = std::string(kHeader) + Row("tank,virtual.virtual,level,,,,,,Level") +
                           Row("tank,virtual.virtual,extra,int32") +
                           Row("tank,virtual.virtual,level");
  auto res = Post("Bearer creator", Form("file", file));
  EXPECT_EQ(res.StatusToSend(), 400);
  EXPECT_EQ(res.Body(), "{\"error\":\"2 Errors: 1: line 1: forbidden; 2: line 2: forbidden;\"}\n");
  EXPECT_EQ(Sent(), 0u);
  {
    std::lock_guard lock(authority_->mu_);
    // The creation right for the route, then the right to configure the thing, once.
    ASSERT_EQ(authority_->asked.size(), 2u);
    const auto& q = authority_->asked[1];
    EXPECT_EQ(q.token(), "Bearer creator");
    EXPECT_EQ(q.scope(), ::authorization::THINGS);
    EXPECT_EQ(q.definition().privilege(), ::authorization::CONFIGURATION);
    // The question names the thing by its resolved id, not by the name in the file.
    EXPECT_EQ(std::vector<std::string>(q.definition().parameters().begin(),
                                       q.definition().parameters().end()),
              std::vector<std::string>{"1"});
  }
  res = Post("Bearer admin", Form("file", file));
  EXPECT_EQ(res.StatusToSend(), 201);
  EXPECT_EQ(res.Body(), "");
  EXPECT_EQ(res.Headers()["Content-Type"], "");
  // Nothing was sent for the creator, so both commands belong to this upload.
  EXPECT_EQ(Sent(), 2u);
}

// Each case posts as admin, so no refusal here comes from missing rights.
TEST_F(CsvRoutesTest, RefusedUploads) {
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    int status;
    const char* error;
  } cases[] = {
      {"over the limit", Form("file", kHeader + std::string(5000, 'x')),
       "multipart/form-data; boundary=B", 413, "http: request body too large"},
      {"no file part", Form("data", kHeader), "multipart/form-data; boundary=B", 400,
       "http: no such file"},
      {"not a form", kHeader, "text/csv", 400, "content type is not multipart/form-data"},
      {"faulty header", Form("file", "name,thing\n"), "multipart/form-data; boundary=B", 400,
       "faulty header of csv"},
  };
  for (const auto& c : cases) {
    auto res = Post("Bearer admin", c.body, c.type);
    EXPECT_EQ(res.StatusToSend(), c.status) << c.name;
    EXPECT_EQ(res.Body(), "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.name;
  }
  // The commander keeps its record across the loop, so this one check covers all the cases.
  EXPECT_EQ(Sent(), 0u);
  // The server admits twice the limit, at least its own, so that the route answers the excess.
  EXPECT_EQ(router_->BodyLimitFor("POST", "/?csv=true"), kMaxMessageSize);
  // Without csv=true the route states no limit of its own.
  EXPECT_EQ(router_->BodyLimitFor("POST", "/?csv=false"), std::nullopt);
}

TEST_F(CsvRoutesTest, ExportIsAFileOnlyForCsvTrue) {
  http::Request req("GET", "/?csv=true");
  req.Headers().set("Authorization", "Bearer admin");
  http::Response res;
  router_->Serve(req, res);
  EXPECT_EQ(res.StatusToSend(), 200);
  EXPECT_EQ(res.Headers()["Content-Type"], "multipart/form-data; charset=utf-8");
  EXPECT_EQ(res.Headers()["Content-Disposition"], "file; filename=\"things.csv\"");
  // The export starts with a UTF-8 byte order mark and separates cells by semicolons, while the
  // uploads above use commas.
  EXPECT_TRUE(res.Body().starts_with("\xEF\xBB\xBFthing;thing-type;"));
  // The leading line break proves that this is a whole row. It has 18 semicolons for 19 cells,
  // with attribute0 filled and the other nine attributes empty.
  EXPECT_TRUE(res.Body().ends_with(
      "\r\ntank;virtual.virtual;level;float64;0.5;;;false;;interval=1e+06;;;;;;;;;\r\n"));

  // The value is compared with its case, so "TRUE" gets the JSON document.
  http::Request other("GET", "/?csv=TRUE");
  other.Headers().set("Authorization", "Bearer admin");
  http::Response json;
  router_->Serve(other, json);
  EXPECT_EQ(json.Headers()["Content-Type"], "application/json");
}

// A body whose values could not fit in a command is refused as too large before any of it is
// built; one just within is taken as before.
TEST_F(CsvRoutesTest, BodiesOfMoreValuesThanACommandHoldsAre413) {
  // The last value is added after the loop to avoid a trailing comma: 3 gives
  // {"level":[{},{},{}]}.
  auto body = [](size_t values) {
    std::string out = "{\"level\":[";
    for (size_t i = 1; i < values; ++i) out += "{},";
    return out + "{}]}";
  };
  // A body takes 3 bytes a value plus 11, so `most` + 1 values fill only about three quarters of
  // kMaxMessageSize. The refusal thus comes from the number of values, not from the length of the
  // body.
  const size_t most = kMaxMessageSize / 4;
  struct Case {
    size_t values;
    int status;
  };
  for (const Case c : {Case{most + 1, 413}, Case{3, 202}}) {
    http::Request req("PUT", "/1/properties/level", body(c.values));
    req.Headers().set("Authorization", "Bearer admin");
    http::Response res;
    router_->Serve(req, res);
    EXPECT_EQ(res.StatusToSend(), c.status) << c.values << " " << res.Body();
    if (c.status == 413) {
      EXPECT_EQ(res.Body(), "{\"error\":\"command too large\"}\n");
    }
  }
}

}  // namespace
}  // namespace veyra::module::things::router
