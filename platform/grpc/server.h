// gRPC servers and client channels with the server's connection settings.
//
// A gRPC C++ server cannot be started twice, so `GrpcServer` keeps what it serves as a list of
// service factories and builds a fresh server for every start; a listener that restarts after a
// failure serves the same services again.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace veyra::grpc {

// Makes the service object for one start of the server.
using ServiceFactory = std::function<std::shared_ptr<::grpc::Service>()>;

class GrpcServer {
 public:
  GrpcServer() = default;
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Adds a service to every later start. Services are registered before the server starts.
  void RegisterService(ServiceFactory factory);
  // Adds a service object that is made anew for no start: it must hold no per-server state
  // (sync and callback services qualify).
  void RegisterService(std::shared_ptr<::grpc::Service> service);
  size_t ServiceCount() const;

  // The secret that every call to this server's services must carry (grpc::kSecretKey), or
  // empty: set before services are made, which take it from `Secret`.
  void RequireSecret(std::string secret);
  std::string Secret() const;

  // Connections without a call in progress for this long are closed; zero: never. Set before
  // `Serve`.
  void SetIdleLimit(std::chrono::milliseconds idle);

  // Builds a server on `address` ("host:port") and serves until `Stop`. Fails when the address
  // cannot be bound or a start is already under way. With `address` empty the server has no port
  // of its own and serves the connections that `AddConnection` hands in.
  // `listening` runs once the port is bound and calls are taken.
  Status Serve(const std::string& address, const std::function<void()>& listening = {});
  // Serves an accepted connection, whose descriptor the server takes (closed when not serving).
  // Connections are set up on the calling thread, several at once from several threads.
  void AddConnection(int fd);
  // Ends serving at once: open calls and streams end, and the server never serves again (a later
  // `Serve` returns at once). Safe to call repeatedly and concurrently.
  void Stop();

 private:
  // Shared by `AddConnection`s, so that they set up their connections at the same time.
  mutable std::shared_mutex mu_;
  std::vector<ServiceFactory> factories_;
  std::unique_ptr<::grpc::CallbackGenericService> generic_;
  std::unique_ptr<::grpc::Server> server_;
  bool stopped_ = false;
  std::string secret_;
  std::chrono::milliseconds idle_{0};
};

// The peer of a call in gRPC's form ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000"). gRPC names a
// connection handed in through `AddConnection` by its descriptor ("fd:12"); its peer is then read
// from the socket, which stays open while the call lasts.
std::string Peer(const ::grpc::ServerContextBase& ctx);

// An insecure channel to ":<port>" or "host:port" with the client keepalive settings (ping after
// 60 s, 10 s ping timeout). Servers and channels take messages up to kMaxMessageSize
// (platform/base/input_limits.h) either way.
std::shared_ptr<::grpc::Channel> Dial(const std::string& address);

}  // namespace veyra::grpc
