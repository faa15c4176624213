/*
 * Passes the granted tenant along inside the request: the middleware stores it under one key
 * before calling the next handler, and GrantedTenant reads it back under that key further down the
 * chain.
 */
#include "module/meta/internal/guard/guard.h"

#include "common/utils/middleware.h"

namespace veyra::module::meta::guard {
namespace {

constexpr const char* kTenantKey = "meta.PlaceholderTenant";

}  // namespace

http::Middleware PlaceholderAuthorization() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      std::string_view token = req.Header("Authorization");
      if (token.empty()) token = req.Header("Sec-WebSocket-Protocol");
      if (token.empty()) {
        utils::Response({"authorization header missing", 401}, res);
        return;
      }
      req.SetValue<uint64_t>(kTenantKey, 0);
      next(req, res);
    };
  };
}

uint64_t GrantedTenant(const http::Request& req) {
  const uint64_t* tenant = req.Value<uint64_t>(kTenantKey);
  // A request without a stored value reads as tenant 0.
  return tenant ? *tenant : 0;
}

}  // namespace veyra::module::meta::guard
