/*
 * Checks which peers a hook policy accepts and how SendHook treats bad requests and odd answers.
 * The policy tests build a policy from an allow-list and ask CheckPeer directly, without a
 * connection. The sending tests call SendHook, the last of them against a small loopback server
 * that runs on its own thread for one request.
 */
#include "module/alarming/internal/alarming/hooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace veyra::module::alarming {
namespace {

// Answers one request on a loopback port with `answer` and keeps the connection until the client
// closes it (each wait at most five seconds).
class OneAnswer {
 public:
  // Binds without naming a port, so the system picks a free one, and reads it back for `url`. This
  // happens before the thread starts, so a client can connect as soon as the constructor returns.
  explicit OneAnswer(std::string answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this, answer = std::move(answer)] { Serve(answer); });
  }
  ~OneAnswer() {
    // The thread uses the listening socket, so it is joined before the socket is closed.
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  // False after five seconds without data, which keeps a missing or silent client from hanging the
  // test.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }

  void Serve(const std::string& answer) {
    if (!Readable(fd_)) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    // Reads up to the blank line that ends the request's headers; a body after it is not waited
    // for.
    while (got.find("\r\n\r\n") == std::string::npos && Readable(c)) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    for (size_t off = 0; off < answer.size();) {
      // A send may take just part of the answer, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the client into an error return, where a signal would end the test process.
      ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Holds the connection open after the answer, so a client that waits for more body sees
    // silence and not an end of stream.
    while (Readable(c) && recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The policy of an allow-list as the configuration writes it.
std::optional<HookPolicy> PolicyOf(std::string_view allow, std::vector<uint16_t> own_ports) {
  auto list = ParseAddressList(allow, true);
  if (!list) return std::nullopt;
  HookPolicy policy;
  policy.allow = list->ranges;
  policy.own_ports = std::move(own_ports);
  return policy;
}

TEST(HookPolicy, RefusesLocalAndPrivateAddressesUnlessAllowed) {
  auto policy = PolicyOf("127.0.0.0/8, ::1", {8080});
  ASSERT_TRUE(policy);
  // The listeners of the process as they are when a hook connects, internal ones included.
  std::vector<uint16_t> listening = {41001};
  // Captured by reference, so a port added to the vector later counts at the next check.
  policy->listening_ports = [&listening] { return listening; };
  struct Case {
    const char* address;
    uint16_t port;
    bool allowed;
  } cases[] = {
      {"93.184.216.34", 80, true},      {"2606:4700::1", 443, true},
      {"127.0.0.1", 9000, true},        {"::1", 9000, true},
      {"127.0.0.1", 8080, false},       {"10.1.2.3", 80, false},
      {"172.16.0.1", 80, false},        {"172.32.0.1", 80, true},
      {"192.168.1.1", 80, false},       {"169.254.169.254", 80, false},
      {"0.0.0.0", 80, false},           {"fe80::1", 80, false},
      {"fd00::1", 80, false},           {"::ffff:10.0.0.1", 80, false},
      {"::ffff:127.0.0.1", 9000, true}, {"not an address", 80, false},
      {"127.0.0.1", 41001, false},      {"::1", 41001, false},
      {"127.0.0.2", 41001, false},      {"93.184.216.34", 41001, true},
  };
  for (const auto& c : cases) {
    auto st = policy->CheckPeer(c.address, c.port);
    EXPECT_EQ(bool(st), c.allowed) << c.address << ":" << c.port;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrHookAddress));
    }
  }
  // A listener opened later is refused from then on.
  listening.push_back(9000);
  // The same address and port passed in the table above; only the list of listeners has changed.
  EXPECT_TRUE(policy->CheckPeer("127.0.0.1", 9000).error().Is(kErrHookAddress));
  auto strict = PolicyOf("", {});
  ASSERT_TRUE(strict);
  // With an empty list the loopback address is refused on a port that no listener holds.
  EXPECT_FALSE(strict->CheckPeer("127.0.0.1", 9000));
}

TEST(HookPolicy, RefusesEveryAddressOfTheHostUnlessAllowed) {
  // The host's first address that is neither loopback nor link-local, whatever its range.
  std::string host;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* it = list; it && host.empty(); it = it->ifa_next) {
    // An interface may come without an address, so the pointer is tested before its family is
    // read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0 && std::string(text).rfind("169.254.", 0) != 0) {
      host = text;
    }
  }
  freeifaddrs(list);
  // A machine with loopback alone has nothing to test here.
  if (host.empty()) GTEST_SKIP() << "no address besides loopback";
  auto strict = PolicyOf("", {});
  ASSERT_TRUE(strict);
  auto st = strict->CheckPeer(host, 80);
  // Refused because the address belongs to this host, even where it lies in a public range.
  ASSERT_FALSE(st) << host;
  EXPECT_TRUE(st.error().Is(kErrHookAddress));
  auto allowed = PolicyOf(host + "/32", {8080});
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->CheckPeer(host, 80)) << host;
  // The server's own ports stay refused there.
  EXPECT_FALSE(allowed->CheckPeer(host, 8080)) << host;
}

TEST(SendHook, RefusesBeforeSending) {
  auto policy = PolicyOf("", {});
  ASSERT_TRUE(policy);
  auto hook = [](const char* url, const char* method) {
    database::models::WebHookReactionConfig c;
    c.Url = url;
    c.HttpMethod = method;
    return c;
  };
  auto with_header = hook("http://example.com/", "POST");
  // A line break inside a value would end the header and begin another one.
  with_header.Header.UserAgent = "x\r\nX-Injected: 1";
  // Covers schemes other than HTTP, a line break in the URL, an empty URL, an empty method and the
  // broken header. They share one error kind, distinct from that of a refused address.
  for (const auto& c : {hook("ftp://example.com/", "GET"), hook("file:///etc/passwd", "GET"),
                        hook("http://example.com/\r\nHost: x", "GET"), hook("", "GET"),
                        hook("http://example.com/", ""), with_header}) {
    auto st = SendHook(*policy, c);
    ASSERT_FALSE(st) << *c.Url;
    EXPECT_TRUE(st.error().Is(kErrHookRequest)) << st.error().Text();
  }
  // A loopback address is refused when the connection is made.
  auto st = SendHook(*policy, hook("http://127.0.0.1:9/", "GET"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrHookAddress)) << st.error().Text();
}

TEST(SendHook, AnyAnswerIsASuccessAndItsBodyIsNotRead) {
  auto policy = PolicyOf("127.0.0.1", {});
  ASSERT_TRUE(policy);
  // Shorter than the server's five-second waits, so a client that waited for the missing body
  // would run into its own timeout first.
  policy->timeout = std::chrono::seconds(3);
  // 262144 bytes, announced in full by the first case's Content-Length.
  const std::string big(256 << 10, 'x');
  struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"a large body",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"an error status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nno"},
      {"a body that never comes", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own; its destructor waits until the client has closed the
    // connection or a wait runs out.
    OneAnswer server(c.answer);
    database::models::WebHookReactionConfig hook;
    hook.Url = server.url();
    hook.HttpMethod = "POST";
    auto st = SendHook(*policy, hook);
    // Success depends on an answer having come, whatever its status or the state of its body.
    EXPECT_TRUE(st) << c.what << ": " << st.error().Text();
  }
}

}  // namespace
}  // namespace veyra::module::alarming
