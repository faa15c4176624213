// The scopes of the first administrators' roles, for the authority's clients and the database's
// initial data alike.
#pragma once

#include <vector>

#include "authorization/authorization.pb.h"

namespace veyra::authorization {

// The scopes of the role of a tenant's first administrator, in this order.
inline const std::vector<::authorization::Scope>& InitialRoleScopes() {
  static const std::vector<::authorization::Scope> scopes = {
      ::authorization::AGENTS, ::authorization::THINGS, ::authorization::USERS,
      ::authorization::WORKFLOWS, ::authorization::WEB_APPS};
  return scopes;
}

// The scopes of the first administrator's role in the managing tenant, in this order.
inline const std::vector<::authorization::Scope>& TenantRoleScopes() {
  static const std::vector<::authorization::Scope> scopes = {::authorization::TENANTS,
                                                             ::authorization::USERS};
  return scopes;
}

}  // namespace veyra::authorization
