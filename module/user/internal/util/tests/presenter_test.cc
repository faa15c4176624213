/*
 * Checks the helpers the module's routers answer with, together with the body readers of the
 * model. The first two tests pass errors and values through a Presenter into an http::Response and
 * compare status, body and content type byte for byte. The others call the helpers directly: the
 * "names" query list, the SQL name filters, the token signer and the JSON readers. Nothing here
 * needs a database or a running router.
 */
#include "module/user/internal/util/presenter.h"

#include <gtest/gtest.h>

#include "module/user/internal/model/errors.h"
#include "platform/sql/sql.h"

namespace veyra::module::user::util {
namespace {

TEST(UserPresenter, AnswersFailuresByTheModulesTable) {
  Presenter p(boot::NewLogger().Named("user"));
  // Keeps the kind of kErrPasswordRefused but carries its own text, so the row below shows that
  // the kind picks the status 400 while the text reaches the client.
  const Error refused =
      Error::WithText(authorization::kErrPasswordRefused, "password not strong enough");
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {model::kErrNotFound, 404, "{\"error\":\"record not found\"}\n"},
      {model::ToModelError(sql::kErrNotFound), 404, "{\"error\":\"record not found\"}\n"},
      {model::ToModelError(Error::New("nothing to remove")), 404,
       "{\"error\":\"nothing to remove\"}\n"},
      {model::kErrStaticNotAllowed, 423, "{\"error\":\"not allowed on predefined resources\"}\n"},
      {refused, 400, "{\"error\":\"password not strong enough\"}\n"},
      // Server-side failures never show their text.
      {model::kErrUndefinedScope, 500, ""},
      {model::ToModelError(Error::WithText(sql::kErrUniqueViolation, "UNIQUE failed")), 500, ""},
      {authorization::kErrCallFailed, 500, ""},
  };
  for (const auto& c : cases) {
    http::Response res;
    p.PresentError(res, c.err);
    EXPECT_EQ(res.StatusToSend(), c.status) << c.err.Text();
    EXPECT_EQ(res.Body(), c.body) << c.err.Text();
    // An empty answer does not claim to be JSON.
    EXPECT_EQ(res.Headers()["Content-Type"],
              c.body.empty() ? "" : "application/json; charset=utf-8");
  }
}

TEST(UserPresenter, EncodesIndentedWithEscapesAndALineFeed) {
  Presenter p(boot::NewLogger());
  http::Response res;
  p.Encode(res, model::ToJson(model::Group{"a<b", "", 7, {}, {"x"}}), 201);
  EXPECT_EQ(res.StatusToSend(), 201);
  EXPECT_EQ(res.Body(),
            "{\n  \"name\": \"a\\u003cb\",\n  \"created_at\": 7,\n  \"roles\": [],\n"
            "  \"users\": [\n    \"x\"\n  ]\n}\n");
}

TEST(UserPresenter, QueryListSplitsTheFirstNamesValue) {
  // Empty parts are dropped, so "a,,b" gives two names. "%20" is decoded to a space, and a second
  // "names" parameter adds nothing: "d" is missing from the last result.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/", {}},
      {"/?names=", {}},
      {"/?names=a,,b", {"a", "b"}},
      {"/?names=A%20b,c&names=d", {"A b", "c"}},
  };
  for (const auto& [target, want] : cases) {
    http::Request req("GET", target);
    EXPECT_EQ(QueryList(req), want) << target;
  }
}

TEST(UserPresenter, NameFiltersIgnoreCaseAndEmptyNames) {
  Filter one = LowerCaseName("Admin");
  EXPECT_EQ(one.sql, "LOWER(name) = ?");
  EXPECT_EQ(one.params.at(0).Text(), "admin");
  // Three names go in, but the empty one gets no placeholder, so "bob" is parameter 1 and not 2.
  Filter many = LowerCaseNames({"Admin", "", "BOB"}, "r.name");
  EXPECT_EQ(many.sql, "LOWER(r.name) IN (?, ?)");
  EXPECT_EQ(many.params.at(1).Text(), "bob");
  // When no name is left the filter becomes a condition that matches no row, so an empty selection
  // can't turn into "every row".
  EXPECT_EQ(LowerCaseNames({""}).sql, "1 = 0");
}

TEST(UserPresenter, SignsAppTokensOnly) {
  Tokenizer t("0123456789abcdef0123456789abcdef");
  credentials::Information info;
  info.id = 4;
  info.claim = "myapp";
  info.tenant = 2;
  auto app = t.Tokenize(info, credentials::kAppToken);
  ASSERT_TRUE(app);
  // The payload lies between the first and the last dot. For "h.p.s" the dots are at 1 and 3, so
  // the cut starts at 2 and is 3 - 1 - 1 = 1 character long.
  auto payload = credentials::Base64UrlDecode(app->token.substr(
      app->token.find('.') + 1, app->token.rfind('.') - app->token.find('.') - 1));
  ASSERT_TRUE(payload);
  auto claims = nlohmann::json::parse(*payload);
  EXPECT_EQ(claims["aud"], "app");
  EXPECT_TRUE(claims.contains("iat"));
  EXPECT_FALSE(claims.contains("exp"));
  EXPECT_EQ(claims["id"], 4);
  auto other = t.Tokenize(info, credentials::kRefreshToken);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "token scope not supported: user");
}

TEST(UserBodies, WrongKindsSpoilTheBodyAndUnknownMembersAreIgnored) {
  EXPECT_TRUE(model::ReadUserRequest(R"({"username":"bob","other":1})"));
  EXPECT_TRUE(model::ReadUserRequest("null"));
  for (const char* body : {R"({"username":5})", R"({"roles":[1]})", R"({"userinfo":"x"})",
                           R"({"userinfo":{"email":true}})", "[]", "{", ""}) {
    EXPECT_FALSE(model::ReadUserRequest(body)) << body;
  }
  EXPECT_FALSE(model::ReadNames(R"([1, 5])"));
  EXPECT_EQ(model::ReadNames("null")->size(), 0u);
  // "role_id" in the body is not taken over: RoleID stays 0 although the client sent 9, so a body
  // can't choose the role it changes.
  auto scope = model::ReadRoleScopes(R"({"scope":"things","is_admin":true,"role_id":9})");
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->IsAdmin);
  EXPECT_FALSE(scope->EnableCreation);
  EXPECT_EQ(scope->RoleID, 0u);
}

}  // namespace
}  // namespace veyra::module::user::util
