// The tenants routes on the lighter router, below "/api/v4/tenants".
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/tenants/internal/repository.h"
#include "platform/http/router.h"

namespace veyra::module::tenants::internal {

// The body reader refuses a content type it does not read.
inline const Error kErrContentType = Error::New("unsupported content type");

// The JSON form of a tenant (members as listed in TenantRest, `title` and `description` always,
// the others when set).
nlohmann::ordered_json ToJson(const TenantRest& t);
// Reads a body: empty binds as an empty object; a content type other than JSON fails with
// kErrContentType, text that is not a JSON object of the expected kinds with the parser's
// failure.
Result<TenantRestIn> Bind(const http::Request& req);

// The five routes; `auth` is bound to the scope TENANTS.
std::shared_ptr<http::Router> NewRouter(std::shared_ptr<const Repository> repo,
                                        authorization::Authorize auth, boot::Logger logger);

}  // namespace veyra::module::tenants::internal
