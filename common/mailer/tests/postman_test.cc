/*
 * Runs the mail client against a tiny HTTP server on the loopback interface. Each server takes one
 * connection, records the raw request and sends a prepared answer, while a registry local to the
 * test leads the client to its port. The tests then compare the request's bytes, the returned
 * errors and the captured log lines.
 */
#include "common/mailer/postman.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/boot/logger/logger.h"
#include "common/boot/logger/testing/log_capture.h"

namespace veyra::mailer {
namespace {

// Accepts one connection on a loopback port, keeps the request and answers with `status`.
class OneShotServer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns.
  // The thread is started in the body because it appends to request_, which is declared after
  // thread_ and must exist by then.
  explicit OneShotServer(int status, std::string body = "") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one; getsockname reads it back for
    // port().
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, status, body] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
        auto head = request_.find("\r\n\r\n");
        // A request may arrive in several reads, so reading goes on until the blank line that ends
        // the headers is there.
        if (head == std::string::npos) continue;
        auto cl = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and std::stoul stops at the line's end. With the
        // headers ending at 100 and a body of 20 bytes, the request is complete at 124, the 4
        // being the blank line's bytes.
        size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
        if (request_.size() >= head + 4 + want) break;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~OneShotServer() {
    // On Linux the shutdown wakes an accept that no client has reached, so the join cannot hang on
    // it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::string request_;
};

Postman MailerFor(boot::Registry& registry, uint16_t port) {
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(
      registry.NewRegistration("email.internal").SetPort(port).Register(Context::Background()));
  return Postman(registry.FindService("email.internal"));
}

TEST(Postman, HandsOverJsonAndTakesTwoHundredAndTwoHundredOne) {
  for (int status : {200, 201}) {
    // A new server for each status, as one serves a single connection.
    OneShotServer server(status);
    boot::Registry registry;
    Postman postman = MailerFor(registry, server.port());
    ASSERT_TRUE(postman.SendUserCreated("a@b.io", "anna", "s3cret<"));
    const auto& req = server.request();
    EXPECT_EQ(req.rfind("POST /sendemail HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: text\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\n\r\n{\"action\":\"user-created\",\"receiver\":\"a@b.io\",\"info\":{"
                       "\"password\":\"s3cret\\u003c\",\"username\":\"anna\"}}\n"),
              std::string::npos)
        << req;
  }
}

TEST(Postman, FailuresAreFixedErrors) {
  boot::testing::LogCapture log;
  {
    // The empty body leaves no cause to report, so the error names the status code.
    OneShotServer server(404);
    boot::Registry registry;
    auto status = MailerFor(registry, server.port()).SendPasswordForgotten("a@b.io", "t");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(kErrorSendingEmail));
    EXPECT_EQ(status.error().Text(), "sending email failed: unexpected status code 404");
  }
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("warn\tsending email failed\t{\"error\": \"unexpected "
                          "status code 404\"}"),
            std::string::npos)
      << lines[0];

  // The mail service's text is the cause: the mail server's reply, code and text.
  {
    // The trailing line break is missing from the expected text, since Send trims it.
    OneShotServer server(500, "450 4.2.0 mailbox busy\n");
    boot::Registry registry;
    AlarmMail alarm{"x@y.io", "s", "m"};
    auto status = MailerFor(registry, server.port()).SendAlarm(&alarm);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(kErrorSendingEmail));
    EXPECT_EQ(status.error().Text(), "sending email failed: 450 4.2.0 mailbox busy");
  }
  EXPECT_EQ(log.Lines().size(), 1u);  // a failure a minute is logged at most

  boot::Registry empty;
  Postman postman(empty.FindService("email.internal"));
  // The registry is empty, yet the error is about the config: the null check comes before the
  // look-up.
  EXPECT_TRUE(postman.SendAlarm(nullptr).error().Is(kErrInvalidEmailConfig));
  AlarmMail alarm{"x@y.io", std::nullopt, "m"};
  EXPECT_TRUE(postman.SendAlarm(&alarm).error().Is(kErrorDiscoveringService));
}

}  // namespace
}  // namespace veyra::mailer
