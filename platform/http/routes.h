// The routes a router serves, as registered: for checks that none of them is forgotten.
#pragma once

#include <string>
#include <vector>

#include "platform/http/router.h"

namespace veyra::http {

// A route: its method (kAnyMethod for any) and its whole pattern from the router it was listed
// from; a mounted handler is listed with kAnyMethod and its prefix followed by "/*".
struct RouteInfo {
  std::string method;
  std::string pattern;
};

// Every route of `router` and of the routers mounted below it, in registration order.
std::vector<RouteInfo> ListRoutes(const Router& router);

}  // namespace veyra::http
