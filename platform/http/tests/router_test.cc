/*
 * Checks routing, middlewares, body limits, CORS, recovery, query parsing and response bodies by
 * calling the code directly, with no connection between. A routing test registers handlers and
 * mounts, passes a Request to Serve and compares what the Response then holds. The Say handlers
 * write their label and the path parameters, so a body shows both which route won and what it
 * captured. Because Serve has run the handler by the time it returns, tests read captured counters
 * and traces without locks. The last two tests leave routers out.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/middlewares.h"
#include "platform/http/routes.h"

namespace veyra::http {
namespace {

// Copies of what the tests compare, since the Response itself ends with the call to Send.
struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

// Carries back one header, the content type; tests that check others build the Request and
// Response themselves.
Answer Send(const Router& router, std::string_view method, std::string_view target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req(method, target);
  for (auto& [k, v] : headers) req.Headers().set(k, v);
  Response res;
  router.Serve(req, res);
  return {res.StatusToSend(), res.Body(), std::string(res.Headers()["Content-Type"])};
}

// Parameters follow the iteration order of Params(), which the expected bodies have by name, not
// by place in the path: for "/{thing}/properties/{prop}/history" the body reads "history prop=temp
// thing=lamp". The text is captured by value because the handler outlives this call.
Handler Say(std::string text) {
  return [text](Request& req, Response& res) {
    std::string out = text;
    for (const auto& [k, v] : req.Params()) out += " " + k + "=" + v;
    res.Write(out);
  };
}

// The external router of the server in miniature: modules mounted at their prefixes, one of
// them inside another's prefix, the information router below "/api", the front end at "/".
class ExternalRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = NewRouter();
    auto things = std::make_shared<Router>();
    things->Get("/", Say("things"));
    things->Get("/{thing}", Say("thing"));
    things->Delete("/{thing}", Say("delete"));
    root_->Mount("/api/v4/things", things);

    // This prefix lies inside that of `things` and has a parameter of its own, so a match must
    // join `thing` from the mount with `prop` from the route.
    auto history = std::make_shared<Router>();
    history->Get("/{prop}/history", Say("history"));
    root_->Mount("/api/v4/things/{thing}/properties", history);

    auto info = std::make_shared<Router>(Flavor::kLight);
    info->Any("/", Say("info"));
    info->Get("/v4", Say("v4"));
    info->Any("/v4/*", Say("unserved"));
    info->Any("/v{version}/*", Say("redirect"));
    info->Any("/x/*", Say("x"));
    root_->Mount("/api", info);

    // A plain handler is mounted here instead of a router; it takes whatever method and path the
    // longer prefixes leave, such as "POST /js/app.js".
    root_->Mount("/", Say("web"));
  }
  std::shared_ptr<Router> root_;
};

TEST_F(ExternalRouterTest, MostSpecificMatchAcrossMounts) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v4/things", 200, "things"},
      {"GET", "/api/v4/things/", 200, "things"},
      {"GET", "/api/v4/things/lamp", 200, "thing thing=lamp"},
      {"GET", "/api/v4/things/lamp/", 200, "thing thing=lamp"},
      // An escaped slash stays inside its segment and reaches the handler decoded.
      {"GET", "/api/v4/things/a%2Fb", 200, "thing thing=a/b"},
      {"GET", "/api/v4/things/a%20b?x=1", 200, "thing thing=a b"},
      {"GET", "/api/v4/things/lamp/properties/temp/history", 200, "history prop=temp thing=lamp"},
      {"GET", "/api/v4/things/a%2Fb/properties/t%2Fu/history", 200, "history prop=t/u thing=a/b"},
      // Below a module's prefix the module answers, also when nothing there matches.
      {"GET", "/api/v4/things/lamp/unknown", 404, "404 page not found\n"},
      {"POST", "/api/v4/things/lamp", 405, ""},
      {"GET", "/api/v4/navbarx", 200, "unserved *=navbarx"},
      {"GET", "/api/v4", 200, "v4"},
      {"GET", "/api/v4/", 200, "v4"},
      {"POST", "/api/v4", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"PUT", "/api", 200, "info"},
      {"GET", "/api/v2/things", 200, "redirect *=things version=2"},
      {"GET", "/api/x/apps", 200, "x *=apps"},
      {"GET", "/api/unknown", 404, "{\"message\":\"Not Found\"}\n"},
      {"HEAD", "/api/unknown", 404, ""},
      {"GET", "/", 200, "web"},
      {"GET", "/login", 200, "web"},
      {"POST", "/js/app.js", 200, "web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Send(*root_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

// A router made without a flavour answers in plain text, the light one in JSON. The bare `pretty`
// in the query, which has no value, is enough to get the JSON indented by two spaces.
TEST_F(ExternalRouterTest, DefaultAnswersOfBothFlavours) {
  Router main;
  Answer a = Send(main, "GET", "/nothing");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");

  Answer light = Send(*root_, "GET", "/api/unknown?pretty");
  EXPECT_EQ(light.status, 404);
  EXPECT_EQ(light.body, "{\n  \"message\": \"Not Found\"\n}\n");
  EXPECT_EQ(light.content_type, "application/json; charset=UTF-8");
}

TEST_F(ExternalRouterTest, RoutesListsEveryRouteWithItsWholePattern) {
  std::vector<std::string> listed;
  for (const auto& r : ListRoutes(*root_)) listed.push_back(r.method + " " + r.pattern);
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "GET /api/v4/things/",
                        "GET /api/v4/things/{thing}",
                        "DELETE /api/v4/things/{thing}",
                        "GET /api/v4/things/{thing}/properties/{prop}/history",
                        "* /api/",
                        "GET /api/v4",
                        "* /api/v4/*",
                        "* /api/v{version}/*",
                        "* /api/x/*",
                        "* /*",
                    }));
}

// The less specific {name} is registered first on purpose: a router that took the first fit would
// answer "name" for both "12" and "special". A literal beats a pattern with an expression, which
// beats a bare name; "abc" fails \d+ and so falls to {name}.
TEST(RouterTest, SpecificSegmentsWinRegardlessOfOrder) {
  Router r;
  r.Get("/items/{name}", Say("name"));
  r.Get("/items/{id:\\d+}", Say("id"));
  r.Get("/items/special", Say("special"));
  r.Get("/items/{name}/history", Say("history"));
  r.Get("/items/{id:\\d+}/{part}", Say("part"));
  r.Get("/files/*", Say("files"));
  r.Get("/files", Say("files-root"));
  EXPECT_EQ(Send(r, "GET", "/items/12").body, "id id=12");
  EXPECT_EQ(Send(r, "GET", "/items/abc").body, "name name=abc");
  EXPECT_EQ(Send(r, "GET", "/items/special").body, "special");
  // Segments weigh from the left: the pattern on the first segment decides.
  EXPECT_EQ(Send(r, "GET", "/items/12/history").body, "part id=12 part=history");
  EXPECT_EQ(Send(r, "GET", "/items/ab/history").body, "history name=ab");
  EXPECT_EQ(Send(r, "GET", "/items/12/x").body, "part id=12 part=x");
  // The wildcard takes the rest of the path decoded, so an escaped slash can no longer be told
  // from a separator in its value.
  EXPECT_EQ(Send(r, "GET", "/files/a/b%2Fc").body, "files *=a/b/c");
  EXPECT_EQ(Send(r, "GET", "/files").body, "files-root");
  // Unlike the fixture's root from NewRouter, a plain Router keeps a trailing slash, which leaves
  // an empty segment that {name} does not accept.
  EXPECT_EQ(Send(r, "GET", "/items/").status, 404);  // no stripping, empty segment
  EXPECT_EQ(Send(r, "GET", "/items").status, 404);
}

TEST(RouterTest, BodyLimitsOfRoutesThatSetThem) {
  auto root = NewRouter();
  auto things = std::make_shared<Router>();
  things->Post("/", Say("create"));
  things->Get("/", Say("list"));
  things->Post("/{thing}/files", Say("upload"));
  things->Post("/{thing}/other", Say("other"));
  root->Mount("/api/v4/things", things);
  root->Mount("/", Say("web"));
  EXPECT_EQ(root->BodyLimitFor("POST", "/api/v4/things"), std::nullopt);
  // Set after `things` was mounted, yet found through `root`: the mount shares the router, so
  // later changes to it count. The function sees the query, and by returning nothing it leaves the
  // request without a limit of the route's own.
  things->SetBodyLimit("POST", "/", [](const Request& head) -> std::optional<uint64_t> {
    if (head.QueryValue("csv") == "true") return 100;
    return std::nullopt;
  });
  // The limit comes from a path parameter, which shows that parameters are filled in before the
  // function runs: "abcd" has four characters, so the limit is 4. The second function writes the
  // answer for a body that exceeds it.
  things->SetBodyLimit(
      "POST", "/{thing}/files",
      [](const Request& head) -> std::optional<uint64_t> { return head.Param("thing").size(); },
      [](Request& head, Response& res) {
        res.WriteHeader(413);
        res.Write("too large for " + head.Param("thing"));
      });
  struct Case {
    const char* method;
    const char* target;
    std::optional<uint64_t> want;
  } cases[] = {
      {"POST", "/api/v4/things?csv=true", 100},
      {"POST", "/api/v4/things/?csv=true&x", 100},
      {"POST", "/api/v4/things", std::nullopt},
      {"GET", "/api/v4/things?csv=true", std::nullopt},
      {"POST", "/api/v4/things/abcd/files", 4},
      {"POST", "/api/v4/things/abcd/other", std::nullopt},
      {"POST", "/api/v4/nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root->BodyLimitFor(c.method, c.target), c.want) << c.method << " " << c.target;
  }
  // The limit changes nothing about serving.
  EXPECT_EQ(Send(*root, "POST", "/api/v4/things?csv=true").body, "create");

  // A route's own answer to a body past its limit, where it gave one.
  Response res;
  ASSERT_TRUE(root->AnswerTooLarge("POST", "/api/v4/things/abcd/files", res));
  EXPECT_EQ(res.Status(), 413);
  EXPECT_EQ(res.Body(), "too large for abcd");
  // The first target has a limit but no answer of its own, the second has neither, and "/x"
  // belongs to the front end. The response must stay untouched in these cases, so that the caller
  // can still write a general answer.
  for (const char* target : {"/api/v4/things?csv=true", "/api/v4/things/abcd/other", "/x"}) {
    Response none;
    EXPECT_FALSE(root->AnswerTooLarge("POST", target, none)) << target;
    EXPECT_FALSE(none.Written());
  }
}

// With stripping on, "/docs/rest/v4/" still reaches the handler with its last slash, since a
// handler may need the path as sent. The path "/" must survive stripping and not become an empty
// path that matches nothing.
TEST(RouterTest, SlashStrippingIsForRoutingOnly) {
  Router r;
  r.SetStripSlashes(true);
  std::string seen;
  r.Get("/docs/*", [&](Request& req, Response&) { seen = req.Path(); });
  r.Get("/", Say("root"));
  Send(r, "GET", "/docs/rest/v4/");
  EXPECT_EQ(seen, "/docs/rest/v4/");
  EXPECT_EQ(Send(r, "GET", "/").body, "root");
}

TEST(RouterTest, MiddlewaresRunOutsideInAlongTheWayToTheMatch) {
  std::vector<std::string> trace;
  // Three layers: the name is bound first, then the next handler, and the innermost function runs
  // per request. Name and next handler are copied because those calls have returned by then;
  // `trace` is held by reference and must outlive the routers. Recording before calling `next`
  // makes the trace the order of entry.
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& req, Response& res) {
        trace.push_back(name);
        next(req, res);
      };
    };
  };
  Router root;
  root.Use(mark("root"));
  auto sub = std::make_shared<Router>();
  sub->Use(mark("sub1"));
  sub->Use(mark("sub2"));
  // A middleware given with the route runs after those of its router, and not at all when the
  // route isn't matched.
  sub->Get("/a", [&](Request&, Response&) { trace.push_back("handler"); }, {mark("route")});
  root.Mount("/s", sub);
  auto other = std::make_shared<Router>();
  other->Use(mark("other"));
  root.Mount("/o", other);

  Send(root, "GET", "/s/a");
  EXPECT_EQ(trace, (std::vector<std::string>{"root", "sub1", "sub2", "route", "handler"}));
  trace.clear();
  EXPECT_EQ(Send(root, "GET", "/s/b").status, 404);
  // Once the prefix "/s" has matched, the middlewares of `sub` run even though no route does, so
  // they also see requests that end in 404 or, below, 405.
  EXPECT_EQ(trace, (std::vector<std::string>{"root", "sub1", "sub2"}));
  trace.clear();
  EXPECT_EQ(Send(root, "POST", "/s/a").status, 405);
  EXPECT_EQ(trace, (std::vector<std::string>{"root", "sub1", "sub2"}));
  trace.clear();
  // A router mounted elsewhere never sees the request.
  EXPECT_EQ(Send(root, "GET", "/x").status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"root"}));
}

TEST(RouterTest, CorsAnswersPreflightsItselfAndMarksActualRequests) {
  auto root = NewRouter();
  // Counts requests that get as far as the module's middleware; a preflight must be answered
  // before that.
  int reached = 0;
  auto module = std::make_shared<Router>();
  module->Use([&](Handler next) -> Handler {
    return [&, next](Request& q, Response& s) {
      ++reached;  // stands for the request log
      next(q, s);
    };
  });
  module->Put("/thing", [](Request&, Response& res) { res.Write("put"); });
  module->Any("/any", [](Request&, Response& res) { res.Write("any"); });
  root->Mount("/m", module);

  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allow_origin, allow_methods, allow_headers;
  };
  // A granted preflight gets the whole list of methods, not just the one asked for, and its
  // requested headers echoed back. The method is matched whatever its case, as "delete" shows. A
  // method outside the list or a missing Origin still gives 204, but without the allow headers,
  // which makes a browser refuse the actual request.
  const std::vector<Case> preflights = {
      {"OPTIONS",
       "/m/thing",
       {{"Origin", "http://a.example"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "X-Foo, Authorization"}},
       204,
       "*",
       "HEAD, GET, POST, PUT, PATCH, DELETE",
       "X-Foo, Authorization"},
      // Any path, even one no route claims.
      {"OPTIONS",
       "/nowhere",
       {{"Origin", "http://b.example"}, {"Access-Control-Request-Method", "delete"}},
       204,
       "*",
       "HEAD, GET, POST, PUT, PATCH, DELETE",
       ""},
      {"OPTIONS",
       "/m/thing",
       {{"Origin", "http://a.example"}, {"Access-Control-Request-Method", "CONNECT"}},
       204,
       "",
       "",
       ""},
      {"OPTIONS", "/m/thing", {{"Access-Control-Request-Method", "PUT"}}, 204, "", "", ""},
  };
  for (const auto& c : preflights) {
    // Paths repeat among the cases, so the last header's value is added to tell them apart; back()
    // on an empty list would be undefined.
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.back().second));
    Request req(c.method, c.path);
    for (auto& [k, v] : c.headers) req.Headers().set(k, v);
    Response res;
    root->Serve(req, res);
    EXPECT_EQ(res.StatusToSend(), c.status);
    EXPECT_EQ(res.Headers()["Access-Control-Allow-Origin"], c.allow_origin);
    EXPECT_EQ(res.Headers()["Access-Control-Allow-Methods"], c.allow_methods);
    EXPECT_EQ(res.Headers()["Access-Control-Allow-Headers"], c.allow_headers);
    // A count tells an absent header from an empty one. Browsers reject credentials together with
    // the origin "*".
    EXPECT_EQ(res.Headers().count("Access-Control-Allow-Credentials"), 0u);
    EXPECT_EQ(res.Headers().count("Access-Control-Max-Age"), 0u);
  }
  EXPECT_EQ(reached, 0);

  Request actual("PUT", "/m/thing");
  actual.Headers().set("Origin", "http://a.example");
  Response res;
  root->Serve(actual, res);
  EXPECT_EQ(res.Body(), "put");
  EXPECT_EQ(res.Headers()["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res.Headers()["Vary"], "Origin");
  EXPECT_EQ(reached, 1);

  // An OPTIONS without a requested method is an ordinary request for the routes.
  EXPECT_EQ(Send(*root, "OPTIONS", "/m/any", {{"Origin", "http://a.example"}}).body, "any");
  EXPECT_EQ(reached, 2);
}

// The handler has already set a JSON type and written part of a body when it throws. Both must be
// replaced, or the client would get broken JSON under a 500.
TEST(RouterTest, RecoveryTurnsAnExceptionInto500AndKeepsCorsHeaders) {
  auto root = NewRouter();
  root->Get("/boom", [](Request&, Response& res) {
    res.SetHeader("Content-Type", "application/json");
    res.Write("{\"partial\":");
    throw std::runtime_error("broken");
  });
  // Captured so that the exception's text can be looked for in the log, as the client gets a
  // general message without it.
  testing::internal::CaptureStderr();
  Answer a = Send(*root, "GET", "/boom", {{"Origin", "http://a.example"}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal Server Error");
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(err.find("broken"), std::string::npos);

  // Served again by hand, because Answer does not carry the CORS header. Without that header a
  // browser would hide the 500 from the page's script.
  Request req("GET", "/boom");
  req.Headers().set("Origin", "http://a.example");
  Response res;
  testing::internal::CaptureStderr();
  root->Serve(req, res);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.Headers()["Access-Control-Allow-Origin"], "*");
}

TEST(RequestTest, QueryParsing) {
  // Repeated names keep their values in order, "+" becomes a space, and a name without "=" has an
  // empty value. A pair with a bad escape or a semicolon is dropped without harm to its
  // neighbours: "enc" after them still decodes to "/&". Path and target stay as sent, dropped
  // pairs included.
  Request req("GET", "/p?id=1&name=a+b&id=2&flag&bad=%zz&semi=1;x=2&enc=%2F%26&=empty");
  const Query& q = req.QueryValues();
  EXPECT_EQ(q.at("id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.at("name"), (std::vector<std::string>{"a b"}));
  EXPECT_EQ(q.at("flag"), (std::vector<std::string>{""}));
  EXPECT_EQ(q.at("enc"), (std::vector<std::string>{"/&"}));
  EXPECT_EQ(q.at(""), (std::vector<std::string>{"empty"}));
  EXPECT_FALSE(req.HasQuery("bad"));
  EXPECT_FALSE(req.HasQuery("semi"));
  EXPECT_EQ(req.Path(), "/p");
  EXPECT_EQ(req.Target(), "/p?id=1&name=a+b&id=2&flag&bad=%zz&semi=1;x=2&enc=%2F%26&=empty");
}

TEST(ResponseTest, WriteBodyTakesOverAnEmptyBodyAndAppendsToAnother) {
  Response res;
  // Large enough to live on the heap, where a move hands over the buffer itself; a short string
  // kept inside the object would change its address even when moved.
  std::string big(1 << 20, 'x');
  const char* data = big.data();
  res.WriteBody(std::move(big));
  EXPECT_EQ(res.StatusToSend(), 200);
  EXPECT_EQ(res.Body().data(), data);  // no copy
  // Appending may reallocate, so from here size and last character are checked and no longer the
  // address.
  res.WriteBody("y");
  EXPECT_EQ(res.Body().size(), (1u << 20) + 1);
  EXPECT_EQ(res.Body().back(), 'y');
}

}  // namespace
}  // namespace veyra::http
