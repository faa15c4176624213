#include "platform/http/testing/connection_stress.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/middlewares.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace veyra::http::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Recorder {
 public:
  void Ok() { exchanges_.fetch_add(1, std::memory_order_relaxed); }
  void Fail(const std::string& what) {
    std::lock_guard lock(mu_);
    if (result_.failures++ == 0) result_.first_failure = what;
  }
  StressResult Take() {
    std::lock_guard lock(mu_);
    result_.exchanges = exchanges_.load();
    return result_;
  }

 private:
  std::atomic<uint64_t> exchanges_{0};
  std::mutex mu_;
  StressResult result_;
};

// The handlers: "/n/<x>" answers x at once, "/slow/<ms>/<x>" after waiting ms milliseconds (or
// until the client is gone), "/body" the length of the body.
std::shared_ptr<Router> StressRouter() {
  auto router = NewRouter();
  router->Get("/n/{x}", [](Request& req, Response& res) { res.Write(req.Param("x")); });
  router->Get("/slow/{ms}/{x}", [](Request& req, Response& res) {
    auto until = Clock::now() + std::chrono::milliseconds(std::stoi(req.Param("ms")));
    while (Clock::now() < until && !req.Ctx().Done()) std::this_thread::sleep_for(1ms);
    res.Write(req.Param("x"));
  });
  router->Post("/body",
               [](Request& req, Response& res) { res.Write(std::to_string(req.Body().size())); });
  return router;
}

class StressClient {
 public:
  StressClient(uint16_t port, bool limits, Duration idle_timeout, Recorder& recorder, unsigned seed)
      : port_(port),
        limits_(limits),
        idle_timeout_(idle_timeout),
        recorder_(recorder),
        random_(seed) {}

  void RunUntil(Clock::time_point until) {
    while (Clock::now() < until) {
      try {
        switch (Pick(6)) {
          case 1:
            Pipelined(false);
            break;
          case 2:
            Pipelined(true);
            break;
          case 3:
            ResetWhileHandled();
            break;
          case 4:
            Idle();
            break;
          default:
            Sequence();
            break;
        }
      } catch (const std::exception& e) {
        recorder_.Fail(std::string("client: ") + e.what());
      }
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // A target and the answer it must get; every fifth is slow, some carry a body.
  struct Call {
    std::string method, target, body, answer;
  };
  Call NextCall() {
    std::string x = std::to_string(++counter_);
    switch (Pick(5)) {
      case 0:
        return {"GET", "/slow/" + std::to_string(Pick(10)) + "/" + x, "", x};
      case 1: {
        std::string body(static_cast<size_t>(Pick(20000)), 'b');
        return {"POST", "/body", body, std::to_string(body.size())};
      }
      default:
        return {"GET", "/n/" + x, "", x};
    }
  }

  // Whether `res` is the answer `call` must get. With time limits, the server may close a
  // connection the client left idle just as the client sends on it: no answer is a failure only
  // when the client was silent for less than half the idle limit (`silent`) before it sent.
  bool Check(const Client::Response& res, const Call& call, const char* scenario, Duration silent) {
    if (res.result_int() == 200 && res.body() == call.answer) {
      recorder_.Ok();
      return true;
    }
    if (res.result_int() == 0 && limits_ && silent * 2 >= idle_timeout_) return false;
    std::ostringstream got;
    got << res.base();
    recorder_.Fail(
        std::string(scenario) + ": " + call.method + " " + call.target + " (" +
        std::to_string(call.body.size()) + " bytes, after " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()) +
        " ms) got " + got.str() + "\"" + res.body().substr(0, 40) + "\"");
    return false;
  }

  void Sequence() {
    Client client(port_);
    auto last = Clock::now();
    for (int i = Pick(20); i >= 0; --i) {
      Call call = NextCall();
      Duration silent = Clock::now() - last;
      auto res = client.Do(call.method, call.target, call.body);
      last = Clock::now();
      if (!Check(res, call, "sequence", silent)) return;
    }
  }

  // A burst of requests at once, answered in order; with `half_close`, the client ends its
  // input after the burst and the connection closes after the last answer.
  void Pipelined(bool half_close) {
    Client client(port_);
    auto connected = Clock::now();
    std::vector<Call> calls;
    for (int i = Pick(16); i >= 0; --i) {
      calls.push_back(NextCall());
      client.Send(calls.back().method, calls.back().target, calls.back().body);
    }
    Duration silent = Clock::now() - connected;
    if (half_close) client.HalfClose();
    const char* scenario = half_close ? "half-close" : "pipelined";
    for (const auto& call : calls) {
      if (!Check(client.Receive(), call, scenario, silent)) return;
    }
    if (half_close && !client.Closed()) recorder_.Fail("half-close: connection left open");
  }

  // A client that goes away while its handler runs, or in the middle of a request.
  void ResetWhileHandled() {
    Client client(port_);
    if (Pick(2) == 0) {
      client.Send("GET", "/slow/20/x");
    } else {
      boost::beast::error_code ec;
      boost::asio::write(client.Socket(),
                         boost::asio::buffer(std::string("GET /n/1 HTTP/1.1\r\nHo")), ec);
    }
    client.Reset();
  }

  // With time limits, a connection left idle is closed, and so is one that sends a request too
  // slowly; without, it still serves.
  void Idle() {
    Client client(port_);
    auto connected = Clock::now();
    Call call = NextCall();
    if (!Check(client.Do(call.method, call.target, call.body), call, "idle",
               Clock::now() - connected)) {
      return;
    }
    if (limits_) {
      if (Pick(2) == 0) {
        boost::beast::error_code ec;
        boost::asio::write(client.Socket(),
                           boost::asio::buffer(std::string("GET /n/1 HTTP/1.1\r\n")), ec);
      }
      if (!client.Closed()) recorder_.Fail("idle: connection not closed by its time limit");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Pick(50)));
    call = NextCall();
    Check(client.Do(call.method, call.target, call.body), call, "idle", Duration(0));
  }

  const uint16_t port_;
  const bool limits_;
  const Duration idle_timeout_;
  Recorder& recorder_;
  std::mt19937 random_;
  uint64_t counter_ = 0;
};

void RunRound(const StressOptions& options, bool limits, Duration length, Recorder& recorder,
              size_t& left_open) {
  ServerOptions server_options;
  server_options.max_loops = 4;
  server_options.max_handlers = options.max_handlers;
  server_options.handler_wait = std::chrono::seconds(5);
  if (limits) {
    server_options.read_timeout = options.read_timeout;
    server_options.idle_timeout = options.idle_timeout;
  }
  Server server(Router::AsHandler(StressRouter()), server_options);
  auto listener = Listener::Open("127.0.0.1", 0);
  if (!listener) return recorder.Fail("listen: " + listener.error().Text());
  uint16_t port = listener->Port();
  std::thread serving([&server, l = std::move(*listener)]() mutable {
    (void)server.Serve(std::move(l));  // ends when the stress stops it
  });

  auto until = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back([&, i] {
      StressClient client(port, limits, options.idle_timeout, recorder,
                          static_cast<unsigned>(i * 7919 + limits));
      client.RunUntil(until);
    });
  }
  for (auto& t : clients) t.join();
  // Every client is gone: the server must come to have no connection left.
  auto bound = Clock::now() + kReadBound;
  while (server.Connections() > 0 && Clock::now() < bound) std::this_thread::sleep_for(1ms);
  left_open += server.Connections();
  server.Close();
  serving.join();
}

}  // namespace

StressResult RunConnectionStress(const StressOptions& options) {
  Recorder recorder;
  size_t left_open = 0;
  RunRound(options, true, options.run_for / 2, recorder, left_open);
  RunRound(options, false, options.run_for / 2, recorder, left_open);
  StressResult result = recorder.Take();
  result.left_open = left_open;
  return result;
}

}  // namespace veyra::http::testing
