#include "platform/http/websocket.h"

#include <boost/beast/websocket/rfc6455.hpp>

namespace veyra::http {

bool IsWebSocketUpgrade(const Request& req) {
  return boost::beast::websocket::is_upgrade(req.Raw());
}

std::string FirstSubprotocol(const Request& req) {
  std::string_view offered = req.Header("Sec-WebSocket-Protocol");
  offered = offered.substr(0, offered.find(','));
  while (!offered.empty() && (offered.front() == ' ' || offered.front() == '\t')) {
    offered.remove_prefix(1);
  }
  while (!offered.empty() && (offered.back() == ' ' || offered.back() == '\t')) {
    offered.remove_suffix(1);
  }
  return std::string(offered);
}

bool AcceptWebSocket(const Request& req, Response& res, WebSocketHandler on_open,
                     WebSocketOptions options) {
  if (!IsWebSocketUpgrade(req)) {
    WriteError(res, "Bad Request", 400);
    return false;
  }
  res.SetUpgrade(std::make_shared<Upgrade>(Upgrade{std::move(options), std::move(on_open)}));
  return true;
}

}  // namespace veyra::http
