#include "platform/grpc/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace veyra::grpc {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port; returns the fd and the port.
std::pair<int, int> Occupy() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

TEST(GrpcServer, BusyPortFails) {
  auto [fd, port] = Occupy();
  GrpcServer server;
  auto status = server.Serve("127.0.0.1:" + std::to_string(port));
  close(fd);
  EXPECT_FALSE(status);
}

TEST(GrpcServer, StopEndsServingForGood) {
  auto [fd, port] = Occupy();
  close(fd);
  GrpcServer server;
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto serving = std::async(std::launch::async, [&] { return server.Serve(address); });
  // The stop may come before the server is up: it still ends serving.
  server.Stop();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving.get());
  EXPECT_TRUE(server.Serve(address)) << "a stopped server returns at once";
  server.Stop();
}

}  // namespace
}  // namespace veyra::grpc
