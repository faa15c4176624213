// A gRPC server as what a listener serves.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/boot/server/server.h"
#include "common/utils/retry.h"
#include "platform/base/log.h"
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
    // The gate's listener: "::" is every interface, as the listener opens it.
    const std::string address = host == "::" ? "" : host;
    auto listener = http::Listener::Open(address, port);
    if (!listener) return Fail(listener.error());
    auto [until, end] = WithCancel(Context::Background());
    std::thread accepting;
    // Why accepting ended for good, when it did before the server was stopped.
    Status gate_status;
    auto status = server_->Serve("", [&, until = until] {
      listening();
      accepting = std::thread([&, first = std::move(*listener), until]() mutable {
        gate_status = Gate(address, port, std::move(first), until);
        // Without its gate the server takes no connection: it stops (for good), and the listener
        // logs why it ended.
        if (!gate_status) server_->Stop();
      });
    });
    end();
    if (accepting.joinable()) accepting.join();
    if (!gate_status) return gate_status;
    return status;
  }
  void Stop() override { server_->Stop(); }

 private:
  // Accepts on `listener` until `until` ends; an accept loop that ends otherwise is logged and
  // started again on a fresh socket of the same port, with the waits of a listener's restarts.
  // Its last failure when the retries are used up.
  Status Gate(const std::string& address, uint16_t port, http::Listener listener,
              const Context& until) {
    auto retry = utils::NewRetryHandler(10, std::chrono::seconds(60), std::chrono::seconds(1));
    std::optional<http::Listener> next = std::move(listener);
    Status last;
    auto status = retry.Until(utils::Retry{
        .Execute = [&](const Context&) -> Status {
          if (!next) {
            auto opened = http::Listener::Open(address, port);
            if (!opened) return Fail(opened.error());
            next = std::move(*opened);
          }
          auto served = gate_->Serve(
              std::move(*next),
              http::HandOver{.take = [server = server_](int fd) { server->AddConnection(fd); },
                             .handshake_timeout = handshake_,
                             .handshake_bytes = kHttp2Handshake,
                             .until = until});
          next.reset();
          if (until.Done() || (!served && served.error().Is(http::kErrServerClosed))) return Ok();
          return served;
        },
        .Context = until,
        .PreWait =
            [&](uint32_t, const Error& err) {
              last = Fail(err);
              Log(LogLevel::kError, "grpc", "accepting stopped unexpected: " + err.Text());
            },
        .PreFail =
            [&](const Error&) {
              Log(LogLevel::kError, "grpc", "accepting out of retries; stopping the server");
            },
    });
    if (status || until.Done()) return Ok();
    return !last ? last : status;
  }

  // The client's connection preface and the head of its SETTINGS frame.
  static constexpr uint64_t kHttp2Handshake = 24 + 9;

  std::shared_ptr<grpc::GrpcServer> server_;
  std::shared_ptr<http::Server> gate_;
  Duration handshake_{0};
};

}  // namespace veyra::boot
