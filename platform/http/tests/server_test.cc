#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/middlewares.h"
#include "platform/http/router.h"
#include "platform/http/testing/client.h"
#include "platform/http/websocket.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veyra::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

using testing::Client;
using testing::RunBounded;
using veyra::testing::WaitUntil;

// Keeps what the platform layers log while it lives.
class LogLines {
 public:
  LogLines() {
    SetLogSink([this](LogLevel, std::string_view component, std::string_view message) {
      std::lock_guard lock(mu_);
      text_ += std::string(component) + ": " + std::string(message) + "\n";
    });
  }
  ~LogLines() { SetLogSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A latch that handlers wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when `ctx` ended or the bound passed first.
  bool Wait(const Context& ctx) {
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return open_ || ctx.Done(); });
    bool open = open_;
    lock.unlock();
    ctx.RemoveOnDone(id);
    return open;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(std::move(handler), options);
    auto listener = Listener::Open("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().Text();
    port_ = listener->Port();
    ASSERT_NE(port_, 0);
    serve_ = std::thread([this, l = std::move(*listener)]() mutable {
      serve_result_ = server_->Serve(std::move(l));
      served_ = true;
    });
  }

  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  // Gates live as long as the test's server, so that handlers still waiting when a test ends
  // early find theirs.
  Gate& MakeGate() { return gates_.emplace_back(); }

  std::list<Gate> gates_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread serve_;
  std::atomic<bool> served_{false};
  Status serve_result_;
};

TEST_F(ServerTest, ServesRequestsOnAKeptAliveConnection) {
  auto router = NewRouter();
  router->Post("/echo/{name}", [](Request& req, Response& res) {
    res.SetHeader("Content-Type", "text/plain");
    res.Write(std::string(req.Method()) + " " + std::string(req.Target()) + " " +
              req.Param("name") + " " + req.QueryValue("q") + " " + req.Body() + " " +
              (req.Remote().starts_with("127.0.0.1:") ? "local" : req.Remote()));
  });
  router->Get("/created", [](Request&, Response& res) { res.WriteHeader(201); });
  router->Get("/silent", [](Request&, Response&) {});
  Start(Router::AsHandler(router));

  Client client(port_);
  auto a = client.Do("POST", "/echo/a%2Fb?q=x+y", "payload");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), "POST /echo/a%2Fb?q=x+y a/b x y payload local");
  auto b = client.Do("GET", "/created");
  EXPECT_EQ(b.result_int(), 201);
  EXPECT_EQ(b.body(), "");
  auto c = client.Do("GET", "/silent");
  EXPECT_EQ(c.result_int(), 200);
  EXPECT_EQ(c[bhttp::field::content_length], "0");
  auto d = client.Do("GET", "/nothing");
  EXPECT_EQ(d.result_int(), 404);
  EXPECT_EQ(d.body(), "404 page not found\n");
  EXPECT_EQ(server_->Connections(), 1u);

  // HEAD: the headers of the answer without its body.
  auto h = client.Do("HEAD", "/nothing");
  EXPECT_EQ(h.result_int(), 404);
  EXPECT_EQ(h[bhttp::field::content_length], "19");
  EXPECT_EQ(client.Do("GET", "/created").result_int(), 201);
}

// Requests that arrive while an answer is being made, or right behind it, are answered in
// order; the read that watches for the client going away also waits for the next request, with
// and without a time limit for that wait.
TEST_F(ServerTest, PipelinedAndFollowingRequestsAreAnsweredInOrder) {
  for (Duration idle : {Duration(0), Duration(std::chrono::seconds(30))}) {
    SCOPED_TRACE(FormatDuration(idle));
    Gate& gate = MakeGate();
    std::atomic<int> waiting{0};
    auto router = NewRouter();
    router->Get("/gated", [&](Request& req, Response& res) {
      ++waiting;
      res.Write(gate.Wait(req.Ctx()) ? "gated" : "cut");
    });
    router->Get("/n/{n}", [](Request& req, Response& res) { res.Write(req.Param("n")); });
    ServerOptions options;
    options.idle_timeout = idle;
    Start(Router::AsHandler(router), options);

    Client client(port_);
    client.Send("GET", "/gated");
    ASSERT_TRUE(WaitUntil([&] { return waiting.load() == 1; }));
    client.Send("GET", "/n/1");
    client.Send("GET", "/n/2");
    gate.Open();
    EXPECT_EQ(client.Receive().body(), "gated");
    EXPECT_EQ(client.Receive().body(), "1");
    EXPECT_EQ(client.Receive().body(), "2");
    for (int i = 3; i < 20; ++i) {
      EXPECT_EQ(client.Do("GET", "/n/" + std::to_string(i)).body(), std::to_string(i));
    }
    // A client that stops sending is seen by the waiting read.
    beast::error_code ec;
    client.Socket().shutdown(tcp::socket::shutdown_send, ec);
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
    TearDown();
  }
}

TEST_F(ServerTest, LimitsTheSizeOfRequests) {
  ServerOptions options;
  options.body_limit = 1000;
  options.header_limit = 200000;
  options.body_limit_for = [](std::string_view, std::string_view target) -> uint64_t {
    return target == "/upload" ? 4000 : 1000;
  };
  // "/upload" refuses a body past its limit in a form of its own.
  options.too_large = [](std::string_view, std::string_view target, Response& res) {
    if (target != "/upload") return false;
    res.SetHeader("Content-Type", "application/json");
    res.WriteHeader(413);
    res.Write(R"({"error":"too large"})");
    return true;
  };
  Start([](Request& req, Response& res) { res.Write(std::to_string(req.Body().size())); }, options);
  const std::string plain = "413 Request Entity Too Large", own = R"({"error":"too large"})";
  struct Case {
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
    bool chunked = false;
  };
  const std::vector<Case> cases = {
      {"/", std::string(1000, 'x'), {}, 200, "1000"},
      {"/", std::string(1001, 'x'), {}, 413, plain},
      {"/", std::string(1001, 'x'), {}, 413, plain, true},
      {"/upload", std::string(4000, 'x'), {{"Expect", "100-continue"}}, 200, "4000"},
      {"/upload", std::string(5000, 'x'), {{"Expect", "100-continue"}}, 413, own},
      // Past the limit as it comes, with no length declared.
      {"/upload", std::string(5000, 'x'), {}, 413, own, true},
      {"/", "", {{"X-Big", std::string(300000, 'h')}}, 431, ""},
      // One field longer than a field may be, within the limit of the head.
      {"/", "", {{"X-Big", std::string(100000, 'h')}}, 431, ""},
      {"/", "", {{"X-Big", std::string(60000, 'h')}}, 200, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.body.size()) + (c.chunked ? " chunked" : ""));
    // Written out by hand: a client-side message holds no field that long.
    std::string request = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : c.headers) request += name + ": " + value + "\r\n";
    if (c.chunked) {
      std::array<char, 17> size{};
      std::snprintf(size.data(), size.size(), "%zx", c.body.size());
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size.data()) + "\r\n" + c.body +
                 "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    }
    Client client(port_);
    net::write(client.Socket(), net::buffer(request));
    auto res = client.Receive();
    EXPECT_EQ(res.result_int(), c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body(), c.answer);
    }
    if (c.status != 200) {
      EXPECT_TRUE(client.Closed());
    }
  }
  Client garbage(port_);
  net::write(garbage.Socket(), net::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
  EXPECT_EQ(garbage.Receive().result_int(), 400);
}

// A body's end is known from its head, or the request is refused 400 and its connection closed:
// what follows it on the connection (here a second request) is never read as a request.
TEST_F(ServerTest, RequestsWhoseBodyEndIsUnknownAreRefusedAndTheirConnectionClosed) {
  Start([](Request& req, Response& res) {
    res.Write(std::string(req.Target()) + " " + std::to_string(req.Body().size()));
  });
  const std::string second = "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // the lines after the request line
    std::string body;
    std::string version = "1.1";
    bool taken = false;  // answered 200 "/first <body size>", then the second request
  };
  const std::vector<Case> cases = {
      // The second request sent as the body of codings the server does not undo.
      {"gzip", "Transfer-Encoding: gzip\r\n", second},
      {"identity", "Transfer-Encoding: identity\r\n", second},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", second},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked},
      {"gzip then chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked},
      {"empty coding", "Transfer-Encoding: \r\n", second},
      {"coding beside a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"},
      {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunked, "1.0"},
      {"bad length", "Content-Length: 5x\r\n", "hello"},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"},
      {"a field without a colon", "X-Field\r\n", ""},
      {"chunked", "Transfer-Encoding: Chunked\r\n", chunked, "1.1", true},
      {"a length", "Content-Length: 5\r\n", "hello", "1.1", true},
  };
  // All sent before any is read: the refused ones linger side by side.
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& c : cases) {
    auto& client = clients.emplace_back(std::make_unique<Client>(port_));
    const std::string request = "POST /first HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\n" +
                                c.head + "\r\n" + c.body + (c.taken ? second : "");
    net::write(client->Socket(), net::buffer(request));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto res = clients[i]->Receive();
    if (c.taken) {
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), "/first 5");
      EXPECT_EQ(clients[i]->Receive().body(), "/second 0");
      continue;
    }
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), "400 Bad Request");
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(clients[i]->Closed());
  }
}

// A connection idle for longer than its limit, or slower than the limit for sending a request,
// is closed; a handler that takes longer than both still gets its answer out, and the limits go
// on for the requests that follow on its connection.
TEST_F(ServerTest, TimeLimitsCloseIdleAndSlowConnections) {
  Gate& gate = MakeGate();
  std::atomic<int> started{0};
  ServerOptions options;
  options.read_timeout = 300ms;
  options.idle_timeout = 300ms;
  Start(
      [&](Request& req, Response& res) {
        if (req.Path() == "/wait") {
          ++started;
          gate.Wait(req.Ctx());
        }
        res.Write(std::string(req.Path()));
      },
      options);
  Client idle(port_);
  EXPECT_TRUE(idle.Closed());

  Client trickling(port_);
  std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  auto until = std::chrono::steady_clock::now() + kBound;
  beast::error_code ec;
  while (!ec && std::chrono::steady_clock::now() < until) {
    net::write(trickling.Socket(), net::buffer(request), ec);
    request = "a";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ec) << "the server kept reading a request for " << kBound.count() << "s";

  Client waiting(port_);
  waiting.Send("GET", "/wait");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  waiting.Send("GET", "/next");
  std::this_thread::sleep_for(600ms);
  gate.Open();
  EXPECT_EQ(waiting.Receive().body(), "/wait");
  EXPECT_EQ(waiting.Receive().body(), "/next");
  EXPECT_TRUE(waiting.Closed());
  EXPECT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
}

// At the cap the connection that sent last the longest ago while waiting for a request is closed
// for the new one; connections whose requests are being handled are not, and without another
// one the new connection is closed at once.
TEST_F(ServerTest, AtTheCapAnUnfinishedRequestOrElseTheQuietestWaitingConnectionMakesRoom) {
  Gate& gate = MakeGate();
  std::atomic<int> started{0};
  ServerOptions options;
  options.max_connections = 2;
  Start(
      [&](Request& req, Response& res) {
        if (req.Path() == "/wait") {
          ++started;
          gate.Wait(req.Ctx());
        }
        res.Write(std::string(req.Path()));
      },
      options);
  Client first(port_);
  EXPECT_EQ(first.Do("GET", "/1").body(), "/1");
  // A connection that has not completed a request goes before one that completed its requests,
  // though it was heard of last.
  Client second(port_);
  ASSERT_TRUE(WaitUntil([&] { return server_->Connections() == 2; }));
  Client third(port_);
  EXPECT_TRUE(second.Closed());
  EXPECT_EQ(third.Do("GET", "/3").body(), "/3");
  // Of those that completed their requests, the quietest.
  Client fourth(port_);
  EXPECT_TRUE(first.Closed());
  EXPECT_EQ(fourth.Do("GET", "/4").body(), "/4");
  EXPECT_EQ(third.Do("GET", "/3").body(), "/3");

  // Both connections busy: none makes room.
  third.Send("GET", "/wait");
  fourth.Send("GET", "/wait");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  Client fifth(port_);
  EXPECT_TRUE(fifth.Closed());
  gate.Open();
  EXPECT_EQ(third.Receive().body(), "/wait");
  EXPECT_EQ(fourth.Receive().body(), "/wait");
}

// At the cap an address that holds more than its share gets no room, and room for another address
// comes from it: the quieter connection of the address within its share stays.
TEST_F(ServerTest, AtTheCapTheAddressHoldingMostMakesRoomFromItsOwn) {
  ServerOptions options;
  options.max_connections = 4;
  Start([](Request& req, Response& res) { res.Write(std::string(req.Path())); }, options);
  Client clean(port_);
  EXPECT_EQ(clean.Do("GET", "/clean").body(), "/clean");
  std::vector<std::unique_ptr<Client>> heavy;
  for (int i = 0; i < 3; ++i) {
    heavy.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    EXPECT_EQ(heavy.back()->Do("GET", "/heavy").body(), "/heavy");
  }
  Client more(port_, "127.0.0.2");
  EXPECT_TRUE(more.Closed());
  EXPECT_EQ(clean.Do("GET", "/clean").body(), "/clean");

  Client other(port_, "127.0.0.3");
  EXPECT_EQ(other.Do("GET", "/other").body(), "/other");
  EXPECT_TRUE(heavy[0]->Closed());
  EXPECT_EQ(clean.Do("GET", "/clean").body(), "/clean");
}

// A client whose connections complete their requests gets a new one in beside a crowd of slow
// requests though it holds more than its share: the longest unfinished of an address over its
// share makes room, not one of an address within its share, nor the client's kept connections.
TEST_F(ServerTest, AtTheCapSlowRequestsOfAnAddressOverItsShareMakeRoomForACompletingClient) {
  ServerOptions options;
  options.max_connections = 8;
  Start([](Request& req, Response& res) { res.Write(std::string(req.Path())); }, options);
  const std::string head = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto slow = [&](const char* from) {
    auto client = std::make_unique<Client>(port_, from);
    net::write(client->Socket(), net::buffer(head));
    return client;
  };
  // Within its share (of 2 among three addresses), and unfinished the longest.
  auto within = slow("127.0.0.3");
  std::vector<std::unique_ptr<Client>> over;
  for (int i = 0; i < 3; ++i) over.push_back(slow("127.0.0.2"));
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<Client>(port_));
    EXPECT_EQ(kept.back()->Do("GET", "/kept").body(), "/kept");
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->Connections() == 8; }));

  Client fresh(port_);
  EXPECT_EQ(fresh.Do("GET", "/fresh").body(), "/fresh");
  EXPECT_TRUE(over[0]->Closed());
  for (auto& client : kept) EXPECT_EQ(client->Do("GET", "/kept").body(), "/kept");
  net::write(within->Socket(), net::buffer(std::string("\r\n")));
  EXPECT_EQ(within->Receive().body(), "/slow");
}

// Accepting that finds no descriptor free (the process's limit is reached below the cap) closes
// the connection the cap's rule gives up first, says so once, and serves the new connection in
// its room.
TEST_F(ServerTest, AcceptingOutOfDescriptorsMakesRoom) {
  LogLines log;
  ServerOptions options;
  options.max_loops = 1;
  options.max_connections = 1000;
  Start([](Request& req, Response& res) { res.Write(std::string(req.Path())); }, options);
  Client idle(port_);
  EXPECT_EQ(idle.Do("GET", "/idle").body(), "/idle");
  Client slow(port_, "127.0.0.2");
  net::write(slow.Socket(), net::buffer(std::string("GET /slow HTTP/1.1\r\n")));
  ASSERT_TRUE(WaitUntil([&] { return server_->Connections() == 2; }));
  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(late, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // The limit at the lowest free descriptor: the next accept finds none.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string answer;
  {
    struct Restore {
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
      rlimit limit;
    } restore{saved};
    ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /late HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(late, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    // Served in the room of the unfinished request, with the limit still as low.
    char buf[512];
    while (answer.find("/late") == std::string::npos) {
      const ssize_t n = ::recv(late, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(late);
  EXPECT_NE(answer.find("/late"), std::string::npos) << answer;
  EXPECT_TRUE(slow.Closed());
  EXPECT_EQ(idle.Do("GET", "/idle").body(), "/idle");
  const std::string line = "http: accepting on port " + std::to_string(port_) +
                           ": too many open files with 2 connections, 0 WebSockets and 0 "
                           "connections handed over open; closing 1 to make room\n";
  const std::string text = log.Text();
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("accepting on port", at + line.size()), std::string::npos) << text;
}

// A body larger than the small one is read only once the route's middlewares let its head in:
// a refused head is answered without its body (the connection then closes), a body of unknown
// length is treated alike, and a let-in body arrives whole. Small bodies are read first.
TEST_F(ServerTest, LargeBodiesAreReadOnlyForHeadsLetIn) {
  auto router = NewRouter();
  std::atomic<int> handled{0};
  auto login = [](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      if (req.Header("Authorization") != "yes") return WriteError(res, "login", 401);
      req.SetAuthenticated();
      next(req, res);
    };
  };
  router->Post("/upload",
               [&](Request& req, Response& res) {
                 ++handled;
                 res.Write(std::to_string(req.Body().size()));
               },
               {login});
  ServerOptions options;
  options.body_limit = 256 << 20;
  options.admit = [router](Request& head, Response& res) { return router->Admit(head, res); };
  Start(Router::AsHandler(router), options);

  struct Case {
    std::string name;
    std::string target;
    bool login;
    size_t size;
    int status;
  };
  const std::vector<Case> cases = {
      {"large, no login", "/upload", false, kSmallBody + 1, 401},
      {"large, login", "/upload", true, 3 * kSmallBody, 200},
      {"small, no login", "/upload", false, kSmallBody, 401},
      {"large, no route", "/elsewhere", true, 3 * kSmallBody, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send("POST", c.target, std::string(c.size, 'x'),
                {{"Authorization", c.login ? "yes" : "no"}});
    auto res = client.Receive();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body(), std::to_string(c.size));
    }
  }
  EXPECT_EQ(handled.load(), 1);

  // A head that announces 120 MiB and sends none of it is refused at once.
  Client announced(port_);
  net::write(announced.Socket(),
             net::buffer(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: ") +
                         std::to_string(120u << 20) + "\r\n\r\nxx"));
  EXPECT_EQ(announced.Receive().result_int(), 401);
  EXPECT_TRUE(announced.Closed());

  // Chunks: the same with a login, in parts.
  for (bool with_login : {true, false}) {
    SCOPED_TRACE(with_login ? "chunked, login" : "chunked, no login");
    Client chunked(port_);
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
    if (with_login) head += "Authorization: yes\r\n";
    net::write(chunked.Socket(), net::buffer(head + "\r\n5\r\nhello\r\n"));
    net::write(chunked.Socket(), net::buffer(std::string("6\r\n world\r\n0\r\n\r\n")));
    auto res = chunked.Receive();
    EXPECT_EQ(res.result_int(), with_login ? 200 : 401);
    if (with_login) {
      EXPECT_EQ(res.body(), "11");
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->BodyBytes() == 0; }));
}

// The bodies held at once stay within the budget: one more is answered 503 with "Retry-After"
// until the held ones are done.
TEST_F(ServerTest, BodiesBeyondTheBudgetAreRefusedForAMoment) {
  Gate& gate = MakeGate();
  std::atomic<int> started{0};
  ServerOptions options;
  options.body_budget = 100000;
  Start(
      [&](Request& req, Response& res) {
        if (req.Path() == "/wait") {
          ++started;
          gate.Wait(req.Ctx());
        }
        res.Write(std::to_string(req.Body().size()));
      },
      options);
  Client holding(port_);
  holding.Send("POST", "/wait", std::string(80000, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  EXPECT_EQ(server_->BodyBytes(), 80000u);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    Client refused(port_);
    if (chunked) {
      std::string chunk(30000, 'y');
      char size[16];
      snprintf(size, sizeof size, "%zx", chunk.size());
      net::write(refused.Socket(),
                 net::buffer("POST /now HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n"));
    } else {
      refused.Send("POST", "/now", std::string(40000, 'y'));
    }
    auto res = refused.Receive();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res[bhttp::field::retry_after], "1");
  }
  gate.Open();
  EXPECT_EQ(holding.Receive().body(), "80000");
  EXPECT_TRUE(WaitUntil([&] { return server_->BodyBytes() == 0; }));
  Client later(port_);
  EXPECT_EQ(later.Do("POST", "/now", std::string(40000, 'y')).body(), "40000");
}

// Clients that announce bodies, send part of them and go quiet keep neither the budget nor more
// than their share: a request from another address that finds it spent closes the quietest of
// them and is served; one from the address that holds the most is refused.
TEST_F(ServerTest, QuietClientsHoldingTheBudgetMakeRoomForOtherAddresses) {
  ServerOptions options;
  options.body_budget = 100000;
  Start([](Request& req, Response& res) { res.Write(std::to_string(req.Body().size())); }, options);
  auto announce = [](Client& client, size_t length) {
    net::write(client.Socket(),
               net::buffer("POST /q HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(length) + "\r\n\r\n" + std::string(10, 'q')));
  };
  Client quietest(port_, "127.0.0.2");
  announce(quietest, 45000);
  ASSERT_TRUE(WaitUntil([&] { return server_->BodyBytes() == 45000u; }));
  Client quiet(port_, "127.0.0.2");
  announce(quiet, 45000);
  ASSERT_TRUE(WaitUntil([&] { return server_->BodyBytes() == 90000u; }));

  Client same(port_, "127.0.0.2");
  EXPECT_EQ(same.Do("POST", "/now", std::string(40000, 'y')).result_int(), 503);
  Client other(port_);
  EXPECT_EQ(other.Do("POST", "/now", std::string(40000, 'y')).body(), "40000");
  EXPECT_TRUE(quietest.Closed());
  EXPECT_TRUE(WaitUntil([&] { return server_->BodyBytes() == 45000u; }));
  // The other address now holds nothing; the one left holds less than a new body would make the
  // asking address hold.
  Client again(port_);
  EXPECT_EQ(again.Do("POST", "/now", std::string(60000, 'y')).result_int(), 503);
  quiet.Reset();
  EXPECT_TRUE(WaitUntil([&] { return server_->BodyBytes() == 0; }));
}

// Without a login a request let in takes a small body only, and never a file.
TEST_F(ServerTest, RequestsLetInWithoutALoginTakeSmallBodiesOnly) {
  auto router = NewRouter();
  auto login = [](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      if (req.Header("Authorization") == "yes") req.SetAuthenticated();
      next(req, res);
    };
  };
  router->Post("/open",
               [](Request& req, Response& res) { res.Write(std::to_string(req.BodySize())); },
               {login});
  ServerOptions options;
  options.body_limit = 8 << 20;
  options.file_forms_above = kSmallBody / 2;
  options.admit = [router](Request& head, Response& res) { return router->Admit(head, res); };
  Start(Router::AsHandler(router), options);
  for (bool logged_in : {false, true}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(logged_in ? "login" : "no login") + (chunked ? ", chunked" : ""));
      Client client(port_);
      std::string head = "POST /open HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\n";
      if (logged_in) head += "Authorization: yes\r\n";
      const std::string body(2 * kSmallBody, 'x');
      if (chunked) {
        char size[16];
        snprintf(size, sizeof size, "%zx", body.size());
        head += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                "\r\n0\r\n\r\n";
      } else {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      beast::error_code ec;
      net::write(client.Socket(), net::buffer(head), ec);
      auto res = client.Receive();
      EXPECT_EQ(res.result_int(), logged_in ? 200 : 413);
    }
  }
  Client small(port_);
  EXPECT_EQ(small.Do("POST", "/open", std::string(kSmallBody, 'x')).body(),
            std::to_string(kSmallBody));
}

// A large form goes to a file that has no name and holds none of the budget, with a length or in
// chunks; small forms and other bodies stay in memory. The handler reads either the same way.
TEST_F(ServerTest, LargeFormsGoToAFileOutsideTheBudget) {
  veyra::testing::TempDir temp;
  ServerOptions options;
  options.file_forms_above = 1000;
  options.temp_dir = temp.path().string();
  std::atomic<uint64_t> budget_used{0};
  std::atomic<bool> named{false};
  Start(
      [&](Request& req, Response& res) {
        budget_used = server_->BodyBytes();
        named = !std::filesystem::is_empty(temp.path());
        std::string body;
        auto read = req.ReadBody();
        char buffer[700];
        while (true) {
          auto n = read(buffer);
          if (!n || *n == 0) break;
          body.append(buffer, *n);
        }
        res.Write(std::string(req.BodyInFile() ? "file " : "memory ") +
                  std::to_string(req.BodySize()) + " " + (body == req.Body() ? "same" : body));
      },
      options);

  const std::string form = "multipart/form-data; boundary=b";
  const std::string large(3000, 'x');
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    bool chunked;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"large form", form, large, false, "file 3000 "},
      {"large form in chunks", "Multipart/Form-Data; boundary=b", large, true, "file 3000 "},
      {"small form", form, std::string(1000, 'y'), false, "memory 1000 same"},
      {"large other body", "application/json", large, false, "memory 3000 same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    if (c.chunked) {
      char size[16];
      snprintf(size, sizeof size, "%zx", c.body.size());
      net::write(client.Socket(),
                 net::buffer("POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                             "Content-Type: " +
                             c.type + "\r\n\r\n" + size + "\r\n" + c.body + "\r\n0\r\n\r\n"));
    } else {
      client.Send("POST", "/f", c.body, {{"Content-Type", c.type}});
    }
    auto res = client.Receive();
    ASSERT_EQ(res.result_int(), 200);
    if (c.answer.starts_with("file")) {
      EXPECT_EQ(res.body(), c.answer + large);
      EXPECT_EQ(budget_used.load(), 0u);
    } else {
      EXPECT_EQ(res.body(), c.answer);
    }
    EXPECT_FALSE(named.load());
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// A handler that throws is answered 500 and logged, by the router's recovery or else by the
// server's own backstop, and the connection goes on.
TEST_F(ServerTest, RecoveryAnswers500AndTheServerGoesOn) {
  Handler handler = [](Request& req, Response& res) {
    if (req.Path() == "/boom") throw std::logic_error("boom");
    res.Write("ok");
  };
  for (bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "router" : "server");
    if (routed) {
      auto router = NewRouter();
      router->Get("/boom", handler);
      router->Get("/ok", handler);
      Start(Router::AsHandler(router));
    } else {
      Start(handler);
    }
    LogLines log;
    Client client(port_);
    auto boom = client.Do("GET", "/boom");
    EXPECT_EQ(boom.result_int(), 500);
    EXPECT_TRUE(boom.body().starts_with("Internal Server Error")) << boom.body();
    std::string expected = routed ? ": GET /boom: boom" : "http: handler of GET /boom failed: boom";
    EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();
    EXPECT_EQ(client.Do("GET", "/ok").body(), "ok");
    TearDown();
  }
}

// A streamed body: whole with its length while it fits one part (and for HEAD), else chunked;
// a failure before anything went out answers what the stream's `failed` writes, one later cuts
// the connection.
TEST_F(ServerTest, StreamedBodies) {
  auto part = [](int i) {
    std::string digits = std::to_string(i);
    return std::string(5 - digits.size(), '0') + digits + ";";
  };
  auto query = [](int n, int fail) {
    return "/stream?n=" + std::to_string(n) + "&fail=" + std::to_string(fail);
  };
  // "/stream?n=N&fail=F": parts "00000;" up to N, failing at part F (none when F >= N).
  Start([part](Request& req, Response& res) {
    int n = std::stoi(req.QueryValue("n"));
    int fail = std::stoi(req.QueryValue("fail"));
    res.SetHeader("Content-Type", "text/plain");
    res.Write("[");
    auto i = std::make_shared<int>(0);
    res.SetStream({.next =
                       [i, n, fail, part](std::string& out) {
                         if (*i == fail) return BodyStream::Step::kFailed;
                         if (*i == n) {
                           out = "]";
                           return BodyStream::Step::kDone;
                         }
                         out = part((*i)++);
                         return BodyStream::Step::kMore;
                       },
                   .failed = [](Response& r) { WriteError(r, "no", 503); }});
  });
  auto body = [part](int n) {
    std::string b = "[";
    for (int i = 0; i < n; ++i) b += part(i);
    return b + "]";
  };
  Client client(port_);
  auto small = client.Do("GET", query(3, 9));
  EXPECT_EQ(small.result_int(), 200);
  EXPECT_EQ(small.body(), body(3));
  EXPECT_EQ(small[bhttp::field::content_length], "20");
  EXPECT_FALSE(small.chunked());

  constexpr int kLarge = 30000;  // 180 KB, some parts
  auto large = client.Do("GET", query(kLarge, kLarge + 1));
  EXPECT_EQ(large.result_int(), 200);
  EXPECT_TRUE(large.chunked());
  EXPECT_EQ(large[bhttp::field::content_type], "text/plain");
  EXPECT_EQ(large.body(), body(kLarge));
  auto head = client.Do("HEAD", query(kLarge, kLarge + 1));
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(body(kLarge).size()));

  auto early = client.Do("GET", query(3, 1));
  EXPECT_EQ(early.result_int(), 503);
  EXPECT_EQ(early.body(), "no\n");
  // The connection still serves after the answers above.
  EXPECT_EQ(client.Do("GET", query(1, 2)).body(), body(1));

  auto late = client.Do("GET", query(kLarge, kLarge / 2));
  EXPECT_EQ(late.result_int(), 0);
}

// The parts of a streamed body go out in order and whole however their sizes mix: long parts are
// written side by side in one gathered write, short ones joined to the part before them, and a
// body longer than one write takes several.
TEST_F(ServerTest, StreamedPartsOfMixedSizesArriveWholeAndInOrder) {
  // Part i of a body: `size` bytes of one letter, from 'a' on, so a part out of place or cut
  // shows in the text.
  auto part = [](size_t i, size_t size) {
    return std::string(size, static_cast<char>('a' + i % 26));
  };
  const size_t kLong = 150'000;  // above the size below which parts are joined
  const std::vector<std::pair<std::string, std::vector<size_t>>> cases = {
      {"long parts", std::vector<size_t>(12, kLong)},
      {"short after long", {kLong, 10, 10, kLong, 1, kLong, 70'000, 3}},
      {"long after many short",
       [&] {
         std::vector<size_t> sizes(2'000, 40);
         sizes.push_back(kLong);
         sizes.push_back(kLong);
         return sizes;
       }()},
      {"empty parts between", {kLong, 0, 0, kLong, 0, 5, 0}},
  };
  auto sizes_of = std::make_shared<std::vector<size_t>>();
  Start([&, part](Request&, Response& res) {
    res.SetHeader("Content-Type", "text/plain");
    auto sizes = *sizes_of;
    auto i = std::make_shared<size_t>(0);
    res.SetStream({.next =
                       [i, sizes, part](std::string& out) {
                         if (*i == sizes.size()) return BodyStream::Step::kDone;
                         std::string p = part(*i, sizes[*i]);
                         ++*i;
                         out.swap(p);  // handed over whole, as a stream of prepared buffers does
                         return BodyStream::Step::kMore;
                       },
                   .failed = nullptr});
  });
  Client client(port_);
  for (const auto& [name, sizes] : cases) {
    *sizes_of = sizes;
    std::string expected;
    for (size_t i = 0; i < sizes.size(); ++i) expected += part(i, sizes[i]);
    auto got = client.Do("GET", "/");
    EXPECT_EQ(got.result_int(), 200) << name;
    EXPECT_TRUE(got.chunked()) << name;
    EXPECT_EQ(got.body().size(), expected.size()) << name;
    EXPECT_TRUE(got.body() == expected) << name;
  }
}

// Hundreds of handlers that block for a long time must not hold up a plain request.
TEST_F(ServerTest, SlowHandlersDoNotDelayOthers) {
  constexpr int kSlow = 500;
  Gate& gate = MakeGate();
  std::atomic<int> waiting{0};
  auto router = NewRouter();
  router->Get("/slow", [&](Request& req, Response& res) {
    ++waiting;
    res.Write(gate.Wait(req.Ctx()) ? "released" : "cut");
  });
  router->Get("/plain", [](Request&, Response& res) { res.Write("plain"); });
  Start(Router::AsHandler(router));

  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->Send("GET", "/slow");
  }
  // Starting a thread for each takes a few seconds under the thread sanitizer.
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == kSlow; }, 60s)) << waiting.load();
  Client plain(port_);
  EXPECT_EQ(plain.Do("GET", "/plain").body(), "plain");

  gate.Open();
  for (auto& c : slow) EXPECT_EQ(c->Receive().body(), "released");
}

// Beyond the handlers that may run at once, a request waits for one to return instead of being
// refused; it is refused only when none returned in time.
TEST_F(ServerTest, RequestsWaitForAHandlerAndAreRefusedOnlyWhenNoneReturnsInTime) {
  Gate& gate = MakeGate();
  std::atomic<int> waiting{0};
  auto router = NewRouter();
  router->Get("/slow", [&](Request& req, Response& res) {
    ++waiting;
    res.Write(gate.Wait(req.Ctx()) ? "released" : "cut");
  });
  router->Get("/plain", [](Request&, Response& res) { res.Write("plain"); });
  ServerOptions options;
  options.max_loops = 1;
  options.max_handlers = 1;
  options.handler_wait = 300ms;
  Start(Router::AsHandler(router), options);

  Client slow(port_);
  slow.Send("GET", "/slow");
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == 1; }));
  Client refused(port_);
  EXPECT_EQ(refused.Do("GET", "/plain").result_int(), 503);
  EXPECT_TRUE(refused.Closed());

  Client patient(port_);
  patient.Send("GET", "/plain");
  gate.Open();
  EXPECT_EQ(slow.Receive().body(), "released");
  EXPECT_EQ(patient.Receive().body(), "plain");
}

TEST_F(ServerTest, GracefulShutdownLetsRequestsFinishAndClosesIdleConnections) {
  Gate& gate = MakeGate();
  std::atomic<int> started{0};
  Start([&](Request& req, Response& res) {
    if (req.Path() == "/slow") {
      ++started;
      gate.Wait(req.Ctx());
    }
    res.Write("done");
  });
  Client idle(port_);
  EXPECT_EQ(idle.Do("GET", "/fast").body(), "done");
  Client busy(port_);
  busy.Send("GET", "/slow");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));

  // Two shutdowns at once, as a tear-down and a listener's own loop may do.
  Status first, second;
  std::thread a([&] { first = server_->Shutdown(kBound); });
  std::thread b([&] { second = server_->Shutdown(kBound); });
  EXPECT_TRUE(idle.Closed());
  ASSERT_TRUE(WaitUntil([&] { return served_.load(); }));
  EXPECT_TRUE(serve_result_.error().Is(kErrServerClosed));
  EXPECT_THROW(Client late(port_), boost::system::system_error);

  gate.Open();
  auto res = busy.Receive();
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(second) << second.error().Text();
  EXPECT_EQ(server_->Connections(), 0u);
  // Serving again after a shutdown is refused.
  auto again = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(server_->Serve(std::move(*again)).error().Is(kErrServerClosed));
}

TEST_F(ServerTest, ShutdownCutsRequestsThatOutlastItsLimit) {
  Gate& never = MakeGate();
  std::atomic<int> started{0};
  std::atomic<bool> ctx_ended{false};
  Start([&](Request& req, Response& res) {
    ++started;
    if (!never.Wait(req.Ctx())) ctx_ended = true;
    res.Write("late");
  });
  Client busy(port_);
  busy.Send("GET", "/stuck");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  Status result = server_->Shutdown(50ms);
  EXPECT_TRUE(result.error().Is(kErrDeadlineExceeded));
  EXPECT_TRUE(busy.Closed());
  EXPECT_TRUE(WaitUntil([&] { return ctx_ended.load(); }));
}

TEST_F(ServerTest, AClientGoingAwayEndsTheRequestContext) {
  Gate& never = MakeGate();
  Gate& first = MakeGate();
  std::atomic<int> started{0};
  std::atomic<bool> ctx_ended{false};
  Start([&](Request& req, Response& res) {
    if (req.Path() == "/wait") {
      ++started;
      if (!never.Wait(req.Ctx())) ctx_ended = true;
    }
    if (req.Path() == "/first") {
      ++started;
      first.Wait(req.Ctx());
    }
    res.Write(std::string(req.Path()));
  });
  Client leaving(port_);
  leaving.Send("GET", "/wait");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  leaving.Reset();
  EXPECT_TRUE(WaitUntil([&] { return ctx_ended.load(); }));

  // Requests sent while a handler runs are served in order afterwards.
  Client pipelining(port_);
  pipelining.Send("GET", "/first");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  pipelining.Send("GET", "/second");
  first.Open();
  EXPECT_EQ(pipelining.Receive().body(), "/first");
  EXPECT_EQ(pipelining.Receive().body(), "/second");
}

// An end of input is not a client going away: requests sent before it are answered, while and
// after their handlers run, and then the connection closes.
TEST_F(ServerTest, AClientThatHalfClosesGetsItsAnswersThenTheConnectionCloses) {
  Gate& gate = MakeGate();
  std::atomic<int> started{0};
  std::atomic<bool> ctx_ended{false};
  Start([&](Request& req, Response& res) {
    if (req.Path() == "/wait") {
      ++started;
      if (!gate.Wait(req.Ctx())) ctx_ended = true;
    }
    res.Write(std::string(req.Path()));
  });
  Client pipelining(port_);
  pipelining.Send("GET", "/a");
  pipelining.Send("GET", "/b");
  pipelining.HalfClose();
  EXPECT_EQ(pipelining.Receive().body(), "/a");
  EXPECT_EQ(pipelining.Receive().body(), "/b");
  EXPECT_TRUE(pipelining.Closed());

  Client waiting(port_);
  waiting.Send("GET", "/wait");
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  waiting.HalfClose();
  EXPECT_FALSE(WaitUntil([&] { return ctx_ended.load(); }, 200ms));
  gate.Open();
  EXPECT_EQ(waiting.Receive().body(), "/wait");
  EXPECT_TRUE(waiting.Closed());
}

TEST_F(ServerTest, WebSocketTakesOverTheConnection) {
  namespace websocket = beast::websocket;
  // Echoes every message until the peer closes; lives as long as its reads.
  struct Echo : std::enable_shared_from_this<Echo> {
    std::shared_ptr<WebSocketStream> ws;
    beast::flat_buffer buffer;
    void Read() {
      ws->async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->ws->text(self->ws->got_text());
        self->ws->async_write(self->buffer.data(), [self](beast::error_code ec2, size_t) {
          if (ec2) return;
          self->buffer.consume(self->buffer.size());
          self->Read();
        });
      });
    }
  };
  auto router = NewRouter();
  auto guarded = std::make_shared<Router>();
  guarded->Use([](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      if (req.Header("Sec-WebSocket-Protocol").empty()) return WriteError(res, "no token", 401);
      next(req, res);
    };
  });
  guarded->Get("/live", [](Request& req, Response& res) {
    AcceptWebSocket(req, res,
                    [](std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request>) {
                      auto echo = std::make_shared<Echo>();
                      echo->ws = std::move(ws);
                      echo->Read();
                    },
                    {.subprotocol = FirstSubprotocol(req)});
  });
  router->Mount("/ws", guarded);
  Start(Router::AsHandler(router));

  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  websocket::response_type handshake;
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(bhttp::field::sec_websocket_protocol, " token-1 , other");
  }));
  beast::error_code ec;
  auto done = [&](beast::error_code e, size_t = 0) { ec = e; };
  ws.async_handshake(handshake, "127.0.0.1", "/ws/live", done);
  ASSERT_TRUE(RunBounded(io, ws) && !ec) << ec.message();
  EXPECT_EQ(handshake[bhttp::field::sec_websocket_protocol], "token-1");
  for (std::string msg : {"hello", "world"}) {
    ws.write(net::buffer(msg));
    beast::flat_buffer buffer;
    ws.async_read(buffer, done);
    ASSERT_TRUE(RunBounded(io, ws) && !ec) << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), msg);
  }

  // The guard in front of the route still answers plain HTTP.
  Client client(port_);
  EXPECT_EQ(client.Do("GET", "/ws/live").result_int(), 401);

  // Closing the server for good closes the WebSockets it handed out.
  server_->Close();
  beast::flat_buffer buffer;
  ws.async_read(buffer, done);
  ASSERT_TRUE(RunBounded(io, ws));
  EXPECT_TRUE(ec);
}

// A WebSocket counts against the cap while its owner holds it, and makes room at the cap as any
// quiet connection does. One that answers the server's pings stays past the idle limit; one that
// does not is closed at it.
TEST_F(ServerTest, WebSocketsCountAgainstTheCapAndEndWhenIdle) {
  namespace websocket = beast::websocket;
  // Reads until the stream fails; lives as long as its reads.
  struct Reader : std::enable_shared_from_this<Reader> {
    std::shared_ptr<WebSocketStream> ws;
    beast::flat_buffer buffer;
    void Read() {
      ws->async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->buffer.consume(self->buffer.size());
        self->Read();
      });
    }
  };
  ServerOptions options;
  options.max_connections = 1;
  options.websocket_idle = 600ms;
  Start(
      [](Request& req, Response& res) {
        if (!IsWebSocketUpgrade(req)) return res.Write("plain");
        AcceptWebSocket(req, res,
                        [](std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request>) {
                          auto reader = std::make_shared<Reader>();
                          reader->ws = std::move(ws);
                          reader->Read();
                        });
      },
      options);

  auto open = [&](net::io_context& io, websocket::stream<tcp::socket>& ws, beast::error_code& ec) {
    // The connection before it has gone: at a cap of one, a closing one leaves no room.
    ASSERT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    ws.async_handshake("127.0.0.1", "/", [&](beast::error_code e) { ec = e; });
    ASSERT_TRUE(RunBounded(io, ws) && !ec) << ec.message();
    ASSERT_TRUE(WaitUntil([&] { return server_->WebSockets() == 1; }));
  };
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers pings" : "silent");
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    beast::error_code ec;
    ASSERT_NO_FATAL_FAILURE(open(io, ws, ec));
    beast::flat_buffer buffer;
    if (answers) {
      // A read out answers pings; three idle limits later the socket is still open.
      bool read_done = false;
      ws.async_read(buffer, [&](beast::error_code e, size_t) {
        ec = e;
        read_done = true;
      });
      io.restart();
      io.run_for(1800ms);
      EXPECT_FALSE(read_done) << ec.message();
      EXPECT_EQ(server_->WebSockets(), 1u);
      ws.next_layer().close();
      io.restart();
      io.run_for(1s);
    } else {
      // Nothing read: the pings go unanswered.
      ASSERT_TRUE(WaitUntil([&] { return server_->WebSockets() == 0; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->WebSockets() == 0; }));
    Client served(port_);
    EXPECT_EQ(served.Do("GET", "/").body(), "plain");
  }

  // At the cap, the WebSocket that sent nothing for longest makes room for a new connection.
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  ASSERT_NO_FATAL_FAILURE(open(io, ws, ec));
  Client newcomer(port_);
  EXPECT_EQ(newcomer.Do("GET", "/").body(), "plain");
  beast::flat_buffer buffer;
  ws.async_read(buffer, [&](beast::error_code e, size_t) { ec = e; });
  ASSERT_TRUE(RunBounded(io, ws));
  EXPECT_TRUE(ec);
  EXPECT_TRUE(WaitUntil([&] { return server_->WebSockets() == 0; }));
}

// WebSockets open at once are limited per client address and per user: a handshake beyond either
// is answered 429, and one that closes makes room for another.
TEST_F(ServerTest, WebSocketsAreLimitedPerAddressAndUser) {
  namespace websocket = beast::websocket;
  ServerOptions options;
  options.websockets_per_address = 2;
  options.websockets_per_user = 1;
  // Owners that hold their streams; the test lets them go.
  std::vector<std::shared_ptr<WebSocketStream>> held;
  std::mutex held_mu;
  Start(
      [&](Request& req, Response& res) {
        AcceptWebSocket(req, res,
                        [&](std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request>) {
                          std::lock_guard lock(held_mu);
                          held.push_back(std::move(ws));
                        },
                        {.user = std::string(req.Header("X-User"))});
      },
      options);
  net::io_context io;
  std::list<websocket::stream<tcp::socket>> clients;
  // The status of the handshake answer.
  auto open = [&](const char* from, const char* user) {
    auto& ws = clients.emplace_back(io);
    ws.next_layer().open(tcp::v4());
    ws.next_layer().bind(tcp::endpoint(net::ip::make_address(from), 0));
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    ws.set_option(websocket::stream_base::decorator(
        [user](websocket::request_type& req) { req.set("X-User", user); }));
    websocket::response_type answer;
    beast::error_code ec;
    ws.async_handshake(answer, "127.0.0.1", "/", [&](beast::error_code e) { ec = e; });
    EXPECT_TRUE(RunBounded(io, ws));
    return answer.result_int();
  };
  EXPECT_EQ(open("127.0.0.1", "ann"), 101);
  EXPECT_EQ(open("127.0.0.2", "ann"), 429);
  EXPECT_EQ(open("127.0.0.1", "bob"), 101);
  EXPECT_EQ(open("127.0.0.1", "cy"), 429);
  EXPECT_EQ(open("127.0.0.2", "cy"), 101);
  ASSERT_TRUE(WaitUntil([&] { return server_->WebSockets() == 3; }));
  {
    std::lock_guard lock(held_mu);
    held.erase(held.begin());
  }
  EXPECT_EQ(server_->WebSockets(), 2u);
  EXPECT_EQ(open("127.0.0.2", "ann"), 101);
  // Its owner has it before the streams are let go: none comes once the test's locals are gone.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(held_mu);
    return held.size() == 3;
  }));
  std::lock_guard lock(held_mu);
  held.clear();
}

// A crowd of one user's clients that open WebSockets all at once on a fresh server, beside clients
// of plain requests, each holding what it was given: no more than the user's limit are ever open.
TEST_F(ServerTest, ACrowdOfOneUserHoldsNoMoreWebSocketsThanItsLimit) {
  constexpr size_t kLimit = 8, kCrowd = 120, kPlain = 3;
  // Reads until the stream fails; lives as long as its reads.
  struct Reader : std::enable_shared_from_this<Reader> {
    std::shared_ptr<WebSocketStream> ws;
    beast::flat_buffer buffer;
    std::atomic<size_t>* open = nullptr;
    void Read() {
      ws->async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          --*self->open;
          return;
        }
        self->buffer.consume(self->buffer.size());
        self->Read();
      });
    }
  };
  std::atomic<size_t> open{0}, most{0};
  ServerOptions options;
  options.websockets_per_user = kLimit;
  Start(
      [&](Request& req, Response& res) {
        if (!IsWebSocketUpgrade(req)) return res.Write("plain");
        AcceptWebSocket(req, res,
                        [&](std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request>) {
                          const size_t now = ++open;
                          size_t seen = most.load();
                          while (now > seen && !most.compare_exchange_weak(seen, now)) {
                          }
                          auto reader = std::make_shared<Reader>();
                          reader->ws = std::move(ws);
                          reader->open = &open;
                          reader->Read();
                        },
                        {.user = "ann"});
      },
      options);
  std::atomic<size_t> upgraded{0};
  std::atomic<bool> crowd_done{false};
  std::vector<std::thread> threads;
  // Each client of the crowd asks once and keeps what it got until the end.
  std::vector<std::unique_ptr<tcp::socket>> kept(kCrowd);
  net::io_context io;
  for (size_t i = 0; i < kCrowd; ++i) {
    threads.emplace_back([&, i] {
      auto socket = std::make_unique<tcp::socket>(io);
      beast::error_code ec;
      socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
      if (ec) return;
      // A server that never answers fails the count instead of holding the test.
      timeval bound{.tv_sec = 30, .tv_usec = 0};
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      const std::string ask =
          "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      net::write(*socket, net::buffer(ask), ec);
      beast::flat_buffer buffer;
      bhttp::response_parser<bhttp::empty_body> parser;
      parser.skip(true);
      bhttp::read_header(*socket, buffer, parser, ec);
      if (!ec && parser.get().result_int() == 101) ++upgraded;
      kept[i] = std::move(socket);
    });
  }
  for (size_t i = 0; i < kPlain; ++i) {
    threads.emplace_back([&] {
      while (!crowd_done) {
        Client plain(port_);
        EXPECT_EQ(plain.Do("GET", "/").body(), "plain");
      }
    });
  }
  for (size_t i = 0; i < kCrowd; ++i) threads[i].join();
  crowd_done = true;
  for (size_t i = kCrowd; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(upgraded.load(), kLimit);
  EXPECT_LE(most.load(), kLimit);
  EXPECT_LE(server_->WebSockets(), kLimit);
  kept.clear();
  EXPECT_TRUE(WaitUntil([&] { return server_->WebSockets() == 0 && open == 0; }));
}

// A WebSocket counts from its upgrade until its socket is closed, whoever holds the stream: an
// owner that takes the TCP stream out of the WebSocket and lets the WebSocket go still holds an
// open socket, which counts until it is closed.
TEST_F(ServerTest, AWebSocketCountsUntilItsSocketIsClosed) {
  namespace websocket = beast::websocket;
  using Tcp = WebSocketStream::next_layer_type;
  // Reads the socket until its client goes; lives as long as its reads.
  struct Reader : std::enable_shared_from_this<Reader> {
    explicit Reader(Tcp tcp) : tcp(std::move(tcp)) {}
    Tcp tcp;
    std::array<char, 64> buffer{};
    void Read() {
      tcp.async_read_some(net::buffer(buffer),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (!ec) self->Read();
                          });
    }
  };
  ServerOptions options;
  options.websockets_per_user = 1;
  Start(
      [&](Request& req, Response& res) {
        AcceptWebSocket(req, res,
                        [](std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request>) {
                          std::make_shared<Reader>(std::move(ws->next_layer()))->Read();
                        },
                        {.user = "ann"});
      },
      options);
  net::io_context io;
  std::list<websocket::stream<tcp::socket>> clients;
  auto open = [&] {
    auto& ws = clients.emplace_back(io);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    websocket::response_type answer;
    beast::error_code ec;
    ws.async_handshake(answer, "127.0.0.1", "/", [&](beast::error_code e) { ec = e; });
    EXPECT_TRUE(RunBounded(io, ws));
    return answer.result_int();
  };
  ASSERT_EQ(open(), 101);
  ASSERT_TRUE(WaitUntil([&] { return server_->WebSockets() == 1; }));
  EXPECT_EQ(open(), 429);
  EXPECT_EQ(server_->WebSockets(), 1u);
  clients.front().next_layer().close();
  ASSERT_TRUE(WaitUntil([&] { return server_->WebSockets() == 0; }));
  EXPECT_EQ(open(), 101);
}

// A WebSocket closed to make room counts no more once its socket is closed, though its owner
// still holds the stream: the new connection is served without waiting for the owner.
TEST_F(ServerTest, AWebSocketClosedForRoomCountsNoMoreThoughItsOwnerHoldsIt) {
  namespace websocket = beast::websocket;
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocketStream>> kept;
  ServerOptions options;
  options.max_connections = 1;
  Start(
      [&](Request& req, Response& res) {
        if (!IsWebSocketUpgrade(req)) return res.Write("plain");
        AcceptWebSocket(req, res,
                        [&](std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request>) {
                          std::lock_guard lock(mu);
                          kept.push_back(std::move(ws));
                        });
      },
      options);
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  beast::error_code ec;
  ws.async_handshake("127.0.0.1", "/", [&](beast::error_code e) { ec = e; });
  ASSERT_TRUE(RunBounded(io, ws) && !ec) << ec.message();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return kept.size() == 1 && server_->WebSockets() == 1;
  }));
  // Its one descriptor fills the cap.
  Client newcomer(port_);
  EXPECT_EQ(newcomer.Do("GET", "/").body(), "plain");
  EXPECT_EQ(server_->WebSockets(), 0u);
  std::lock_guard lock(mu);
  kept.clear();
}

// Another server on a listener of its own, whose connections `server` hands over to it; it holds
// the descriptors it takes until `LetGo`. `before` runs on the open listener before it is
// served: the connections it makes wait to be accepted.
class OtherServer {
 public:
  OtherServer(Server& server, HandOver hand_over,
              const std::function<void(uint16_t port)>& before = {})
      : server_(server) {
    auto listener = Listener::Open("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    port_ = listener->Port();
    if (before) before(port_);
    auto [until, stop] = WithCancel(Context::Background());
    stop_ = stop;
    hand_over.take = [this](int fd) {
      std::lock_guard lock(mu_);
      taken_.push_back(fd);
    };
    hand_over.until = until;
    thread_ = std::thread([this, l = std::move(*listener), hand_over]() mutable {
      (void)server_.Serve(std::move(l), std::move(hand_over));  // ends when the test stops it
    });
  }
  ~OtherServer() {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < taken_.size(); ++i) LetGoLocked(i);
    }
    stop_();
    thread_.join();
  }

  uint16_t Port() const { return port_; }
  size_t Taken() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  // Closes the descriptor taken `i`-th.
  void LetGo(size_t i) {
    std::lock_guard lock(mu_);
    LetGoLocked(i);
  }

 private:
  void LetGoLocked(size_t i) {
    if (i < taken_.size() && taken_[i] >= 0) ::close(std::exchange(taken_[i], -1));
  }

  Server& server_;
  uint16_t port_ = 0;
  std::function<void()> stop_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> taken_;
};

// A connection handed over and closed at the cap counts for its address until the other server
// lets it go, and the connection it was closed for waits for that: the address that holds the
// most cannot shed its share onto a quieter client.
TEST_F(ServerTest, ConnectionsClosedButNotLetGoCountForTheirAddress) {
  ServerOptions options;
  options.max_connections = 11;
  Start([](Request&, Response& res) { res.Write("plain"); }, options);
  OtherServer other(*server_, {});
  std::vector<std::unique_ptr<Client>> heavy;
  for (size_t i = 0; i < 5; ++i) {
    heavy.push_back(std::make_unique<Client>(other.Port(), "127.0.0.2"));
    // Taken in the order they came (each on its own loop).
    ASSERT_TRUE(WaitUntil([&] { return other.Taken() == i + 1; }));
  }
  ASSERT_EQ(server_->HandedOver(), 5u);
  Client quiet(port_);
  EXPECT_EQ(quiet.Do("GET", "/").body(), "plain");
  // The heavy address sends after it, in turn: the kernel tells when a connection handed over
  // last sent, to a few milliseconds.
  for (auto& c : heavy) {
    std::this_thread::sleep_for(20ms);
    net::write(c->Socket(), net::buffer(std::string("x")));
  }
  // One more of the light address: the heavy one closes its quietest, which it still holds, and
  // the new one waits for it.
  Client second(port_);
  second.Send("GET", "/");
  EXPECT_TRUE(heavy[0]->Closed());
  // Another of the heavy address, over its share, gets no room: the quiet client keeps its own.
  heavy.push_back(std::make_unique<Client>(other.Port(), "127.0.0.2"));
  EXPECT_TRUE(heavy.back()->Closed());
  other.LetGo(0);
  EXPECT_EQ(second.Receive().body(), "plain");
  EXPECT_TRUE(WaitUntil([&] { return server_->HandedOver() == 4; }));
  EXPECT_EQ(quiet.Do("GET", "/").body(), "plain");
}

// Connections of a listener served by another server are handed over: they count against the
// cap and make room at it, and one that does not send its handshake in time is shut down. The
// server sees the other one let go of its descriptor.
TEST_F(ServerTest, ConnectionsHandedOverCountAndMakeRoom) {
  ServerOptions options;
  options.max_connections = 4;
  Start([](Request&, Response& res) { res.Write("plain"); }, options);
  OtherServer other(*server_, {.take = {}, .handshake_timeout = 300ms, .handshake_bytes = 4});
  Client silent(other.Port());
  ASSERT_TRUE(WaitUntil([&] { return other.Taken() == 1; }));
  Client greeting(other.Port());
  net::write(greeting.Socket(), net::buffer(std::string("helo")));
  ASSERT_TRUE(WaitUntil([&] { return other.Taken() == 2; }));
  ASSERT_EQ(server_->HandedOver(), 2u);
  // The silent one is shut down at its handshake limit; the other server then closes its end.
  EXPECT_TRUE(silent.Closed());
  other.LetGo(0);
  ASSERT_TRUE(WaitUntil([&] { return server_->HandedOver() == 1; }));
  // At the cap (two descriptors held for the one handed over, two HTTP connections), the quietest
  Client http(port_);
  EXPECT_EQ(http.Do("GET", "/").body(), "plain");
  Client http2(port_);
  EXPECT_EQ(http2.Do("GET", "/").body(), "plain");
  // makes room; the newcomer is served once the other server let go of it.
  Client newcomer(port_);
  newcomer.Send("GET", "/");
  EXPECT_TRUE(greeting.Closed());
  other.LetGo(1);
  EXPECT_EQ(newcomer.Receive().body(), "plain");
  EXPECT_TRUE(WaitUntil([&] { return server_->HandedOver() == 0; }));
}

// Connections that wait on the listening socket are all taken, many in a turn. Those whose client
// reset them, or closed them without sending anything, before they were accepted are let go at
// once and neither counted nor handed over; one that sent something before it closed is.
TEST_F(ServerTest, WaitingConnectionsAreTakenAndThoseLeftSilentAreNot) {
  Start([](Request&, Response& res) { res.Write("plain"); });
  enum Kind { kLive, kReset, kClosed, kSentAndClosed, kKinds };
  constexpr int kEach = 25;
  std::vector<std::unique_ptr<Client>> live;
  OtherServer other(*server_, {}, [&](uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kKinds * kEach; ++i) {
      const auto kind = static_cast<Kind>(i % kKinds);
      if (kind == kLive) {
        live.push_back(std::make_unique<Client>(port));
        continue;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      if (kind == kReset) {
        linger reset{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      if (kind == kSentAndClosed) {
        ASSERT_EQ(::send(fd, "x", 1, 0), 1);
      }
      ::close(fd);
    }
  });
  const size_t kept = 2 * kEach;
  ASSERT_TRUE(WaitUntil([&] { return other.Taken() == kept; })) << other.Taken();
  // One more, accepted after all of them: once it is counted, every one before it was placed.
  Client last(other.Port());
  ASSERT_TRUE(WaitUntil([&] { return other.Taken() == kept + 1; })) << other.Taken();
  EXPECT_EQ(server_->HandedOver(), kept + 1);
  Client http(port_);
  EXPECT_EQ(http.Do("GET", "/").body(), "plain");
}

TEST(ListenerTest, ChoosesAPortAndRefusesABusyOne) {
  auto first = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(first);
  EXPECT_NE(first->Port(), 0);
  auto second = Listener::Open("127.0.0.1", first->Port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("address already in use"), std::string::npos)
      << second.error().Text();
  auto all = Listener::Open("", 0);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_FALSE(Listener::Open("not-an-address", 0));
}

}  // namespace
}  // namespace veyra::http
