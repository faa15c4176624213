// Handlers and middlewares.
//
// A handler serves one request by filling the response. A middleware wraps a handler in another
// one; chains apply their middlewares outside in, the first one seeing the request first.
#pragma once

#include <functional>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::http {

using Handler = std::function<void(Request& req, Response& res)>;
using Middleware = std::function<Handler(Handler next)>;

// `middlewares[0](middlewares[1](...(handler)))`.
inline Handler Chain(const std::vector<Middleware>& middlewares, Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

}  // namespace veyra::http
