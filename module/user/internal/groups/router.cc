/*
 * Wires the group repository to its HTTP routes: one Routes helper registers the list, the named
 * resource and two membership sets, users and roles.
 */
#include "module/user/internal/groups/router.h"

#include "module/user/internal/util/routes.h"

namespace veyra::module::user::groups {

std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger) {
  auto p = std::make_shared<const util::Presenter>(logger);
  return util::Router([&](http::Router& r) {
    util::Routes<Repository> routes(r, repo, p, auth, "groupname");
    routes.List();
    routes.NamedResource();
    // Add and remove have the same signature, so swapping them would still compile.
    routes.Members("users", &Repository::FindUsers, &Repository::AddUsers,
                   &Repository::RemoveUsers);
    routes.Members("roles", &Repository::FindRoles, &Repository::AddRoles,
                   &Repository::RemoveRoles);
  });
}

}  // namespace veyra::module::user::groups
