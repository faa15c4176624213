/*
 * Runs a gRPC server built from stored factories, and opens client channels with the same message
 * limits. Serve builds and publishes the server under the lock, then waits without it, so that
 * Stop and AddConnection can reach the running server from other threads. The flag that Stop sets
 * is never cleared: a running Serve then ends with success, and a later one returns before
 * building anything. Peer turns descriptor-based peer names into socket addresses.
 */
#include "platform/grpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "platform/base/input_limits.h"

namespace veyra::grpc {

void GrpcServer::RegisterService(ServiceFactory factory) {
  std::lock_guard lock(mu_);
  factories_.push_back(std::move(factory));
}

void GrpcServer::RegisterService(std::shared_ptr<::grpc::Service> service) {
  // Every start gets this same object, kept alive by the captured pointer.
  RegisterService([service] { return service; });
}

size_t GrpcServer::ServiceCount() const {
  std::lock_guard lock(mu_);
  return factories_.size();
}

void GrpcServer::RequireSecret(std::string secret) {
  std::lock_guard lock(mu_);
  secret_ = std::move(secret);
}

std::string GrpcServer::Secret() const {
  std::lock_guard lock(mu_);
  return secret_;
}

void GrpcServer::SetIdleLimit(std::chrono::milliseconds idle) {
  std::lock_guard lock(mu_);
  idle_ = idle;
}

void GrpcServer::AddConnection(int fd) {
  // Holding the lock shared keeps Serve from destroying the server while the connection is being
  // set up.
  std::shared_lock lock(mu_);
  if (!server_ || stopped_) {
    ::close(fd);
    return;
  }
  ::grpc::AddInsecureChannelFromFd(server_.get(), fd);
}

Status GrpcServer::Serve(const std::string& address, const std::function<void()>& listening) {
  // The builder takes raw pointers, so this vector keeps the services alive until Serve returns,
  // after the server itself has been destroyed.
  std::vector<std::shared_ptr<::grpc::Service>> services;
  ::grpc::Server* server;
  {
    std::lock_guard lock(mu_);
    if (server_) return Fail("server already serving");
    if (stopped_) return Ok();
    ::grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 60000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 60000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    if (idle_.count() > 0) {
      builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(idle_.count()));
    }
    builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageSize));
    builder.SetMaxSendMessageSize(static_cast<int>(kMaxMessageSize));
    // Stays 0 when the port could not be bound; with an empty address 0 is expected and is no
    // failure.
    int bound = 0;
    if (!address.empty()) {
      builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &bound);
    }
    // Calls of unknown methods get UNIMPLEMENTED from the generic service; it also lets a server
    // without any module service start.
    generic_ = std::make_unique<::grpc::CallbackGenericService>();
    builder.RegisterCallbackGenericService(generic_.get());
    // Factories run with `mu_` held: one that calls back into Secret or RegisterService of this
    // object would deadlock.
    for (auto& make : factories_) {
      services.push_back(make());
      builder.RegisterService(services.back().get());
    }
    server_ = builder.BuildAndStart();
    if (!server_ || (bound == 0 && !address.empty())) {
      server_.reset();
      return Fail("listen tcp " + address + ": bind: address already in use");
    }
    server = server_.get();
  }
  if (listening) listening();
  // Waiting with the lock held would shut out Stop. The raw pointer stays valid because only this
  // call resets `server_`, and another Serve is refused while it is set.
  server->Wait();
  std::lock_guard lock(mu_);
  server_.reset();
  if (stopped_) return Ok();
  return Fail("grpc: the server stopped unexpectedly");
}

void GrpcServer::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // A deadline of now cancels the open calls instead of waiting for them to finish.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

std::string Peer(const ::grpc::ServerContextBase& ctx) {
  std::string peer = ctx.peer();
  constexpr std::string_view kFd = "fd:";
  if (peer.rfind(kFd, 0) != 0) return peer;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  // The number must run to the end of the text: "fd:12" gives 12, while "fd:12x" is returned
  // unchanged.
  if (auto [at, ec] = std::from_chars(peer.data() + kFd.size(), end, fd);
      ec != std::errc() || at != end) {
    return peer;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return peer;
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return "ipv4:" + std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    // A dual-stack listener sees IPv4 clients as mapped addresses; gRPC names them as IPv4.
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
      return "ipv4:" + std::string(host) + ":" + std::to_string(ntohs(in6.sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "ipv6:[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return peer;
}

std::shared_ptr<::grpc::Channel> Dial(const std::string& address) {
  std::string target = address;
  if (!target.empty() && target[0] == ':') target = "127.0.0.1" + target;
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageSize));
  args.SetMaxSendMessageSize(static_cast<int>(kMaxMessageSize));
  return ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
}

}  // namespace veyra::grpc
