// The request middlewares the modules put on their routers.
#pragma once

#include "common/boot/logger/logger.h"
#include "platform/http/handler.h"

namespace veyra::rest {

// The request context key under which `ItemsMiddleware` leaves the item list
// (std::vector<std::string>).
inline constexpr const char* kIdsKey = "ids";

// Logs every request once its handler is done: debug "REST request" with "method", "uri" (the
// target as sent; the token of a password reset link is masked), "status" (200 for a body
// written without a status, 0 when nothing was written), "remote" and "latency".
http::Middleware Middleware(const boot::Logger& logger);

// Puts every "id" value of the query, then every "name" value, in their query order and
// unsplit, under "ids" in the request context.
http::Handler ItemsMiddleware(http::Handler next);

}  // namespace veyra::rest
