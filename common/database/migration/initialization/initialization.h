// The initial data of a fresh database: the signing secret, the tenancy mode, a first tenant and
// a first administrator with one role holding administrative rights.
#pragma once

#include <functional>
#include <string>

#include "common/boot/logger/logger.h"
#include "common/database/migration/migrator.h"
#include "common/database/models/identity.h"

namespace veyra::database::migration::initialization {

inline const Error kErrInvalidUser = Error::New("default username in configuration is invalid");
inline const Error kErrInvalidEmail =
    Error::New("default email address in configuration is invalid");
inline const Error kErrWeakPassword = Error::New("default password in configuration is too weak");

// The password and address of the first administrator when the settings name none. The
// configuration uses the same values as the defaults of Internal.InitialPw and
// Internal.InitialEmail.
inline constexpr const char* kDefaultPassword = "rvxa.pemqol";
inline constexpr const char* kDefaultEmail = "admin@veyra.example.com";

// The settings the initial data reads.
struct Settings {
  bool single_tenancy = false;
  std::string initial_user;
  std::string initial_email;
  std::string initial_pw;
};

// Reads Internal.SingleTenancy, InitialUser, InitialEmail and InitialPw of the configuration.
Settings FromConfig();

// bcrypt with cost 10.
Result<std::string> HashPassword(std::string_view password);

inline const models::Tenant& DefaultTenant() {
  static const models::Tenant t{
      0, "default-tenant", "Default Tenant", "the tenant for the VEYRA", "", false};
  return t;
}
inline const models::Tenant& SuperTenant() {
  static const models::Tenant t{0,   "super-tenant", "Super Tenant", "the one to rule them all", "",
                                true};
  return t;
}

// A new first administrator of a tenant: user "admin", forename "Administrator", last name
// "Corvane", the default address, the initial flag, a bcrypt hash of the default password and
// one role "super-admin" (initial) with room for the scopes of a tenant administrator. The
// caller fills the scopes and sets the tenant.
Result<models::Users> DefaultUser();

// Writes the initial data on the migration transaction.
Status Initialize(sql::Tx& tx, const Settings& settings, const boot::Logger& logger);

// Registers the initial-data rule ("Initialization") with the migrator; `settings` is read when
// the rule runs.
Status Register(const boot::Logger& logger, std::function<Settings()> settings = FromConfig,
                Registry& registry = GlobalRegistry());

}  // namespace veyra::database::migration::initialization
