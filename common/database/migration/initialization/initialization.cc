/*
 * Fills a fresh database with the first rows it needs: a tenant, an administrator with a password
 * and one role, and the application's secret. Register ties Initialize to the migrator as a rule,
 * and the settings are fetched only when that rule runs. Initialize stores the tenant, completes
 * the user in memory with the configured overrides, and then writes the secret and the user with
 * its dependent rows. All of it goes through the one transaction passed in, and a failure is
 * returned at once, which leaves the rollback to the caller.
 */
#include "common/database/migration/initialization/initialization.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>

#include "authorization/authorization.pb.h"
#include "common/authorization/scopes.h"
#include "common/boot/configuration/config.h"
#include "common/utils/patterns.h"
#include "common/utils/random.h"

namespace veyra::database::migration::initialization {
namespace {

using boot::F;

std::string LowerScope(::authorization::Scope scope) {
  std::string name = ::authorization::Scope_Name(scope);
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

using veyra::authorization::InitialRoleScopes;
using veyra::authorization::TenantRoleScopes;

// Replaces the role's list, including the blank entries that DefaultUser puts there. RoleID stays
// unset here, as CreateUser fills it in once the role has its id.
void FillScopes(models::Roles& role, const std::vector<::authorization::Scope>& scopes) {
  role.RoleScopeList.clear();
  for (auto s : scopes) {
    models::RoleScopes rs;
    rs.Scope = LowerScope(s);
    rs.EnableCreation = true;
    rs.EnableDeletion = true;
    rs.IsAdmin = true;
    role.RoleScopeList.push_back(rs);
  }
}

// The tenant is taken by value because Create works on the object, while the callers pass shared
// constants with id 0. Reading the row back by id returns what the database really holds.
Result<models::Tenant> CreateTenant(sql::Tx& tx, models::Tenant tenant) {
  if (auto s = sql::Create(tx, tenant); !s) return Fail(s.error());
  return sql::First<models::Tenant>(tx, "id = ?", {tenant.ID});
}

// Reads the application row (creating it when the table holds none) and gives it a new secret
// unless it already has one of 32 bytes or more.
Status InitialSecret(sql::Tx& tx, bool single_tenancy) {
  auto app = sql::First<models::App>(tx);
  if (!app) {
    // Only an empty table leads to a new row; any other read error ends the initialization.
    if (!app.error().Is(sql::kErrNotFound)) return Fail(app.error());
    models::App fresh;
    VEYRA_TRY(sql::Create(tx, fresh));
    app = fresh;
  }
  // Leaving here also skips single_tenancy, so an application that already has its secret keeps
  // its stored tenancy mode, whatever the settings say.
  if (app->Secret.size() >= 32) return Ok();
  std::string secret(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), 32) != 1) {
    return Fail(utils::kErrRandom);
  }
  app->Secret = std::move(secret);
  app->SingleTenancy = single_tenancy;
  auto r = sql::Update(tx, *app, {"secret", "single_tenancy"});
  if (!r) return Fail(r.error());
  return Ok();
}

// Parents go in before children, because a child needs an id known only after its parent's insert:
// the user's id goes into the password, the role's id into its scopes, and both into
// user_has_roles.
Status CreateUser(sql::Tx& tx, models::Users& user) {
  VEYRA_TRY(sql::Create(tx, user));
  if (user.Password) {
    user.Password->UserID = user.ID;
    VEYRA_TRY(sql::Create(tx, *user.Password));
  }
  for (auto& role : user.RoleList) {
    role.TenantID = user.TenantID;
    VEYRA_TRY(sql::Create(tx, role));
    for (auto& scope : role.RoleScopeList) {
      scope.RoleID = role.ID;
      VEYRA_TRY(sql::Create(tx, scope));
    }
    if (auto r = tx.Exec("INSERT INTO user_has_roles (users_id, roles_id) VALUES (?, ?)",
                         {user.ID, role.ID});
        !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace

Settings FromConfig() {
  const auto& in = boot::Config().Internal;
  return Settings{in.SingleTenancy, in.InitialUser, in.InitialEmail, in.InitialPw};
}

Result<std::string> HashPassword(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Without random bytes from the caller, libxcrypt draws the salt from the operating system, so
  // equal passwords get different hashes. Cost 10 means 2^10 = 1024 rounds and a result that
  // starts with "$2a$10$".
  if (!crypt_gensalt_rn("$2a$", 10, nullptr, 0, salt, sizeof salt)) {
    return Fail(std::string("encryption of password failed: ") + std::strerror(errno));
  }
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  // libxcrypt can report failure by a null pointer or by a string starting with '*'; neither may
  // be stored as a hash.
  if (!hash || hash[0] == '*') {
    return Fail(std::string("encryption of password failed: ") + std::strerror(errno));
  }
  return std::string(hash);
}

Result<models::Users> DefaultUser() {
  models::Users user;
  user.Name = "admin";
  user.Info.Forename = "Administrator";
  user.Info.Lastname = "Corvane";
  user.Info.Email = kDefaultEmail;
  user.Initial = true;
  auto hash = HashPassword(kDefaultPassword);
  if (!hash) return Fail(hash.error());
  models::Passwords pw;
  pw.PasswordHash = std::move(*hash);
  user.Password = pw;
  models::Roles role;
  role.Name = "super-admin";
  role.Description = "All rights granted for administration of a tenant";
  role.Initial = true;
  role.RoleScopeList.resize(InitialRoleScopes().size());
  user.RoleList = {role};
  return user;
}

Status Initialize(sql::Tx& tx, const Settings& settings, const boot::Logger& logger) {
  models::Users user;
  if (settings.single_tenancy) {
    auto u = DefaultUser();
    if (!u) return Fail(u.error());
    user = std::move(*u);
    auto tenant = CreateTenant(tx, DefaultTenant());
    if (!tenant) return Fail(tenant.error());
    user.TenantID = tenant->ID;
    FillScopes(user.RoleList[0], InitialRoleScopes());
  } else {
    user.Name = "admin";
    user.Info.Forename = "Tenant Administrator";
    user.Info.Lastname = "Corvane";
    user.Info.Email = kDefaultEmail;
    user.Initial = true;
    models::Roles role;
    role.Name = "tenant-admin";
    role.Description = "All rights granted for tenant management";
    role.Initial = true;
    FillScopes(role, TenantRoleScopes());
    user.RoleList = {role};
    auto tenant = CreateTenant(tx, SuperTenant());
    if (!tenant) return Fail(tenant.error());
    user.TenantID = tenant->ID;
  }
  // An empty setting keeps the default chosen above. The tenant is already written at this point,
  // so a rejected name such as "1x" relies on the caller's transaction to take it back.
  if (!settings.initial_user.empty()) {
    if (!utils::MatchString(utils::RExpName(), settings.initial_user)) {
      return Fail(kErrInvalidUser);
    }
    user.Name = settings.initial_user;
  }
  if (!settings.initial_email.empty()) {
    if (!utils::MatchString(utils::RExpMail(), settings.initial_email)) {
      return Fail(kErrInvalidEmail);
    }
    user.Info.Email = settings.initial_email;
  }
  std::string password = kDefaultPassword;
  if (!settings.initial_pw.empty()) {
    if (!utils::MatchString(utils::RExpPass(), settings.initial_pw)) {
      return Fail(Error::WithText(kErrCritical, kErrCritical.Text() + kErrWeakPassword.Text()));
    }
    password = settings.initial_pw;
  }
  // The value is compared, not its source, so a configuration that spells out the default password
  // is warned about too.
  if (password == kDefaultPassword) {
    logger.Warn(
        "the first administrator has the default password; change it right after the first "
        "login",
        {F("user", user.Name)});
  }
  // This hash replaces the one DefaultUser made, so both tenancy modes store the password settled
  // above.
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  models::Passwords pw;
  pw.PasswordHash = std::move(*hash);
  user.Password = pw;
  for (auto& role : user.RoleList) role.TenantID = user.TenantID;

  VEYRA_TRY(InitialSecret(tx, settings.single_tenancy));
  return CreateUser(tx, user);
}

Status Register(const boot::Logger& logger, std::function<Settings()> settings,
                Registry& registry) {
  // The lambda keeps its own copies of the logger and the settings function because it runs later,
  // when the rule is applied. An empty function gives default Settings, which means tenant
  // management with the default user data.
  return BuildRule("Initialization", Initialization{}, registry)
      .WithTransaction([logger, settings](sql::Tx& tx) {
        return Initialize(tx, settings ? settings() : Settings{}, logger);
      });
}

}  // namespace veyra::database::migration::initialization
