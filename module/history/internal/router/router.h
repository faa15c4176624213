// The history route: GET "/api/v4/things/{thing}/properties/{propName}/history".
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/history/internal/repository/history.h"
#include "platform/http/router.h"

namespace veyra::module::history::router {

inline constexpr const char* kPath = "/api/v4/things/{thing}/properties/{propName}/history";

// Answers the route behind the request log and the authority's check that the caller may READ
// the thing; `auth` is bound to the scope THINGS. Every other path below the thing's properties
// stays with the things API.
void Mount(http::Router& router, std::shared_ptr<const repository::History> history,
           const authorization::Authorize& auth, const boot::Logger& logger);

// The handler alone, for a request that passed the check.
http::Handler FindHistory(std::shared_ptr<const repository::History> history, boot::Logger logger);

}  // namespace veyra::module::history::router
