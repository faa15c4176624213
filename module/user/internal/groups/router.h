// The routes below "/api/v4/iam/groups": groups, their members and their roles.
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/user/internal/groups/repository.h"
#include "platform/http/router.h"

namespace veyra::module::user::groups {

// `auth` is bound to the scope GROUPZ.
std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger);

}  // namespace veyra::module::user::groups
