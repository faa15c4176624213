#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/middlewares.h"
#include "platform/http/router.h"
#include "platform/http/tests/waiting.h"
#include "platform/http/websocket.h"

namespace veyra::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

using waiting::WaitUntil;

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

// A blocking client connection whose reads give up after the bound.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<time_t>(kBound.count()), 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Send(std::string_view method, std::string_view target, std::string body = {},
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    bhttp::request<bhttp::string_body> req{
        bhttp::string_to_verb({method.data(), method.size()}), {target.data(), target.size()}, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(socket_, req);
  }

  // Empty status (0) when the server closed the connection or nothing came in time. Interim
  // answers (100 Continue) are skipped.
  bhttp::response<bhttp::string_body> Receive(bool head = false) {
    while (true) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.skip(head);
      parser.body_limit(64 << 20);
      beast::error_code ec;
      bhttp::read(socket_, buffer_, parser, ec);
      if (ec) return {};
      if (parser.get().result_int() != 100) return parser.release();
    }
  }

  bhttp::response<bhttp::string_body> Do(std::string_view method, std::string_view target,
                                         std::string body = {},
                                         std::vector<std::pair<std::string, std::string>> h = {}) {
    Send(method, target, std::move(body), std::move(h));
    return Receive(method == "HEAD");
  }

  // True when the server closed the connection (reads end) within the bound.
  bool Closed() {
    char c;
    beast::error_code ec;
    socket_.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  tcp::socket& Socket() { return socket_; }

 private:
  net::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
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
    Gate gate;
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
  options.header_limit = 2000;
  options.body_limit_for = [](std::string_view, std::string_view target) -> uint64_t {
    return target == "/upload" ? 4000 : 1000;
  };
  Start([](Request& req, Response& res) { res.Write(std::to_string(req.Body().size())); }, options);
  struct Case {
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/", std::string(1000, 'x'), {}, 200},
      {"/", std::string(1001, 'x'), {}, 413},
      {"/upload", std::string(4000, 'x'), {{"Expect", "100-continue"}}, 200},
      {"/upload", std::string(5000, 'x'), {{"Expect", "100-continue"}}, 413},
      {"/", "", {{"X-Big", std::string(3000, 'h')}}, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.body.size()));
    Client client(port_);
    auto res = client.Do("POST", c.target, c.body, c.headers);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status != 200) {
      EXPECT_TRUE(client.Closed());
    }
  }
  Client garbage(port_);
  net::write(garbage.Socket(), net::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
  EXPECT_EQ(garbage.Receive().result_int(), 400);
}

TEST_F(ServerTest, RecoveryAnswers500AndTheServerGoesOn) {
  auto router = NewRouter();
  router->Get("/boom", [](Request&, Response&) { throw std::logic_error("boom"); });
  router->Get("/ok", [](Request&, Response& res) { res.Write("ok"); });
  Start(Router::AsHandler(router));
  testing::internal::CaptureStderr();
  Client client(port_);
  auto boom = client.Do("GET", "/boom");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.result_int(), 500);
  EXPECT_EQ(boom.body(), "Internal Server Error");
  EXPECT_NE(err.find("boom"), std::string::npos);
  EXPECT_EQ(client.Do("GET", "/ok").body(), "ok");
}

// Hundreds of handlers that block for a long time must not hold up a plain request.
TEST_F(ServerTest, SlowHandlersDoNotDelayOthers) {
  constexpr int kSlow = 500;
  Gate gate;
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
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == kSlow; }));
  Client plain(port_);
  EXPECT_EQ(plain.Do("GET", "/plain").body(), "plain");

  gate.Open();
  for (auto& c : slow) EXPECT_EQ(c->Receive().body(), "released");
}

// At the thread limit, a request that would hold the last thread free for I/O is refused, and
// the server serves again once a handler returns.
TEST_F(ServerTest, AnswersUnavailableAtTheThreadLimit) {
  Gate gate;
  std::atomic<int> waiting{0};
  auto router = NewRouter();
  router->Get("/slow", [&](Request& req, Response& res) {
    ++waiting;
    res.Write(gate.Wait(req.Ctx()) ? "released" : "cut");
  });
  router->Get("/plain", [](Request&, Response& res) { res.Write("plain"); });
  ServerOptions options;
  options.max_loops = 1;
  options.max_threads = 2;
  Start(Router::AsHandler(router), options);

  Client slow(port_);
  slow.Send("GET", "/slow");
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == 1; }));
  Client refused(port_);
  EXPECT_EQ(refused.Do("GET", "/plain").result_int(), 503);
  EXPECT_TRUE(refused.Closed());
  gate.Open();
  EXPECT_EQ(slow.Receive().body(), "released");
  Client plain(port_);
  EXPECT_EQ(plain.Do("GET", "/plain").body(), "plain");
}

TEST_F(ServerTest, GracefulShutdownLetsRequestsFinishAndClosesIdleConnections) {
  Gate gate;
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
  Gate never;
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
  Gate never, first;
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
  {
    Client leaving(port_);
    leaving.Send("GET", "/wait");
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  }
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
  timeval tv{static_cast<time_t>(kBound.count()), 0};
  setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  websocket::response_type handshake;
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(bhttp::field::sec_websocket_protocol, " token-1 , other");
  }));
  ws.handshake(handshake, "127.0.0.1", "/ws/live");
  EXPECT_EQ(handshake[bhttp::field::sec_websocket_protocol], "token-1");
  for (std::string msg : {"hello", "world"}) {
    ws.write(net::buffer(msg));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), msg);
  }

  // The guard in front of the route still answers plain HTTP.
  Client client(port_);
  EXPECT_EQ(client.Do("GET", "/ws/live").result_int(), 401);

  // Closing the server for good closes the WebSockets it handed out.
  server_->Close();
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, net::error::would_block);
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
