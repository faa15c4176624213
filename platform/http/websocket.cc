/*
 * Decides whether a request becomes a WebSocket, and makes and takes frames for owners that handle
 * the socket themselves. `AcceptWebSocket` does no handshake; it leaves an `Upgrade` with the
 * options and handler in the response. The frame functions keep nothing between calls: the caller
 * holds the input, drops `used` bytes after each frame, and retries with more input while neither
 * `used` nor `fault` is set.
 */
#include "platform/http/websocket.h"

#include <boost/beast/websocket/rfc6455.hpp>

namespace veyra::http {

bool IsWebSocketUpgrade(const Request& req) {
  return boost::beast::websocket::is_upgrade(req.Raw());
}

std::string FirstSubprotocol(const Request& req) {
  std::string_view offered = req.Header("Sec-WebSocket-Protocol");
  // Without a comma `find` gives npos and the whole value stays; " chat , v2" ends up as "chat".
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

std::string FrameHead(Opcode opcode, uint64_t size) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  if (size < 126) {
    head.push_back(static_cast<char>(size));
  } else {
    // The highest byte goes first: 300 becomes 126, 0x01, 0x2c.
    const int bytes = size <= 0xffff ? 2 : 8;
    head.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
    for (int i = bytes - 1; i >= 0; --i) head.push_back(static_cast<char>(size >> (8 * i)));
  }
  return head;
}

ClientFrame TakeClientFrame(std::string_view in, size_t room) {
  using boost::beast::websocket::close_code;
  ClientFrame out;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  if (in.size() < 2) return out;
  auto fault = [&](close_code code) {
    out.fault = code;
    return out;
  };
  if ((byte(0) & 0x70) != 0 || (byte(1) & 0x80) == 0) return fault(close_code::protocol_error);
  out.fin = byte(0) & 0x80;
  out.opcode = static_cast<Opcode>(byte(0) & 0x0f);
  uint64_t length = byte(1) & 0x7f;
  size_t head = 2;
  if (length >= 126) {
    const size_t bytes = length == 126 ? 2 : 8;
    if (in.size() < head + bytes) return out;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = length << 8 | byte(head + i);
    head += bytes;
  }
  const bool control = out.opcode >= Opcode::kClose;
  if (control && (!out.fin || length > 125)) return fault(close_code::protocol_error);
  // Judged from the head alone, so an oversized frame is refused before its payload is buffered.
  // The limits here also keep a huge announced length out of the sum `4 + length` below, where it
  // could wrap.
  if (!control && length > room) return fault(close_code::too_big);
  if (in.size() - head < 4 + length) return out;
  // The cast accepts any four bits, so a value such as 3 gets this far without being a listed
  // opcode.
  switch (out.opcode) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      break;
    default:
      return fault(close_code::protocol_error);
  }
  const char* mask = in.data() + head;
  out.payload.assign(in.substr(head + 4, length));
  for (size_t i = 0; i < out.payload.size(); ++i) out.payload[i] ^= mask[i % 4];
  out.used = head + 4 + length;
  return out;
}

}  // namespace veyra::http
