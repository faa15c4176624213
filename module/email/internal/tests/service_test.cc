/*
 * Runs the mail service through a real router, with a sender that records mails in memory instead
 * of delivering them. A test passes a request to Serve, then checks three places: the response,
 * the mails held by RecordingSender and the lines caught by the log capture. The last test needs
 * neither router nor sender and only reads the session settings that SmtpSender derives from its
 * configuration.
 */
#include "module/email/internal/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "platform/http/middlewares.h"

namespace veyra::module::email::internal {
namespace {

// Takes the place of the SMTP sender. The overridden methods are const, so the list and its mutex
// are mutable.
class RecordingSender : public Sender {
 public:
  // Builds the page with the real BuildPage, so a message that cannot be built fails here with the
  // real error.
  Result<std::string> BuildTemplate(const Message& message) const override {
    return BuildPage(message);
  }
  // Records the message before it looks at fail_, so a failed sending shows up in Sent() too.
  Status Send(const Context&, const Message& message) const override {
    std::lock_guard lock(mu_);
    sent_.push_back(message);
    // As the SMTP sender fails: the server's reply, wrapped.
    if (fail_) return Fail(Error::Wrap(Error::New("550 no"), "error sending email; 550 no"));
    return Ok();
  }
  // Returns a copy taken under the lock, which stays valid while further mails are recorded.
  std::vector<Message> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void SetFail(bool fail) { fail_ = fail; }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Message> sent_;
  bool fail_ = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level outlives a single test, so it is saved here and put back in TearDown. Without the
    // debug level the lines that the tests look for would be missing.
    saved_level_ = boot::GetLevel();
    boot::SetLevel(boot::Level::kDebug);
    router_ = http::NewRouter();
    router_->Mount("/sendemail",
                   NewServiceRouter(sender_, *url::Parse("http://localhost:18080/base"),
                                    boot::NewLogger().Named("email.internal")));
  }
  void TearDown() override { boot::SetLevel(saved_level_); }

  // Sends one request through the router in memory, without a socket. The full response is copied
  // to `out` only if the caller passes one.
  int Serve(std::string_view method, std::string_view target, std::string body,
            http::Response* out = nullptr) {
    http::Request req(method, target, std::move(body));
    http::Response res;
    router_->Serve(req, res);
    if (out) *out = res;
    return res.StatusToSend();
  }

  boot::testing::LogCapture log_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<http::Router> router_;
  boot::Level saved_level_ = boot::Level::kInfo;
};

TEST_F(ServiceTest, AnswersEachOutcome) {
  const std::string created =
      R"({"action":"user-created","receiver":"a@example.com","info":{"username":"bob"}})";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    size_t sent;
    std::string log;  // "" for no debug line besides the request log
  };
  // The raw strings hold a real tab between the message and its fields, because "\t" is not an
  // escape in them. An editor that turns it into spaces breaks the match.
  const std::vector<Case> cases = {
      {"POST", "/sendemail", created, 201, 1, ""},
      {"POST", "/sendemail/", created, 201, 1, ""},
      {"POST", "/sendemail", "", 500, 0,
       R"(error creating new request	{"error": "cannot parse payload"})"},
      {"POST", "/sendemail", R"({"action":"nope","receiver":"a@example.com"})", 500, 0,
       R"(error building new message	{"error": "building message from request; option not found"})"},
      {"POST", "/sendemail", R"({"action":"password-forgotten","info":{"token":1}})", 500, 0,
       "error building new message"},
      {"GET", "/sendemail", "", 405, 0, ""},
      {"POST", "/sendemail/more", created, 404, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // The sender collects mails over all cases, so each case compares the growth of the list and
    // not its size.
    size_t before = sender_->Sent().size();
    log_.Clear();
    http::Response res;
    EXPECT_EQ(Serve(c.method, c.target, c.body, &res), c.status);
    // A 404 is given for a path below the mounted one, so the empty body and the request log are
    // not demanded there.
    if (c.status != 404) {
      EXPECT_EQ(res.Body(), "");
      EXPECT_EQ(res.Headers().count("Content-Type"), 0u);
    }
    EXPECT_EQ(sender_->Sent().size() - before, c.sent);
    auto lines = log_.Lines();
    bool logged_request = false;
    // A case without an expected text starts as satisfied; the others need one matching line.
    bool logged_error = c.log.empty();
    for (const auto& line : lines) {
      logged_request = logged_request || line.find("REST request") != std::string::npos;
      logged_error = logged_error || line.find(c.log) != std::string::npos;
      // Applies to every captured line: whatever a case logs must be at debug level and come from
      // the "email.internal" logger.
      EXPECT_NE(line.find("\tdebug\temail.internal "), std::string::npos) << line;
    }
    if (c.status != 404) {
      EXPECT_TRUE(logged_request);
    }
    EXPECT_TRUE(logged_error) << c.log;
  }
}

// The client gets the innermost error, "550 no", as the body, while the log keeps the whole
// wrapped text.
TEST_F(ServiceTest, ASendingFailureAnswers500WithTheMailServersReply) {
  sender_->SetFail(true);
  http::Response res;
  EXPECT_EQ(Serve("POST", "/sendemail", R"({"action":"simple-sending","receiver":"a@x.io"})", &res),
            500);
  EXPECT_EQ(res.Body(), "550 no");
  bool logged = false;
  for (const auto& line : log_.Lines()) {
    logged =
        logged || line.find("error sending email\t{\"error\": \"error sending email; 550 no\"}") !=
                      std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(SmtpSenderTest, SpeaksTlsFromTheFirstByteOnPort465Only) {
  for (int64_t port : {465, 587, 25, 2525}) {
    SmtpSender sender({.host = "mail.example.com", .port = port, .address = "a@example.com"});
    // Port 465 expects true; 587, 25 and 2525 expect false.
    EXPECT_EQ(sender.SessionSettings().implicit_tls, port == 465) << port;
    EXPECT_EQ(sender.SessionSettings().port, port);
    EXPECT_EQ(sender.SessionSettings().hello_name, "localhost");
  }
}

}  // namespace
}  // namespace veyra::module::email::internal
