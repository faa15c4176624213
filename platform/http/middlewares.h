// The middlewares every REST router of the server starts with, and the router that has them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace veyra::http {

// Receives an exception that escaped a handler: the request and the exception's text.
using PanicReport = std::function<void(const Request& req, std::string_view what)>;

// Turns an exception escaping a handler into 500 "Internal Server Error" (plain text; whatever
// the handler wrote is dropped) and hands it to `report` (standard error without one); the
// server goes on.
Middleware Recovery(PanicReport report = {});

// Cross-origin requests from any origin, with the methods HEAD, GET, POST, PUT, PATCH and DELETE
// and whatever headers the client asks for; no credentials, no preflight cache time. Preflight
// requests (OPTIONS with "Access-Control-Request-Method") are answered here, 204, and go no
// further.
Middleware Cors();

// Lets through only requests whose header `name` carries `secret` (compared in constant time);
// the others are answered 401 with an empty body and go no further.
Middleware RequireSecret(std::string name, std::string secret);

// A main-flavour router with recovery (reporting to `report`), slash stripping (routing only) and
// CORS, and no routes.
std::shared_ptr<Router> NewRouter(PanicReport report = {});

}  // namespace veyra::http
