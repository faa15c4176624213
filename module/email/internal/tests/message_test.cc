/*
 * Follows a mail from its JSON record through BuildMessage to the finished HTML page, calling the
 * functions directly without a server or SMTP. Subjects, links and page fragments are compared as
 * literal text, so a change of wording in the mails has to be repeated here. The tests share only
 * the fixed base URL.
 */
#include "module/email/internal/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::module::email::internal {
namespace {

using nlohmann::json;

// The port and the path "/base" let the link tests show that both are kept.
url::Url Base() { return *url::Parse("http://localhost:18080/base"); }

TEST(ParseRequestTest, TakesTheRecordAndRefusesWhatIsNotOne) {
  auto full = ParseRequest(
      R"({"action":"user-created","receiver":"a@example.com","info":{"username":"bob"},"x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->action, "user-created");
  EXPECT_EQ(full->receiver, "a@example.com");
  EXPECT_EQ(full->info, json({{"username", "bob"}}));

  // Three ways to have no info: the member is missing, it is null, or the whole record is null.
  for (const char* absent : {R"({"action":"x"})", R"({"action":"x","info":null})", "null"}) {
    auto r = ParseRequest(absent);
    ASSERT_TRUE(r) << absent;
    EXPECT_FALSE(r->info) << absent;
  }
  // An "info" nested 100,000 levels deep would be copied and written out level by level.
  const std::string deep =
      R"({"action":"x","info":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // In order: no input, cut-off JSON, two values that are no object, two members of the wrong
  // type, and nesting that is too deep.
  const std::vector<std::string> bads = {
      "", "{", "[]", "\"text\"", R"({"action":5})", R"({"receiver":[]})", deep};
  for (const std::string& bad : bads) {
    auto r = ParseRequest(bad);
    // The deep record is over 200,000 characters long, so only its first 40 go into a failure
    // message.
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_TRUE(r.error().Is(kErrCannotParsePayload)) << bad.substr(0, 40);
    // The text is the same for every bad record and carries no detail from the JSON parser.
    EXPECT_EQ(r.error().Text(), "cannot parse payload");
  }
}

TEST(BuildMessageTest, EachActionMakesItsMessage) {
  // `details` only tells whether the message should have any; when it should, they must equal the
  // request's info.
  struct Case {
    Request request;
    std::string subject;
    Layout layout;
    std::vector<std::string> receivers;
    std::optional<Button> button;
    bool details;
  };
  const std::vector<Case> cases = {
      {{"user-created", "a@example.com", json{{"username", "bob"}, {"password", "pw1"}}},
       "Welcome to OVRANT!",
       Layout::kSimple,
       {"a@example.com"},
       Button{"http://localhost:18080/base/login", "Go to login"},
       true},
      {{"user-created", "a@example.com", std::nullopt},
       "Welcome to OVRANT!",
       Layout::kSimple,
       {"a@example.com"},
       Button{"http://localhost:18080/base/login", "Go to login"},
       false},
      {{"password-generated", "a@example.com", json{{"email", "a@example.com"}, {"n", 1}}},
       "Your new password!",
       Layout::kSimple,
       {"a@example.com"},
       Button{"http://localhost:18080/base/login", "Go to login"},
       true},
      // The whole base URL, port and path, so that the link reaches this server.
      {{"password-forgotten", "a@example.com", json{{"token", "abc"}}},
       "Forgot your password?",
       Layout::kSimple,
       {"a@example.com"},
       Button{"http://localhost:18080/base/api/v4/auth/password-forgotten/abc", "Reset password"},
       false},
      {{"password-forgotten", "a@example.com", json{{"token", "a/b c?"}}},
       "Forgot your password?",
       Layout::kSimple,
       {"a@example.com"},
       Button{"http://localhost:18080/base/api/v4/auth/password-forgotten/a%2Fb%20c%3F",
              "Reset password"},
       false},
      {{"alarm-reaction", "a@example.com,b@example.com,", json{{"subject", "S"}, {"message", "M"}}},
       "S",
       Layout::kEmailReaction,
       {"a@example.com", "b@example.com", ""},
       std::nullopt,
       false},
      {{"alarm-reaction", "a@example.com", std::nullopt},
       "",
       Layout::kEmailReaction,
       {"a@example.com"},
       std::nullopt,
       false},
      {{"simple-sending", "a@example.com", json(42)},
       "ovrant",
       Layout::kSimple,
       {"a@example.com"},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.action + " " + (c.request.info ? c.request.info->dump() : "-"));
    auto m = BuildMessage(c.request, Base());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->subject, c.subject);
    EXPECT_EQ(m->layout, c.layout);
    EXPECT_EQ(m->receivers, c.receivers);
    // Presence is compared on its own because the block below is skipped when either button is
    // absent, which would hide a missing one.
    EXPECT_EQ(m->button.has_value(), c.button.has_value());
    if (m->button && c.button) {
      EXPECT_EQ(m->button->href, c.button->href);
      EXPECT_EQ(m->button->title, c.button->title);
    }
    EXPECT_EQ(m->details.has_value(), c.details);
    if (c.details) {
      EXPECT_EQ(*m->details, *c.request.info);
    }
  }
}

TEST(BuildMessageTest, UnusableRequestsFail) {
  // A forgotten password needs info with a text token, so absent info fails there, while the
  // credential mails and the alarm mail do without it. Info that is present must be an object for
  // those, and the alarm mail also needs both "subject" and "message" as text.
  const std::vector<Request> cases = {
      {"password-forgotten", "a@example.com", std::nullopt},
      {"password-forgotten", "a@example.com", json{{"token", 5}}},
      {"password-forgotten", "a@example.com", json("abc")},
      {"user-created", "a@example.com", json("bob")},
      {"password-generated", "a@example.com", json::array()},
      {"alarm-reaction", "a@example.com", json{{"subject", "S"}}},
      {"alarm-reaction", "a@example.com", json{{"subject", "S"}, {"message", 1}}},
      {"alarm-reaction", "a@example.com", json(true)},
  };
  for (const auto& c : cases) {
    auto m = BuildMessage(c, Base());
    ASSERT_FALSE(m) << c.action << " " << c.info->dump();
    EXPECT_TRUE(m.error().Is(kErrBadInfo));
  }
  // "USER-CREATED" shows that actions are matched with their case.
  for (const char* action : {"", "user-deleted", "USER-CREATED"}) {
    auto m = BuildMessage({action, "a@example.com", std::nullopt}, Base());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "building message from request; option not found");
  }
}

TEST(BuildPageTest, UserMailsHaveTheTextDetailsAndButton) {
  // The password holds characters that mean something in HTML, and the base URL holds an
  // ampersand, so that escaping shows in the details and in the link.
  auto m = BuildMessage({"user-created", "a@example.com",
                         json{{"username", "bob"}, {"password", "p<w>&\"1"}, {"age", 3}}},
                        *url::Parse("http://h:1/x?a=1&b=2"));
  ASSERT_TRUE(m);
  std::string page = BuildPage(*m);
  EXPECT_NE(page.find("<title>Ovrant</title>"), std::string::npos);
  EXPECT_NE(page.find("<p>Dear user,</p>"), std::string::npos);
  // The content is HTML and goes in as it stands.
  EXPECT_NE(page.find("<p>A new user has been created in our platform with the following "
                      "details. You can use these credentials for login into the Corvane. "
                      "<br><br><b><i>IMPORTANT: Remember to update your password after "
                      "login</i></b>.</p>"),
            std::string::npos);
  // The info was given as username, password, age, but a nlohmann::json object keeps its keys
  // sorted, so the list comes out as age, password, username.
  size_t age = page.find("<li><b>age</b>: 3</li>");
  size_t password = page.find("<li><b>password</b>: p&lt;w&gt;&amp;&#34;1</li>");
  size_t username = page.find("<li><b>username</b>: bob</li>");
  ASSERT_NE(age, std::string::npos);
  ASSERT_NE(password, std::string::npos);
  ASSERT_NE(username, std::string::npos);
  EXPECT_LT(age, password);
  EXPECT_LT(password, username);
  // Inside the attribute the ampersand of the URL is written as &amp;, which a browser turns back
  // when it follows the link.
  EXPECT_NE(page.find(R"(<a href="http://h:1/x?a=1&amp;b=2/login" target="_blank")"),
            std::string::npos);
  EXPECT_NE(page.find(">Go to login</a>"), std::string::npos);
  EXPECT_NE(page.find("#69b62e"), std::string::npos);
  // The preformatted block belongs to the alarm layout and must not appear in this one.
  EXPECT_EQ(page.find("<pre"), std::string::npos);
}

TEST(BuildPageTest, AlarmMailsKeepTheirMessageInAPreformattedBlock) {
  // The message has a line break and a tag: the break has to survive, and the tag must stay
  // unescaped because content goes into the page as HTML.
  auto m = BuildMessage({"alarm-reaction", "a@example.com",
                         json{{"subject", "Hot"}, {"message", "line 1\n<b>line 2</b>"}}},
                        Base());
  ASSERT_TRUE(m);
  std::string page = BuildPage(*m);
  EXPECT_NE(page.find(">line 1\n<b>line 2</b></pre>"), std::string::npos);
  // An alarm page has no greeting, no details list and no button; the target attribute stands for
  // the button, whose link carries it in the user mails.
  EXPECT_EQ(page.find("Dear user,"), std::string::npos);
  EXPECT_EQ(page.find("<ul>"), std::string::npos);
  EXPECT_EQ(page.find("target=\"_blank\""), std::string::npos);
}

}  // namespace
}  // namespace veyra::module::email::internal
