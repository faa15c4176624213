// Taking a connection over as a WebSocket.
//
// A handler (behind whatever middlewares guard its route) calls `AcceptWebSocket`; once it
// returns, the server answers the handshake on the same connection and hands the stream to
// `on_open` on the connection's I/O strand. From then on the stream belongs to its owner, which
// must only use asynchronous operations on it (the I/O threads never block). The server closes
// open WebSockets when it is closed for good; a graceful shutdown leaves them to their owners.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::http {

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using WebSocketHandler =
    std::function<void(std::shared_ptr<WebSocketStream> ws, std::shared_ptr<const Request> req)>;

struct WebSocketOptions {
  // Sent back as "Sec-WebSocket-Protocol" when not empty.
  std::string subprotocol;
  Duration handshake_timeout = std::chrono::seconds(30);
  // The largest message the stream reads.
  size_t read_message_max = size_t{1} << 20;
  // Called with the reason when the handshake fails (the client has had its answer, if any).
  std::function<void(const std::string& reason)> on_fail = nullptr;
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

}  // namespace veyra::http
