// The built server as a child process for the benchmarks that measure it over loopback: started
// in a temporary directory on free ports with SQLite, logged in as the first administrator, with
// one virtual thing "bench" that has the property "level".
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/base/free_port.h"

#ifndef VEYRA_BINARY_PATH
#error "VEYRA_BINARY_PATH names the server binary"
#endif

namespace veyra::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One keep-alive connection.
class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }
  // The status, or 0 when the exchange failed.
  int Call(http::verb method, const std::string& target, const std::string& token,
           const std::string& body, std::string* answer = nullptr) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return 0;
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    if (ec) return 0;
    if (answer != nullptr) *answer = res.body();
    return res.result_int();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The server process and the thing the requests name.
struct ServerProcess {
  fs::path dir;
  pid_t pid = -1;
  int port = 0;
  int grpc_port = 0;
  std::string token;
  uint64_t thing = 0;

  bool Start() {
    char tmpl[] = "/tmp/veyra-things-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    std::ofstream(dir / "config.yml")
        << "database:\n  sql:\n    dialect: sqlite3\n"
           "    path: ./veyra.db\nmodule:\n  email:\n"
           "    disable: true\ninternal:\n  baseurl: http://localhost:8080\n  datadir: ./data\n"
           "  initialemail: admin@example.com\n"
           "  initialpw: secret123\n";
    port = veyra::FreeLoopbackPort();
    std::string api = "-apiport=" + std::to_string(port);
    grpc_port = veyra::FreeLoopbackPort();
    std::string grpc = "-grpcport=" + std::to_string(grpc_port);
    std::string log = (dir / "server.log").string();
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
      // Another build of the server may be named for comparison.
      const char* binary = std::getenv("VEYRA_BENCH_BINARY");
      if (binary == nullptr || *binary == '\0') binary = VEYRA_BINARY_PATH;
      execl(binary, binary, "-single-tenancy", api.c_str(), grpc.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The services find each other once the process logs that it started.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("\tinfo\tstarted") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        Client c(port);
        std::string answer;
        if (c.Call(http::verb::post, "/api/v4/auth/login", "",
                   R"({"email":"admin@example.com","password":"secret123"})", &answer) == 200) {
          token = nlohmann::json::parse(answer).at("access_token");
          break;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(100ms);
    }
    if (token.empty()) return false;
    Client c(port);
    std::string answer;
    if (int status =
            c.Call(http::verb::post, "/api/v4/things", token,
                   R"({"name":"bench","@type":"virtual.virtual","title":"Bench"})", &answer);
        status != 201) {
      std::fprintf(stderr, "creating the thing: %d %s\n", status, answer.c_str());
      return false;
    }
    thing = nlohmann::json::parse(answer).at("id");
    return c.Call(http::verb::post, "/api/v4/things/bench/properties", token,
                  R"({"name":"level","type":"float64"})") == 201;
  }

  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace veyra::bench
