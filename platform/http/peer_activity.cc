#include "platform/http/peer_activity.h"

// The kernel's own tcp_info: the C library's lacks the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace veyra::http {

std::optional<PeerActivity> ReadPeerActivity(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  PeerActivity out;
  out.since_data = std::chrono::milliseconds(info.tcpi_last_data_recv);
  if (size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    out.bytes_received = info.tcpi_bytes_received;
  }
  return out;
}

}  // namespace veyra::http
