// Tenants in the shared database: listed through their first administrator, created together
// with that administrator, changed, and deleted with everything that belongs to them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/authorization/authorize.h"
#include "common/bus/event_bus.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::tenants::internal {

inline const Error kErrFile = Error::New("the provided logo is not valid");
inline const Error kErrEmail = Error::New("malformed e-mail address");
inline const Error kErrEmailExists = Error::New("e-mail address already exists");
inline const Error kErrPasswordStrength = Error::New("password not strong enough");
inline const Error kErrPasswordDiff = Error::New("password confirmation differs");
inline const Error kErrDatabaseRuntimeError = Error::New("database runtime error");

// The largest logo a tenant may have, in bytes.
inline constexpr size_t kMaxLogo = 250000;

// A failure of a creation's database work: the module's and the thing model's fixed failures
// keep their identity, "record not found" becomes the thing model's "not found", anything else
// "database runtime error".
Error ToModelError(const Error& err);

struct TenantAdmin {
  std::string forename;
  std::string lastname;
  std::string email;
};

struct TenantRest {
  uint64_t id = 0;
  std::string name;
  std::string title;
  std::string description;
  std::string logo;
  bool management = false;
  std::optional<TenantAdmin> administrator;
};

struct TenantRestIn {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string email;
  std::string password;
  std::string confirmation;
  std::optional<std::string> logo;
};

class Repository {
 public:
  // `auth` hashes the first administrators' passwords; `bus` hears of deleted tenants' agents
  // and things.
  Repository(std::shared_ptr<database::Connector> db, authorization::Authorize auth,
             std::shared_ptr<bus::Bus> bus);

  Result<std::vector<TenantRest>> GetTenants(const std::vector<uint64_t>& ids,
                                             bool with_logo) const;
  Result<TenantRest> CreateTenant(const Context& ctx, const TenantRestIn& request) const;
  Result<TenantRest> UpdateTenant(uint64_t id, const TenantRestIn& request) const;
  // Deletes the tenant with everything that belongs to it, then announces its agents as deleted
  // on "agency.Deleted" and its things on "device.event", so that those who keep them in
  // memory drop them. A missing tenant is no failure.
  Status DeleteTenant(uint64_t id) const;

 private:
  std::shared_ptr<database::Connector> db_;
  authorization::Authorize auth_;
  std::shared_ptr<bus::Bus> bus_;
};

}  // namespace veyra::module::tenants::internal
