// PLACEHOLDER until the shared authorization middleware exists: the meta module's token check.
//
// A request without a token ("Authorization", else "Sec-WebSocket-Protocol") is refused with
// 401 {"error":"authorization header missing"}, as the real middleware refuses it. Any token is
// accepted and the request is granted for tenant 0. Replace `PlaceholderAuthorization` and
// `GrantedTenant` with the authorization client's middleware and its granted answer once that
// lands; nothing else in the module depends on how the check is made.
#pragma once

#include <cstdint>

#include "platform/http/handler.h"

namespace veyra::module::meta::guard {

http::Middleware PlaceholderAuthorization();

// The tenant the request was granted for.
uint64_t GrantedTenant(const http::Request& req);

}  // namespace veyra::module::meta::guard
