// The routes below "/api/v4/iam/users": users, their groups and roles, and their app tokens.
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/user/internal/users/repository.h"
#include "platform/http/router.h"

namespace veyra::module::user::users {

// `auth` is bound to the scope USERS.
std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger);

}  // namespace veyra::module::user::users
