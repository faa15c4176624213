/*
 * Tests the list check directly and the routes from request to database. The fixture gives each
 * route test its own migrated scratch database with two tenants and hands requests to the router
 * in memory. Its guard wants an Authorization header, and the tenant is read from X-Tenant, so one
 * test can act for both tenants. The route tests run for each back-end that Backends() names.
 */
#include "module/meta/internal/navbar/navbar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/boot/configuration/config.h"
#include "common/boot/logger/testing/log_capture.h"
#include "common/database/testing/scratch.h"
#include "platform/sql/model.h"

namespace veyra::module::meta::navbar {
namespace {

// A migrated database of the scratch back-end, as the process opens it.
std::shared_ptr<database::Connector> Migrated(const sql::testing::ScratchDatabase& scratch) {
  // This configuration is shared by the whole process, so it is set before the migration and
  // TearDown resets it.
  boot::MutableConfig().Internal.InitialPw = "Initial-Pass1";
  return database::testing::Migrated(scratch);
}

// Leaves TenantID at its default, so the 7 expected in the validation test comes from Validate.
Entry Make(std::string name, uint64_t sort, std::string url, std::string icon) {
  Entry e;
  e.Name = std::move(name);
  e.Sort = sort;
  e.Url = std::move(url);
  e.Icon = std::move(icon);
  return e;
}

// Compares the error text, which shows both that a list is refused and which rule refused it. An
// accepted list must also carry the tenant in each entry.
TEST(ValidateTest, ChecksLinkThenIconPerEntryInOrder) {
  struct Case {
    std::vector<Entry> entries;
    std::string error;  // empty: valid
  };
  // 98 letters and two characters of two bytes each make 102 bytes but 100 characters, so a limit
  // on bytes would refuse this name. Adding "x" gives 101 characters and must fail.
  const std::string hundred = std::string(98, 'n') + "\xc3\xa4\xc3\xb6";  // 100 characters
  const std::vector<Case> cases = {
      {{}, ""},
      {{Make("a", 1, "https://example.com/x", "home")}, ""},
      {{Make("a", 1, "http://localhost:8080", "home")}, ""},
      {{Make("a", 1, "/relative/path", "home")}, "url not valid"},
      {{Make("a", 1, "ftp://example.com", "home")}, "url not valid"},
      {{Make("a", 1, "", "home")}, "url not valid"},
      {{Make("a", 1, "https://example.com", "")}, "missing icon"},
      // The first failing entry decides, whatever comes after it.
      {{Make("a", 1, "https://example.com", ""), Make("b", 2, "nope", "x")}, "missing icon"},
      {{Make("a", 1, "nope", ""), Make("b", 2, "https://example.com", "")}, "url not valid"},
      {{Make(hundred, 1, "https://example.com", "i")}, ""},
      {{Make(hundred + "x", 1, "https://example.com", "i")}, kErrNameTooLong.Text()},
      // Link and icon failures come before the name's length.
      {{Make(hundred + "x", 1, "https://example.com", "i"), Make("b", 1, "x", "i")},
       "url not valid"},
  };
  for (const Case& c : cases) {
    // Validate writes into its argument, so it gets a copy of the constant case.
    std::vector<Entry> entries = c.entries;
    auto st = Validate(entries, 7);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      for (const Entry& e : entries) EXPECT_EQ(e.TenantID, 7u);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// Owns its strings, so it can be compared after the response it was taken from is gone.
struct Answer {
  int status;
  std::string body;
  std::string type;
};

// The routes over a scratch database with two tenants; the test's guard grants the tenant named
// by the "X-Tenant" header.
class NavbarRoutesTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the connector needs the scratch database, the tenants need the connector,
  // and the router comes last because its Repository holds the connector.
  void SetUp() override {
    scratch_ = std::make_unique<sql::testing::ScratchDatabase>(GetParam());
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    db_ = Migrated(*scratch_);
    ASSERT_TRUE(db_);
    // The lambda returns a Status, so a gtest ASSERT, which returns void, cannot be used inside.
    // Errors leave through `st` and are checked after the transaction.
    auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
      for (const char* name : {"one", "two"}) {
        database::models::Tenant t;
        t.Name = std::string("navbar-test-") + name;
        VEYRA_TRY(sql::Create(tx, t));
        // The ID is read after Create, which has filled it in by then; the tests use it as the
        // tenant.
        tenants_.push_back(t.ID);
      }
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
    router_ = Routes(std::make_shared<Repository>(db_));
  }

  void TearDown() override { boot::MutableConfig().Internal = {}; }

  // Takes the store as a parameter so that a test can also build routes over a Repository without
  // a connector. Reading and writing share one guard.
  std::shared_ptr<http::Router> Routes(std::shared_ptr<Store> store) {
    http::Middleware guard = [](http::Handler next) -> http::Handler {
      return [next](http::Request& req, http::Response& res) {
        if (req.Header("Authorization").empty()) {
          res.WriteHeader(401);
          return;
        }
        next(req, res);
      };
    };
    // std::stoull throws on empty text, so a request that gets past the guard must carry X-Tenant;
    // Send sets it on each one.
    return NewRouter(
        std::move(store), boot::Logger().Named("meta"), guard, guard,
        [](const http::Request& req) { return std::stoull(std::string(req.Header("X-Tenant"))); });
  }

  // Calls the router directly, without a socket. With `token` false the Authorization header is
  // left out and the guard answers 401.
  Answer Send(const http::Router& router, std::string_view method, uint64_t tenant,
              std::string body = {}, bool token = true) {
    http::Request req(method, "/", std::move(body));
    if (token) req.Headers().set("Authorization", "t");
    req.Headers().set("X-Tenant", std::to_string(tenant));
    http::Response res;
    router.Serve(req, res);
    auto type = res.Headers()["Content-Type"];
    return {res.StatusToSend(), res.Body(), std::string(type.data(), type.size())};
  }
  Answer Send(std::string_view method, uint64_t tenant, std::string body = {}) {
    return Send(*router_, method, tenant, std::move(body));
  }

  // Members are destroyed in reverse order, so the router and this fixture's hold on the connector
  // go before the scratch database they work on.
  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<http::Router> router_;
  std::vector<uint64_t> tenants_;
};

// Follows one database through a series of replacements. The steps build on each other: the list
// stored first is the one that the failed requests and the other tenant's PUT must leave
// unchanged.
TEST_P(NavbarRoutesTest, ReplacesTheWholeListPerTenant) {
  const uint64_t one = tenants_[0], two = tenants_[1];
  const std::string json = "application/json; charset=utf-8";
  EXPECT_EQ(Send(*router_, "GET", one, {}, false).status, 401);
  EXPECT_EQ(Send(*router_, "PUT", one, "[]", false).status, 401);

  // A tenant without rows reads as an empty array, not as null.
  Answer empty = Send("GET", one);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.type, json);

  // Unknown members are ignored, member names match without regard to case, markup is escaped.
  const std::string list =
      R"([{"id":9,"NAME":"<b>Docs</b>","sort":2,"url":"https://example.com/a?x=1&y=2","icon":"book"},)"
      R"({"name":"Home","Sort":1,"url":"http://localhost","icon":"home","tenantid":99}])";
  // The id and tenantid members are gone, and the remaining ones follow the encoder's order, not
  // that of the request.
  const std::string stored =
      R"([{"name":"\u003cb\u003eDocs\u003c/b\u003e","sort":2,"url":"https://example.com/a?x=1\u0026y=2","icon":"book"},)"
      R"({"name":"Home","sort":1,"url":"http://localhost","icon":"home"}])"
      "\n";
  Answer put = Send("PUT", one, list);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, stored);
  EXPECT_EQ(put.type, json);
  // The PUT answer is made from the decoded list, so only this read shows that the rows hold the
  // same values in the same order.
  EXPECT_EQ(Send("GET", one).body, stored);
  EXPECT_EQ(Send("GET", two).body, "[]\n");

  // A failing entry stores nothing and keeps the previous list.
  Answer icon = Send("PUT", one,
                     R"([{"name":"a","sort":1,"url":"https://a.example","icon":"x"},)"
                     R"({"name":"b","sort":2,"url":"https://b.example","icon":""}])");
  EXPECT_EQ(icon.status, 400);
  EXPECT_EQ(icon.body, "{\"error\":\"missing icon\"}\n");
  Answer url = Send("PUT", one, R"([{"name":"a","sort":1,"url":"/relative","icon":"x"}])");
  EXPECT_EQ(url.status, 400);
  EXPECT_EQ(url.body, "{\"error\":\"url not valid\"}\n");
  EXPECT_EQ(Send("GET", one).body, stored);

  // Another tenant's replacement leaves this one alone.
  EXPECT_EQ(
      Send("PUT", two, R"([{"name":"t","sort":5,"url":"https://t.example","icon":"i"}])").status,
      200);
  EXPECT_EQ(Send("GET", one).body, stored);

  // A null body clears the list and is echoed as null, while the next read gives [].
  Answer null = Send("PUT", one, "null");
  EXPECT_EQ(null.status, 200);
  EXPECT_EQ(null.body, "null\n");
  EXPECT_EQ(Send("GET", one).body, "[]\n");
  EXPECT_EQ(Send("PUT", two, "[]").body, "[]\n");
  EXPECT_EQ(Send("GET", two).body, "[]\n");
}

// Decode refuses each body before the store is called, hence a 400 with no error text. The cases
// are text that does not parse, JSON that is no array, elements that are no objects, and members
// of the wrong type. The last sort value is one above the 64-bit maximum, 18446744073709551615.
TEST_P(NavbarRoutesTest, RefusesWhatIsNotAListOfEntries) {
  for (const char* body :
       {"", "{", "{}", "\"x\"", "[1]", "[[]]", R"([{"sort":-1}])", R"([{"sort":1.5}])",
        R"([{"sort":"1"}])", R"([{"name":5}])", R"([{"sort":18446744073709551616}])"}) {
    SCOPED_TRACE(body);
    Answer a = Send("PUT", tenants_[0], body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
}

// The 101-character name passes the link and icon checks, and its error has no 400 mapping, so it
// ends as a 500 like the two requests without a connector.
TEST_P(NavbarRoutesTest, StorageFailuresAnswer500WithoutBody) {
  // Must exist before the requests are sent, since it collects what they log.
  boot::testing::LogCapture log;
  Answer too_long = Send("PUT", tenants_[0],
                         R"([{"name":")" + std::string(101, 'n') +
                             R"(","sort":1,"url":"https://a.example","icon":"x"}])");
  auto broken = Routes(std::make_shared<Repository>(nullptr));
  Answer get = Send(*broken, "GET", tenants_[0]);
  Answer put = Send(*broken, "PUT", tenants_[0], "[]");
  auto lines = log.Lines();

  for (const Answer& a : {too_long, get, put}) {
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "");
  }
  // One line for each failed request: the long name, the read and the write.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\terror\tmeta           \tinternal error during request\t{\"error\": "),
            std::string::npos)
      << lines[0];
}

// Runs each route test once per back-end; the name reaches SetUp through GetParam().
INSTANTIATE_TEST_SUITE_P(Backends, NavbarRoutesTest, ::testing::ValuesIn(sql::testing::Backends()));

}  // namespace
}  // namespace veyra::module::meta::navbar
