// The routes below "/api/v4/iam/roles": roles, their scopes, members and scope entries.
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/user/internal/roles/repository.h"
#include "platform/http/router.h"

namespace veyra::module::user::roles {

// `auth` is bound to the scope ROLES.
std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger);

}  // namespace veyra::module::user::roles
