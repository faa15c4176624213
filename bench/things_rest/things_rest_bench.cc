// The things REST API over loopback next to the ceiling of the HTTP layer, in one run:
//   - BM_GetThing: GET /api/v4/things/{id} from 64 keep-alive connections, each request asking
//     the authority for READ on the thing and answering the full thing document from the
//     projection;
//   - BM_PutProperty: PUT /api/v4/things/{id}/properties/level (202) from 64 connections: the
//     authority's answer plus one command through the commander, which stores it in a group
//     with the commands that arrive meanwhile and publishes it;
//   - BM_RawSqliteTransaction: single-row SQLite transactions with the server's durability
//     (bench/common/raw_sqlite.h), the rate of one command per transaction;
//   - BM_UnknownPath: a path below the mount that no route serves (404 from the things router,
//     no authorization question): the server's own HTTP layer and request log, without the work
//     of a route;
//   - BM_FixedBody: a minimal Beast server answering a fixed JSON body to 64 connections, the
//     most the HTTP stack can do on this machine;
//   - BM_OwnTrivial / BM_OwnNotFound: our own HTTP server in this process, with the main router
//     and the request log as the process sets them up, answering the same fixed body from a
//     trivial route, and a 404 for a path no route serves: what our HTTP layer alone costs (the
//     trivial route and the Beast server also over one connection, for the latency of one
//     exchange).
// The server is the built binary, started in a temporary directory on free ports with SQLite.
// Goals: GET reaches at least a third of the ceiling; PUT at least twice the raw transactions.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/raw_sqlite.h"
#include "bench/server_process.h"
#include "common/boot/logger/logger.h"
#include "common/rest/middleware.h"
#include "platform/base/free_port.h"
#include "platform/http/middlewares.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using veyra::bench::Client;
using Server = veyra::bench::ServerProcess;

constexpr int kConnections = 64;

Server* server = nullptr;

// A server that answers every request with the same small JSON body, one thread per connection.
class FixedServer {
 public:
  FixedServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { Accept(); });
  }
  ~FixedServer() {
    stopping_ = true;
    // Wakes the acceptor with one last connection.
    try {
      Client wake(port_);
    } catch (const std::exception&) {
    }
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : connections_) t.join();
  }
  int Port() const { return port_; }

 private:
  void Accept() {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      beast::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) continue;
      std::lock_guard lock(mu_);
      sockets_.push_back(socket);
      connections_.emplace_back([socket] { Serve(*socket); });
    }
  }
  static void Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"id":"1","name":"level"})"
                   "\n";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> connections_;
};

FixedServer* fixed = nullptr;

// Our server in this process: the main router, a module router behind the request log (debug
// off, as in production) with one trivial route.
class OwnServer {
 public:
  OwnServer() {
    auto root = veyra::http::NewRouter();
    auto module = std::make_shared<veyra::http::Router>(veyra::http::Flavor::kMain);
    module->Use(veyra::rest::Middleware(veyra::boot::NewLogger().Named("bench")));
    module->Get("/fixed", [](veyra::http::Request&, veyra::http::Response& res) {
      res.SetHeader("Content-Type", "application/json");
      res.Write(R"({"id":"1","name":"level"})"
                "\n");
    });
    root->Mount("/api/v4/bench", module);
    server_ = std::make_unique<veyra::http::Server>(veyra::http::Router::AsHandler(root));
    auto listener = veyra::http::Listener::Open("127.0.0.1", 0);
    if (!listener) {
      std::fprintf(stderr, "own server: %s\n", listener.error().Text().c_str());
      std::exit(1);
    }
    port_ = listener->Port();
    serving_ = std::thread([this, l = std::move(*listener)]() mutable {
      (void)server_->Serve(std::move(l));  // ends when the bench stops it
    });
  }
  ~OwnServer() {
    server_->Close();
    serving_.join();
    server_.reset();
  }
  int Port() const { return port_; }

 private:
  std::unique_ptr<veyra::http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

OwnServer* own = nullptr;

void Run(benchmark::State& state, int port, http::verb method, const std::string& target,
         const std::string& body, int want) {
  Client client(port);
  const std::string token = server->token;
  int64_t failed = 0;
  for (auto _ : state) {
    if (client.Call(method, target, token, body) != want) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
}

void BM_GetThing(benchmark::State& state) {
  Run(state, server->port, http::verb::get, "/api/v4/things/" + std::to_string(server->thing), "",
      200);
}

void BM_PutProperty(benchmark::State& state) {
  Run(state, server->port, http::verb::put,
      "/api/v4/things/" + std::to_string(server->thing) + "/properties/level", R"({"level":23})",
      202);
}

void BM_UnknownPath(benchmark::State& state) {
  Run(state, server->port, http::verb::get, "/api/v4/things/1/nothing/here/at/all", "", 404);
}

void BM_FixedBody(benchmark::State& state) {
  Run(state, fixed->Port(), http::verb::get, "/fixed", "", 200);
}

void BM_OwnTrivial(benchmark::State& state) {
  Run(state, own->Port(), http::verb::get, "/api/v4/bench/fixed", "", 200);
}

void BM_OwnNotFound(benchmark::State& state) {
  Run(state, own->Port(), http::verb::get, "/api/v4/bench/1/nothing/here/at/all", "", 404);
}

void BM_RawSqliteTransaction(benchmark::State& state) {
  veyra::bench::RawSqlite raw((server->dir / "raw.db").string());
  for (auto _ : state) {
    if (!raw.One()) state.SkipWithError("transaction failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FixedBody)->Threads(kConnections)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OwnTrivial)->Threads(1)->UseRealTime()->MinTime(1);
BENCHMARK(BM_FixedBody)->Threads(1)->UseRealTime()->MinTime(1);
BENCHMARK(BM_OwnTrivial)->Threads(kConnections)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OwnNotFound)->Threads(kConnections)->UseRealTime()->MinTime(2);
BENCHMARK(BM_UnknownPath)->Threads(kConnections)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GetThing)->Threads(kConnections)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PutProperty)->Threads(kConnections)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawSqliteTransaction)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Server s;
  if (!s.Start()) {
    std::fprintf(stderr, "the server did not start; see %s\n", (s.dir / "server.log").c_str());
    if (s.pid > 0) {
      kill(s.pid, SIGTERM);
      waitpid(s.pid, nullptr, 0);
    }
    return 1;
  }
  server = &s;
  {
    FixedServer f;
    OwnServer o;
    fixed = &f;
    own = &o;
    benchmark::RunSpecifiedBenchmarks();
    fixed = nullptr;
    own = nullptr;
  }
  s.Stop();
  benchmark::Shutdown();
  return 0;
}
