/*
 * Tests the start of the mail module against fake SMTP servers on the local machine. The fixture
 * holds valid settings except for a port where no server is expected; each test changes cfg_ first
 * and then calls Start, which builds a module from the current values. Mails are then posted
 * through router_, where a successful start has mounted the service.
 */
#include "module/email/module.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "platform/http/middlewares.h"
#include "platform/smtp/tests/fake_server.h"
#include "platform/url/url.h"

namespace veyra::module::email {
namespace {

using smtp::testing::B64;
using smtp::testing::FakeServer;

class EmailModuleTest : public ::testing::Test {
 protected:
  // The empty user name is deliberate: it makes Start fall back to the address.
  // StartChecksTheSettingsInOrder also calls this method to reset the settings.
  void SetUp() override {
    cfg_.Internal.BaseUrl = *url::Parse("http://localhost:18080/base");
    cfg_.Module.Email = {.Host = "127.0.0.1",
                         .Port = 1,
                         .Address = "noreply@example.com",
                         .Username = "",
                         .Password = "secret",
                         .Disable = false};
  }
  // Copies the settings as they are at the call, so changes to cfg_ must be made before it.
  Module::Deps Deps(boot::Logger logger) {
    return {std::move(logger), router_, cfg_.Internal.BaseUrl, cfg_.Module.Email};
  }
  // The module is gone when this returns. The route it mounted lives on in router_, which the
  // tests use afterwards.
  Status Start() {
    Module module(Deps(boot::NewLogger().Named("email.internal")));
    return module.Start(Context::Background());
  }

  boot::testing::LogCapture log_;
  boot::ConfigStruct cfg_;
  std::shared_ptr<http::Router> router_ = http::NewRouter();
};

TEST_F(EmailModuleTest, StartChecksTheSettingsInOrder) {
  struct Case {
    std::function<void(boot::ConfigStruct&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.Internal.BaseUrl.reset(); }, kErrNoBaseHost.Text()},
      {[](auto& c) { c.Internal.BaseUrl = *url::Parse("/only/a/path"); }, kErrNoBaseHost.Text()},
      {[](auto& c) { c.Internal.BaseUrl = *url::Parse("http://:8080"); }, kErrNoBaseHost.Text()},
      // Every later setting is missing too: the first check wins.
      {[](auto& c) { c.Module.Email = {}; }, "please provide a hostname for your email service"},
      {[](auto& c) { c.Module.Email.Port = 0; }, "please provide a port for your email service"},
      {[](auto& c) { c.Module.Email.Port = -5; }, "please provide a port for your email service"},
      {[](auto& c) {
         // Two settings are wrong here, and the address error must win over the password error.
         c.Module.Email.Address = "not-an-address";
         c.Module.Email.Password = "";
       },
       "please provide a valid email address of your email service"},
      {[](auto& c) { c.Module.Email.Password = ""; },
       "please provide the password of your email service"},
  };
  EXPECT_EQ(kErrNoBaseHost.Text(),
            "the Hostname of the Corvane has not been defined, please setup the environment "
            "variable with the public domain (or address) of your Corvane");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Restores valid settings before each change. Otherwise the base URL removed by the first case
    // would make all the later ones fail with kErrNoBaseHost.
    SetUp();
    c.change(cfg_);
    auto started = Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.error);
  }
}

TEST_F(EmailModuleTest, StartFailsWhenTheServerCannotBeReached) {
  int closed_port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // which leaves a port number that nobody listens on.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  cfg_.Module.Email.Port = closed_port;
  auto started = Start();
  ASSERT_FALSE(started);
  // rfind with position 0 tests for a prefix. The rest of the text, with the port and the system's
  // reason, differs between runs.
  EXPECT_EQ(started.error().Text().rfind("unable to dial mail server; dial tcp 127.0.0.1:", 0), 0u)
      << started.error().Text();

  // A signal during the test session ends the start as a cancellation, not as a failure.
  FakeServer silent({.greet = false});
  cfg_.Module.Email.Port = silent.Port();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before Start is called, so the test does not depend on timing.
  cancel();
  started = Module(Deps(boot::NewLogger())).Start(ctx);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(kErrCanceled)) << started.error().Text();

  FakeServer refusing({.auth = "PLAIN"});
  cfg_.Module.Email.Port = refusing.Port();
  cfg_.Module.Email.Password = "wrong";
  started = Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "unable to dial mail server; 535 5.7.8 authentication failed");
}

TEST_F(EmailModuleTest, StartsWithATestSessionAndServesMails) {
  FakeServer server({.auth = "PLAIN", .user = "noreply@example.com"});
  cfg_.Module.Email.Port = server.Port();
  ASSERT_TRUE(Start());
  EXPECT_TRUE(log_.Contains("undefined username; setting email address as username"));
  // The test session authenticated with the address as user name and ended at once.
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{
                "EHLO localhost",
                "AUTH PLAIN " + B64(std::string("\0noreply@example.com\0secret", 27)), "QUIT"}));

  http::Request req(
      "POST", "/sendemail",
      R"({"action":"alarm-reaction","receiver":"a@example.com,b@example.com,a@example.com",)"
      R"("info":{"subject":"Kessel 3 über 90 °C","message":"<i>heiß</i>"}})");
  http::Response res;
  router_->Serve(req, res);
  EXPECT_EQ(res.StatusToSend(), 201);
  auto commands = server.Commands();
  // Skips the three commands of the test session: EHLO, AUTH and QUIT.
  std::vector<std::string> envelope(commands.begin() + 3, commands.end());
  EXPECT_EQ(envelope, (std::vector<std::string>{
                          "EHLO localhost",
                          "AUTH PLAIN " + B64(std::string("\0noreply@example.com\0secret", 27)),
                          "MAIL FROM:<noreply@example.com>", "RCPT TO:<a@example.com>",
                          "RCPT TO:<b@example.com>", "DATA", "QUIT"}));
  ASSERT_EQ(server.Messages().size(), 1u);
  const std::string data = server.Messages()[0];
  EXPECT_NE(data.find("From: noreply@example.com\r\n"), std::string::npos);
  // The header is folded: the line break is followed by a space, which marks a continuation.
  EXPECT_NE(data.find("To: a@example.com,\r\n b@example.com\r\n"), std::string::npos);
  // In this encoding a space becomes "_", and each byte outside ASCII becomes "=" and two hex
  // digits: "ü" is C3 BC and "°" is C2 B0 in UTF-8.
  EXPECT_NE(data.find("Subject: =?UTF-8?q?Kessel_3_=C3=BCber_90_=C2=B0C?=\r\n"), std::string::npos);
  EXPECT_NE(data.find("<i>hei=C3=9F</i></pre>"), std::string::npos);
}

}  // namespace
}  // namespace veyra::module::email
