// Taking a connection over as a WebSocket.
//
// A handler (behind whatever middlewares guard its route) calls `AcceptWebSocket`; once it
// returns, the server answers the handshake on the same connection and hands the stream to
// `on_open` on the connection's I/O strand. From then on the stream belongs to its owner, which
// must only use asynchronous operations on it (the I/O threads never block), on that strand: the
// server also uses the stream's socket there, to ask the kernel when the peer last sent and to
// close it to make room. The server closes open WebSockets when it is closed for good; a graceful
// shutdown leaves them to their owners.
//
// An owner that reads and writes the socket itself (to send many frames in one write) makes and
// takes the frames with `FrameHead` and `TakeClientFrame`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::http {

// The rate policy of a WebSocket's TCP stream: no limit. It carries what the server counts the
// connection by (against its cap and the limits per address and user), which lives in the
// stream's state beside the socket: the count goes when that state is destroyed, which closes the
// socket (the state outlives the stream object while operations on it are out, and moves with the
// TCP stream when an owner takes that out). A socket its owner closes while it keeps the stream
// counts until the server finds it closed: it looks on the stream's strand while the server is
// near its cap, and otherwise the count goes with the state.
class CountedSocket {
 public:
  CountedSocket() = default;
  explicit CountedSocket(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
  // False in a stream whose TCP stream was moved out: the count went with it.
  bool Holds() const { return hold_ != nullptr; }

 private:
  friend class boost::beast::rate_policy_access;
  static std::size_t available_read_bytes() noexcept {
    return std::numeric_limits<std::size_t>::max();
  }
  static std::size_t available_write_bytes() noexcept {
    return std::numeric_limits<std::size_t>::max();
  }
  static void transfer_read_bytes(std::size_t) noexcept {}
  static void transfer_write_bytes(std::size_t) noexcept {}
  static void on_timer() noexcept {}

  std::shared_ptr<void> hold_;
};

using WebSocketStream = boost::beast::websocket::stream<
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, CountedSocket>>;
using WebSocketHandler =
    std::function<void(std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request> req)>;

struct WebSocketOptions {
  // Sent back as "Sec-WebSocket-Protocol" when not empty.
  std::string subprotocol = {};
  Duration handshake_timeout = std::chrono::seconds(30);
  // The largest message the stream reads.
  size_t read_message_max = size_t{1} << 20;
  // Called with the reason when the handshake fails (the client has had its answer, if any).
  std::function<void(const std::string& reason)> on_fail = nullptr;
  // Who opens it, for the server's limit of WebSockets per user; empty: counted per address only.
  std::string user = {};
};

struct Upgrade {
  WebSocketOptions options;
  WebSocketHandler on_open;
};

// True for a GET that asks for a WebSocket.
bool IsWebSocketUpgrade(const Request& req);

// The first protocol the client offers in "Sec-WebSocket-Protocol", trimmed; empty for none.
std::string FirstSubprotocol(const Request& req);

// Arranges the takeover. A request that does not ask for a WebSocket is answered 400 and false
// is returned.
bool AcceptWebSocket(const Request& req, Response& res, WebSocketHandler on_open,
                     WebSocketOptions options = {});

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa
};

// The head of a final, unmasked frame (as a server sends it) of `size` payload bytes.
std::string FrameHead(Opcode opcode, uint64_t size);

// The first frame of what a client sent.
struct ClientFrame {
  // The bytes the frame took; 0 while it has not all arrived, or with `fault`.
  size_t used = 0;
  // Why the connection must end: the frame breaks the protocol or carries more than `room`.
  std::optional<boost::beast::websocket::close_code> fault;
  bool fin = false;
  Opcode opcode = Opcode::kContinuation;
  // Unmasked.
  std::string payload;
};

// Takes the frame at the start of `in`: masked, no extension, a control frame final and at most
// 125 bytes, a data frame at most `room` bytes.
ClientFrame TakeClientFrame(std::string_view in, size_t room);

}  // namespace veyra::http
