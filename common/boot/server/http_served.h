// An HTTP router as what a listener serves.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "common/boot/configuration/config.h"
#include "common/boot/server/server.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace veyra::boot {

class HttpServed : public Served {
 public:
  // `grace`: how long a stop lets requests in progress finish before connections are cut.
  HttpServed(std::shared_ptr<http::Router> router, Duration grace)
      : server_(std::make_shared<http::Server>(http::Router::AsHandler(router), Options(router))),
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
  void Stop() override { (void)server_->Shutdown(grace_); }  // a cut connection is no error here
  // The server, whose connection cap another listener may share (GrpcServed).
  const std::shared_ptr<http::Server>& HttpServer() const { return server_; }

 private:
  // The time limits of the configuration record (none while it is not loaded), the body limits of
  // the routes that set their own with their answers to bodies past them, and the admission of
  // large bodies by the routes' guards.
  static http::ServerOptions Options(const std::shared_ptr<http::Router>& router) {
    const auto& timeout = Config().Internal.Timeout;
    http::ServerOptions options;
    options.read_timeout = timeout.ReadRequest;
    options.idle_timeout = timeout.Idle;
    options.websocket_idle = timeout.WebSocketIdle;
    options.websockets_per_user =
        static_cast<size_t>(std::max<int64_t>(Config().Internal.WebSockets.PerUser, 0));
    options.websockets_per_address =
        static_cast<size_t>(std::max<int64_t>(Config().Internal.WebSockets.PerAddress, 0));
    // A body beyond the small one is read only for a request that its route's guards let in.
    options.admit = [router](http::Request& head, http::Response& res) {
      return router->Admit(head, res);
    };
    options.body_limit_for = [router, standard = options.body_limit](std::string_view method,
                                                                     std::string_view target) {
      return router->BodyLimitFor(method, target).value_or(standard);
    };
    // A body past a route's limit is refused in the route's own error form where it has one.
    options.too_large = [router](std::string_view method, std::string_view target,
                                 http::Response& res) {
      return router->AnswerTooLarge(method, target, res);
    };
    return options;
  }

  std::shared_ptr<http::Server> server_;
  Duration grace_;
};

}  // namespace veyra::boot
