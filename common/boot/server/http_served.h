// An HTTP router as what a listener serves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/boot/configuration/config.h"
#include "common/boot/server/server.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace veyra::boot {

class HttpServed : public Served {
 public:
  // `grace`: how long a stop lets requests in progress finish before connections are cut.
  // `body_limit_for`: the body limit per request (unset: the server's one limit for all).
  HttpServed(std::shared_ptr<http::Router> router, Duration grace,
             std::function<uint64_t(std::string_view, std::string_view)> body_limit_for = {})
      : server_(std::make_unique<http::Server>(http::Router::AsHandler(std::move(router)),
                                               Options(std::move(body_limit_for)))),
        grace_(grace) {}
  std::string Type() const override { return "http"; }
  Status Serve(const std::string& host, uint16_t port,
               const std::function<void()>& listening) override {
    auto listener = http::Listener::Open(host == "::" ? "" : host, port);
    if (!listener) return Fail(listener.error());
    // The socket listens from here on; connections wait in its backlog until served.
    listening();
    auto status = server_->Serve(std::move(*listener));
    if (!status && status.error().Is(http::kErrServerClosed)) return Ok();
    return status;
  }
  void Stop() override { (void)server_->Shutdown(grace_); }

 private:
  // The time limits of the configuration record (none while it is not loaded).
  static http::ServerOptions Options(
      std::function<uint64_t(std::string_view, std::string_view)> body_limit_for) {
    const auto& timeout = Config().Internal.Timeout;
    http::ServerOptions options;
    options.body_limit_for = std::move(body_limit_for);
    options.read_timeout = timeout.ReadRequest;
    options.idle_timeout = timeout.Idle;
    return options;
  }

  std::unique_ptr<http::Server> server_;
  Duration grace_;
};

}  // namespace veyra::boot
