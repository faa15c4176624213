// PLACEHOLDER until the authorization client and its middleware exist (they will live in this
// directory): stands in for the middleware on routes that the process entry guards itself.
//
// A request without a token ("Authorization", else "Sec-WebSocket-Protocol") is refused as the
// real middleware refuses it, 401 {"error":"authorization header missing"}; any token passes,
// whatever scope and privilege the route asks for, and nothing is put into the request context.
// Replace every use with the real middleware once it lands.
#pragma once

#include <string_view>
#include <utility>

#include "common/utils/middleware.h"
#include "platform/http/handler.h"

namespace veyra::authorization {

inline http::Middleware PlaceholderAuthorization() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      std::string_view token = req.Header("Authorization");
      if (token.empty()) token = req.Header("Sec-WebSocket-Protocol");
      if (token.empty()) {
        utils::Response({"authorization header missing", 401}, res);
        return;
      }
      next(req, res);
    };
  };
}

}  // namespace veyra::authorization
