// A gRPC server as what a listener serves.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/boot/server/server.h"
#include "platform/context/context.h"
#include "platform/grpc/server.h"
#include "platform/http/server.h"

namespace veyra::boot {

class GrpcServed : public Served {
 public:
  explicit GrpcServed(std::shared_ptr<grpc::GrpcServer> server) : server_(std::move(server)) {}
  // The connections are accepted by `gate`, counted against its connection cap, and handed to
  // the gRPC server; one that has not sent the HTTP/2 preface and settings within `handshake` is
  // closed, and one without a call for `idle` too.
  GrpcServed(std::shared_ptr<grpc::GrpcServer> server, std::shared_ptr<http::Server> gate,
             Duration handshake, Duration idle)
      : server_(std::move(server)), gate_(std::move(gate)), handshake_(handshake) {
    server_->SetIdleLimit(std::chrono::duration_cast<std::chrono::milliseconds>(idle));
  }
  std::string Type() const override { return "grpc"; }
  Status Serve(const std::string& host, uint16_t port,
               const std::function<void()>& listening) override {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!gate_) return server_->Serve(h + ":" + std::to_string(port), listening);
    auto listener = http::Listener::Open(host == "::" ? "" : host, port);
    if (!listener) return Fail(listener.error());
    auto [until, end] = WithCancel(Context::Background());
    std::thread accepting;
    auto status = server_->Serve("", [&, until = until] {
      listening();
      accepting = std::thread([this, listener = std::move(*listener), until]() mutable {
        (void)gate_->Serve(
            std::move(listener),
            http::HandOver{.take = [server = server_](int fd) { server->AddConnection(fd); },
                           .handshake_timeout = handshake_,
                           .handshake_bytes = kHttp2Handshake,
                           .until = until});
      });
    });
    end();
    if (accepting.joinable()) accepting.join();
    return status;
  }
  void Stop() override { server_->Stop(); }

 private:
  // The client's connection preface and the head of its SETTINGS frame.
  static constexpr uint64_t kHttp2Handshake = 24 + 9;

  std::shared_ptr<grpc::GrpcServer> server_;
  std::shared_ptr<http::Server> gate_;
  Duration handshake_{0};
};

}  // namespace veyra::boot
