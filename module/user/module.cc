/*
 * Wires the user administration together and hangs it on the external router. Start builds the
 * repositories over one shared database connector, reads the token secret, and mounts a sub-router
 * whose three branches each get their own scope. Only then does it keep the user repository, which
 * Stop needs to wait for outstanding mails. The mutex guards just that pointer.
 */
#include "module/user/module.h"

#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/rest/middleware.h"
#include "module/user/internal/groups/repository.h"
#include "module/user/internal/groups/router.h"
#include "module/user/internal/roles/repository.h"
#include "module/user/internal/roles/router.h"
#include "module/user/internal/users/repository.h"
#include "module/user/internal/users/router.h"
#include "platform/sql/model.h"

namespace veyra::module::user {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

// Every check that can fail comes before the Mount call on the external router, so a failed start
// leaves that router as it was.
Status Module::Start(const Context&) {
  if (!deps_.database) return Fail(sql::kErrNoConnection);
  auto groups = std::make_shared<const groups::Repository>(deps_.database);
  deps_.logger.Debug("Initializing database");
  auto roles = std::make_shared<const roles::Repository>(deps_.database);

  auto app = database::ReadApp(*deps_.database);
  if (!app) return Fail(app.error());
  if (app->Secret.empty()) return Fail(kErrNoTokenSecret);
  auto tokens = std::make_shared<const util::Tokenizer>(std::move(app->Secret));

  users::HashFunc hash = [auth = deps_.auth](const Context& ctx, const std::string& password) {
    authorization::PasswordRequest request;
    request.set_password(password);
    return auth.HashPassword(ctx, request);
  };
  // Stays an empty function without a mailer; otherwise the lambda holds its own copy of the
  // postman.
  users::MailFunc mail;
  if (deps_.mailer) {
    mail = [postman = *deps_.mailer](const std::string& receiver, const std::string& name,
                                     const std::string& password) {
      return postman.SendUserCreated(receiver, name, password);
    };
  }
  auto users = std::make_shared<users::Repository>(deps_.database, tokens, hash, mail);

  deps_.logger.Debug("Mounting routers");
  auto iam = std::make_shared<http::Router>();
  iam->SetStripSlashes(true);
  iam->Use(rest::Middleware(deps_.logger));
  iam->Mount("/groups",
             groups::Router(groups, deps_.auth.SetScope(::authorization::GROUPZ), deps_.logger));
  iam->Mount("/roles",
             roles::Router(roles, deps_.auth.SetScope(::authorization::ROLES), deps_.logger));
  iam->Mount("/users",
             users::Router(users, deps_.auth.SetScope(::authorization::USERS), deps_.logger));
  deps_.router->Mount(kPrefix, iam);

  std::lock_guard lock(mu_);
  users_ = std::move(users);
  return Ok();
}

// Copies the pointer under the lock and waits after releasing it, so mu_ is not held during the
// wait. Without a successful Start the pointer is null and nothing happens. The destructor calls
// this again after an explicit Stop.
void Module::Stop() {
  std::shared_ptr<users::Repository> users;
  {
    std::lock_guard lock(mu_);
    users = users_;
  }
  if (users) users->WaitForMails();
}

}  // namespace veyra::module::user
