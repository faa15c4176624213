// A client connection for tests and benchmarks of the server: every read gives up after a bound,
// so a connection the server forgot fails its test in seconds instead of hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veyra::http::testing {

inline constexpr std::chrono::seconds kReadBound{10};

// Runs the operations started on `io` until they end or `bound` passes; false, and what is
// still out on `stream` cancelled, in the second case.
template <typename Stream>
bool RunBounded(boost::asio::io_context& io, Stream& stream,
                std::chrono::steady_clock::duration bound = kReadBound) {
  io.restart();
  io.run_for(bound);
  if (io.stopped()) return true;
  boost::beast::error_code ec;
  boost::beast::get_lowest_layer(stream).cancel(ec);
  io.restart();
  io.run();
  return false;
}

class Client {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit Client(uint16_t port, std::chrono::steady_clock::duration bound = kReadBound)
      : socket_(io_), bound_(bound) {
    socket_.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // From another loopback address (`from`, "127.0.0.2"), as a client on another host.
  Client(uint16_t port, const char* from) : socket_(io_), bound_(kReadBound) {
    namespace ip = boost::asio::ip;
    socket_.open(ip::tcp::v4());
    socket_.bind(ip::tcp::endpoint(ip::make_address(from), 0));
    socket_.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  }

  void Send(std::string_view method, std::string_view target, std::string body = {},
            const Headers& headers = {}) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{
        bhttp::string_to_verb({method.data(), method.size()}), {target.data(), target.size()}, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::beast::error_code ec;
    bhttp::write(socket_, req, ec);
  }

  // Status 0 when the server closed the connection or nothing came in time. Interim answers
  // (100 Continue) are skipped.
  Response Receive(bool head = false) {
    namespace bhttp = boost::beast::http;
    Response failed;
    failed.result(0);
    while (true) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.skip(head);
      parser.body_limit(64 << 20);
      boost::beast::error_code ec;
      bhttp::async_read(socket_, buffer_, parser,
                        [&](boost::beast::error_code e, size_t) { ec = e; });
      if (!RunBounded(io_, socket_, bound_) || ec) return failed;
      if (parser.get().result_int() != 100) return parser.release();
    }
  }

  Response Do(std::string_view method, std::string_view target, std::string body = {},
              const Headers& headers = {}) {
    Send(method, target, std::move(body), headers);
    return Receive(method == "HEAD");
  }

  // True when the server closed the connection (reads end) within the bound.
  bool Closed() {
    char c;
    boost::beast::error_code ec;
    socket_.async_read_some(boost::asio::buffer(&c, 1),
                            [&](boost::beast::error_code e, size_t) { ec = e; });
    if (!RunBounded(io_, socket_, bound_)) return false;
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  // Ends the input; reads go on.
  void HalfClose() {
    boost::beast::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  // Goes away at once: the connection is reset.
  void Reset() {
    boost::beast::error_code ec;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::steady_clock::duration bound_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace veyra::http::testing
