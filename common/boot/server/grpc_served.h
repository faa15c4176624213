// A gRPC server as what a listener serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  ~GrpcServed() override {
    if (!grpc_.joinable()) return;
    server_->Stop();
    grpc_.join();
  }
  std::string Type() const override { return "grpc"; }
  // With a gate, an accept loop that fails ends this call with its failure while the gRPC server
  // serves on (its connections and calls stay): the listener's restart rule calls again, which
  // accepts anew on a fresh socket, and stops the gRPC server when it gives up.
  Status Serve(const std::string& host, uint16_t port,
               const std::function<void()>& listening) override {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!gate_) return server_->Serve(h + ":" + std::to_string(port), listening);
    // The gate's listener: "::" is every interface, as the listener opens it.
    auto listener = http::Listener::Open(host == "::" ? "" : host, port);
    if (!listener) return Fail(listener.error());
    auto [until, end] = WithCancel(Context::Background());
    if (auto ended = StartGrpc(end)) return *ended;
    listening();
    auto accepted = gate_->Serve(
        std::move(*listener),
        http::HandOver{.take = [server = server_](int fd) { server->AddConnection(fd); },
                       .handshake_timeout = handshake_,
                       .handshake_bytes = kHttp2Handshake,
                       .until = until});
    // The gate's server closes only when the process stops: the gRPC server serves what it has
    // until it is stopped as well.
    if (!accepted && accepted.error().Is(http::kErrServerClosed)) until.Wait();
    std::unique_lock lock(mu_);
    end_accepting_ = CancelFunc();
    // Accepting failed on its own (`until` ends with the gRPC server's end and with `Stop`).
    if (!until.Done()) return accepted;
    cv_.wait(lock, [this] { return grpc_ended_.has_value(); });
    return *grpc_ended_;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      end_accepting_();
    }
    server_->Stop();
  }

 private:
  // Starts the gRPC server on a thread of its own unless it serves already (again after it
  // ended), and lets `end_accepting` end the accept loop about to start when it stops. Its
  // result when it ended before taking connections: stopped (no error), or its failure.
  std::optional<Status> StartGrpc(CancelFunc end_accepting) {
    std::unique_lock lock(mu_);
    if (grpc_ended_) {
      grpc_.join();
      grpc_ended_.reset();
      grpc_serving_ = false;
    }
    if (!grpc_.joinable()) grpc_ = std::thread([this] { RunGrpc(); });
    cv_.wait(lock, [this] { return grpc_serving_ || grpc_ended_; });
    if (grpc_ended_) return grpc_ended_;
    end_accepting_ = std::move(end_accepting);
    return std::nullopt;
  }

  void RunGrpc() {
    Status status = server_->Serve("", [this] {
      std::lock_guard lock(mu_);
      grpc_serving_ = true;
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    grpc_ended_ = std::move(status);
    // Connections accepted from now on would reach no server.
    end_accepting_();
    cv_.notify_all();
  }

  // The client's connection preface and the head of its SETTINGS frame.
  static constexpr uint64_t kHttp2Handshake = 24 + 9;

  std::shared_ptr<grpc::GrpcServer> server_;
  std::shared_ptr<http::Server> gate_;
  Duration handshake_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  // The gRPC server's own serving, which outlives the restarts of the accept loop.
  std::thread grpc_;
  bool grpc_serving_ = false;
  // Its result once it ended.
  std::optional<Status> grpc_ended_;
  // Ends the accept loop in progress.
  CancelFunc end_accepting_;
};

}  // namespace veyra::boot
