// The middlewares every REST router of the server starts with, and the router that has them.
#pragma once

#include <memory>

#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace veyra::http {

// Turns an exception escaping a handler into 500 "Internal Server Error" (plain text; whatever
// the handler wrote is dropped) and reports it on standard error; the server goes on.
Middleware Recovery();

// Cross-origin requests from any origin, with the methods HEAD, GET, POST, PUT, PATCH and DELETE
// and whatever headers the client asks for; no credentials, no preflight cache time. Preflight
// requests (OPTIONS with "Access-Control-Request-Method") are answered here, 204, and go no
// further.
Middleware Cors();

// A main-flavour router with recovery, slash stripping (routing only) and CORS, and no routes.
std::shared_ptr<Router> NewRouter();

}  // namespace veyra::http
