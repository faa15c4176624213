// What the benchmarks that drive the built server share: a keep-alive HTTP client, and the server
// binary run as a child process in a directory of its own on free loopback ports, with SQLite and
// the first administrator logged in.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/base/free_port.h"

namespace veyra::bench {

// One keep-alive connection.
class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    namespace asio = boost::asio;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // Beast reads what room the buffer has (at least 512 bytes, at most 64 KiB at a time): an
    // empty buffer would read a large answer 512 bytes per call.
    buffer_.reserve(64 * 1024);
  }
  // The status, or 0 when the exchange failed. Answers of any size are read.
  int Call(boost::beast::http::verb method, const std::string& target, const std::string& token,
           const std::string& body, std::string* answer = nullptr,
           const char* content_type = "application/json") {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      req.set(http::field::content_type, content_type);
      req.body() = body;
    }
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return 0;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // The answer is read into the room of the one before: an answer in chunks, of a length not
    // known ahead, would otherwise grow a new buffer step by step on every call.
    if (answer != nullptr) {
      parser.get().body().swap(*answer);
      parser.get().body().clear();
    }
    http::read(socket_, buffer_, parser, ec);
    if (ec) return 0;
    if (answer != nullptr) *answer = std::move(parser.get().body());
    return parser.get().result_int();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The server process. Its directory holds "config.yml", the database and "server.log".
struct VeyraProcess {
  std::filesystem::path dir;
  pid_t pid = -1;
  int port = 0;
  // The external gRPC port.
  int grpc_port = 0;
  std::string token;

  // Starts the binary (VEYRA_BENCH_BINARY, or `binary`) in `dir` (a new temporary directory under
  // $TMPDIR or /tmp when empty, so that a run can put the data on tmpfs) and logs in; false when
  // it did not come up within `bound`.
  bool Start(const char* binary, std::filesystem::path in = {},
             std::chrono::seconds bound = std::chrono::seconds(60)) {
    using namespace std::chrono_literals;
    if (in.empty()) {
      const char* base = std::getenv("TMPDIR");
      std::string tmpl =
          std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veyra-bench-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) return false;
      in = tmpl;
    }
    dir = in;
    std::ofstream(dir / "config.yml")
        << "database:\n  sql:\n    dialect: sqlite3\n"
           "    path: ./veyra.db\nmodule:\n  email:\n"
           "    disable: true\ninternal:\n  baseurl: http://localhost:8080\n  datadir: ./data\n"
           "  initialemail: admin@example.com\n"
           "  initialpw: secret123\n";
    port = FreeLoopbackPort();
    std::string api = "-apiport=" + std::to_string(port);
    grpc_port = FreeLoopbackPort();
    std::string grpc = "-grpcport=" + std::to_string(grpc_port);
    std::string log = (dir / "server.log").string();
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
      // Another build of the server may be named for comparison.
      const char* chosen = std::getenv("VEYRA_BENCH_BINARY");
      if (chosen == nullptr || *chosen == '\0') chosen = binary;
      execl(chosen, chosen, "-single-tenancy", api.c_str(), grpc.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The services find each other once the process logs that it started.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in_log(log);
      std::string text((std::istreambuf_iterator<char>(in_log)), std::istreambuf_iterator<char>());
      if (text.find("\tinfo\tstarted") != std::string::npos) break;
      // Often enough for start times to be measured to a hundredth of a second.
      std::this_thread::sleep_for(10ms);
    }
    token.clear();
    while (token.empty() && std::chrono::steady_clock::now() < deadline) {
      try {
        Client c(port);
        std::string answer;
        if (c.Call(boost::beast::http::verb::post, "/api/v4/auth/login", "",
                   R"({"email":"admin@example.com","password":"secret123"})", &answer) == 200) {
          token = nlohmann::json::parse(answer).at("access_token");
        }
      } catch (const std::exception&) {
      }
      if (token.empty()) std::this_thread::sleep_for(10ms);
    }
    return !token.empty();
  }

  // Stops the process (SIGTERM, then waits for it); the directory stays.
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

  void Remove() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace veyra::bench
