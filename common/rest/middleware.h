// The request middlewares the modules put on their routers.
#pragma once

#include "common/boot/logger/logger.h"
#include "platform/http/handler.h"
#include "platform/http/middlewares.h"

namespace veyra::rest {

// The request context key under which `ItemsMiddleware` leaves the item list
// (std::vector<std::string>).
inline constexpr const char* kIdsKey = "ids";

// Logs every request once its handler is done: debug "REST request" with "method", "uri" (the
// target as sent, with the token of a password reset link and the values of the query parameters
// "access_token", "token" and "refresh_token" masked), "status" (200 for a body
// written without a status, 0 when nothing was written), "remote" and "latency".
http::Middleware Middleware(const boot::Logger& logger);

// The root routers' report of an exception that escaped a handler: error "internal error raised
// in router" with "method", "uri" (masked as in the request log) and "error".
http::PanicReport LogPanics(const boot::Logger& logger);

// Puts every "id" value of the query, then every "name" value, in their query order and
// unsplit, under "ids" in the request context.
http::Handler ItemsMiddleware(http::Handler next);

}  // namespace veyra::rest
