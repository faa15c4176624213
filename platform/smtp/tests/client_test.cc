/*
 * Drives the SMTP client against a FakeServer on the loopback interface and checks both what the
 * client returns and what the server recorded. Covered are the choice of login mechanism, plain,
 * STARTTLS and implicit TLS sessions, refusals by the server, certificates that must fail, and
 * waits that must end. Each session test builds the server first, because its port goes into the
 * client's Settings.
 */
#include "platform/smtp/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/smtp/tests/fake_server.h"

namespace veyra::smtp {
namespace {

using testing::B64;
using testing::FakeServer;
using testing::ServerOptions;
using testing::TestPki;

// The last two body lines start with a dot on purpose. Sent as they are, the lone "." would end
// DATA early and the other line would lose its dot at the server, so the text only survives if the
// client stuffs them.
const Mail kMail = {
    .envelope_from = "noreply@example.com",
    .recipients = {"a@example.com", "b@example.com"},
    .data = "Subject: hi\r\n\r\n<p>x</p>\r\n.leading dot\r\n.\r\n",
};

// Matches the credentials that ServerOptions accepts by default; tests change single fields from
// here.
Settings SettingsFor(const FakeServer& server) {
  return {.host = "127.0.0.1",
          .port = server.Port(),
          .username = "user",
          .password = "secret",
          .exchange_timeout = std::chrono::seconds(10)};
}

TEST(AuthPolicyTest, ChoosesTheMechanism) {
  struct Case {
    bool offers_auth;
    std::set<std::string> offered;
    AuthMechanism want;
  };
  // CRAM-MD5 wins over the others, and PLAIN wins over LOGIN, which is left for servers that offer
  // nothing better. A server that offers only an unknown mechanism still gets PLAIN.
  const std::vector<Case> cases = {
      {false, {}, AuthMechanism::kNone},
      {true, {"CRAM-MD5", "LOGIN", "PLAIN"}, AuthMechanism::kCramMd5},
      {true, {"LOGIN"}, AuthMechanism::kLogin},
      {true, {"LOGIN", "PLAIN"}, AuthMechanism::kPlain},
      {true, {"PLAIN"}, AuthMechanism::kPlain},
      {true, {"XOAUTH2"}, AuthMechanism::kPlain},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseAuth(c.offers_auth, c.offered), c.want);
  for (const char* local : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(IsLocalHost(local)) << local;
  }
  for (const char* remote : {"mail.example.com", "10.0.0.1", "localhost.example.com", ""}) {
    EXPECT_FALSE(IsLocalHost(remote)) << remote;
  }
}

TEST(ClientTest, DeliversOnAPlainSessionToTheLocalMachine) {
  FakeServer server({.auth = "PLAIN LOGIN"});
  ASSERT_TRUE(Client(SettingsFor(server)).Send(Context::Background(), kMail));
  // The length 12 is needed because the string holds NUL bytes: 1 + 4 for "user" + 1 + 6 for
  // "secret". Without it the literal would end at its first byte.
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"EHLO localhost",
                                      "AUTH PLAIN " + B64(std::string("\0user\0secret", 12)),
                                      "MAIL FROM:<noreply@example.com>", "RCPT TO:<a@example.com>",
                                      "RCPT TO:<b@example.com>", "DATA", "QUIT"}));
  ASSERT_EQ(server.Messages().size(), 1u);
  // The server undid the dot-stuffing: what arrives is what was composed.
  EXPECT_EQ(server.Messages()[0], kMail.data);
}

TEST(ClientTest, AuthenticatesWithTheChosenMechanism) {
  struct Case {
    std::string offered;
    std::string username;
    std::string first_auth;  // "" for no authentication at all
  };
  const std::vector<Case> cases = {
      {"CRAM-MD5 LOGIN PLAIN", "user", "AUTH CRAM-MD5"},
      {"LOGIN", "user", "AUTH LOGIN"},
      {"", "user", ""},
      {"PLAIN", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    FakeServer server({.auth = c.offered});
    Settings settings = SettingsFor(server);
    settings.username = c.username;
    ASSERT_TRUE(Client(settings).Check(Context::Background()));
    auto commands = server.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands.back(), "QUIT");
    // Two commands are EHLO and QUIT. That is expected both when the server offers no AUTH and
    // when no username is set.
    if (c.first_auth.empty()) {
      EXPECT_EQ(commands.size(), 2u);
    } else {
      EXPECT_EQ(commands[1], c.first_auth);
    }
  }
}

TEST(ClientTest, ServerRefusalsFailTheMail) {
  struct Case {
    ServerOptions options;
    std::string password;
    std::string error;
    std::string last_command;
  };
  // The last command is the refused line itself, so nothing may follow it, not even QUIT. The
  // CRAM-MD5 case leaves it empty, which skips that check, since its last line is a computed
  // digest.
  const std::vector<Case> cases = {
      {{.auth = "LOGIN"}, "wrong", "535 5.7.8 authentication failed", B64("wrong")},
      {{.auth = "CRAM-MD5"}, "wrong", "535 5.7.8 authentication failed", ""},
      {{.reject_mail_from = "noreply"},
       "secret",
       "550 5.7.1 sender refused",
       "MAIL FROM:<noreply@example.com>"},
      // A refused recipient stops the mail before any data is sent.
      {{.reject_rcpt = "b@example.com"},
       "secret",
       "550 5.1.1 no such user",
       "RCPT TO:<b@example.com>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeServer server(c.options);
    Settings settings = SettingsFor(server);
    settings.password = c.password;
    auto sent = Client(settings).Send(Context::Background(), kMail);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), c.error);
    EXPECT_TRUE(server.Messages().empty());
    if (!c.last_command.empty()) {
      EXPECT_EQ(server.Commands().back(), c.last_command);
    }
  }
}

TEST(ClientTest, UpgradesWithStartTlsAndAuthenticatesOnlyAfterIt) {
  TestPki pki;
  auto [cert, key] = pki.Server("DNS:localhost,IP:127.0.0.1");
  // The certificate lists both an IP and a DNS entry, so the host check is exercised once for an
  // address and once for a name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    FakeServer server({.starttls = true,
                       .auth = "PLAIN",
                       .auth_needs_tls = true,
                       .cert_file = cert,
                       .key_file = key});
    Settings settings = SettingsFor(server);
    settings.host = host;
    settings.extra_ca_file = pki.CaFile();
    ASSERT_TRUE(Client(settings).Send(Context::Background(), kMail));
    auto lines = server.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "EHLO localhost");
    EXPECT_FALSE(lines[0].tls);
    EXPECT_EQ(lines[1].text, "STARTTLS");
    // The client has to greet again, because what the server announced before TLS no longer
    // counts; here AUTH appears only in this second reply.
    EXPECT_EQ(lines[2].text, "EHLO localhost");
    EXPECT_TRUE(lines[2].tls);
    EXPECT_EQ(lines[3].text.rfind("AUTH PLAIN ", 0), 0u);
    // Starts at 2 because EHLO and STARTTLS necessarily travel in the clear. Everything after
    // them, credentials and envelope included, must be encrypted.
    for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].tls) << lines[i].text;
    EXPECT_EQ(server.Messages().size(), 1u);
  }
}

TEST(ClientTest, SpeaksTlsFromTheFirstByteWhenAsked) {
  TestPki pki;
  auto [cert, key] = pki.Server("DNS:localhost,IP:127.0.0.1");
  FakeServer server({.implicit_tls = true, .auth = "LOGIN", .cert_file = cert, .key_file = key});
  Settings settings = SettingsFor(server);
  settings.implicit_tls = true;
  settings.extra_ca_file = pki.CaFile();
  ASSERT_TRUE(Client(settings).Send(Context::Background(), kMail));
  auto lines = server.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "EHLO localhost");
  // No line is exempt here, unlike with STARTTLS: even the first EHLO is encrypted.
  for (const auto& line : lines) EXPECT_TRUE(line.tls) << line.text;
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(ClientTest, RefusesCertificatesThatDoNotProveTheHost) {
  TestPki pki;
  struct Case {
    const char* what;
    std::pair<std::string, std::string> files;
    bool trust_ca;
  };
  // Each case breaks one thing: the name in the certificate, the key that signed it, or the
  // client's knowledge of the CA.
  const std::vector<Case> cases = {
      {"another name", pki.Server("DNS:mail.example.org"), true},
      {"unknown CA", pki.Server("DNS:localhost,IP:127.0.0.1", /*other_ca=*/true), true},
      {"CA not trusted", pki.Server("DNS:localhost,IP:127.0.0.1"), false},
  };
  for (const auto& c : cases) {
    for (bool implicit : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (implicit ? " implicit" : " starttls"));
      FakeServer server({.implicit_tls = implicit,
                         .starttls = true,
                         .auth = "PLAIN",
                         .cert_file = c.files.first,
                         .key_file = c.files.second});
      Settings settings = SettingsFor(server);
      settings.implicit_tls = implicit;
      if (c.trust_ca) settings.extra_ca_file = pki.CaFile();
      auto sent = Client(settings).Send(Context::Background(), kMail);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Text().rfind("tls: ", 0), 0u) << sent.error().Text();
      // Neither credentials nor the mail went out.
      for (const auto& line : server.Commands()) {
        EXPECT_TRUE(line == "EHLO localhost" || line == "STARTTLS") << line;
      }
    }
  }
}

TEST(ClientTest, EveryWaitIsBounded) {
  // Nobody listens on a port that was just free.
  int closed_port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so the
    // later connection is refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto refused = Client({.host = "127.0.0.1", .port = closed_port}).Check(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Text().rfind("dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": ", 0),
      0u)
      << refused.error().Text();

  // 70000 is above 65535, the highest TCP port, so this must fail as an error and not wrap to
  // another port.
  auto bad_port = Client({.host = "127.0.0.1", .port = 70000}).Check(Context::Background());
  ASSERT_FALSE(bad_port);

  // A server that accepts and never greets.
  FakeServer silent({.greet = false});
  Settings settings = SettingsFor(silent);
  // Short, because the test has to sit through this wait in full.
  settings.exchange_timeout = std::chrono::milliseconds(200);
  auto timed_out = Client(settings).Check(Context::Background());
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kErrTimeout)) << timed_out.error().Text();

  // The caller's context ends the session while it waits.
  settings.exchange_timeout = std::chrono::seconds(60);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The timed-out check above was connection 1, so 2 is the one made below. Waiting for it makes
    // the cancel arrive once the client is connected to a server that does not greet.
    silent.WaitAccepted(2);
    cancel();
  });
  auto canceled = Client(settings).Check(ctx);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(kErrCanceled)) << canceled.error().Text();
}

}  // namespace
}  // namespace veyra::smtp
