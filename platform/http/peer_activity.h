// What the kernel knows of a TCP connection's peer: for connections the server counts but does
// not read itself (WebSockets taken over, connections handed to another server).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace veyra::http {

struct PeerActivity {
  // Since the peer last sent data (at the connection's start when it never did).
  std::chrono::milliseconds since_data{0};
  uint64_t bytes_received = 0;
};

// Nothing when `fd` is no TCP socket.
std::optional<PeerActivity> ReadPeerActivity(int fd);

}  // namespace veyra::http
