// The user module: the administration of users (with their app tokens), groups and roles (with
// their scopes and scope entries) below "/api/v4/iam" on the external router.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/mailer/postman.h"
#include "module/module.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::user {

inline const Error kErrNoTokenSecret = Error::New("no token secret found");

// Where the routes are mounted on the external router.
inline constexpr const char* kPrefix = "/api/v4/iam";

namespace users {
class Repository;
}

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    // For the mail to every new user; none sends no mail.
    std::optional<mailer::Postman> mailer;
    std::shared_ptr<database::Connector> database;
    // Unbound; each administration binds its copy (USERS, GROUPZ, ROLES).
    authorization::Authorize auth;
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Reads the token secret from the application row ("no token secret found" when it is empty,
  // the database's failure when the row cannot be read), then mounts "/groups", "/roles" and
  // "/users" below "/api/v4/iam" behind the request log.
  Status Start(const Context& ctx) override;
  // Waits for the mails to new users that are still being handed over.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<users::Repository> users_;
};

}  // namespace veyra::module::user
