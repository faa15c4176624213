// The authority module: signs in users (login, refresh, logout below "/api/v4/auth"), changes
// and resets passwords below the same prefix, and answers every permission question of the other
// modules over the internal gRPC service `authorization.Authority`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/authorization/authorize.h"
#include "common/boot/configuration/config.h"
#include "common/boot/logger/logger.h"
#include "common/mailer/postman.h"
#include "module/module.h"
#include "platform/grpc/server.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::authority {

inline const Error kErrNoTokenSecret = Error::New("no token secret found");

// Where the auth routes are mounted on the external router.
inline constexpr const char* kPrefix = "/api/v4/auth";

namespace internal {
class RefreshTokenCleaner;
}

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<database::Connector> database;
    std::shared_ptr<grpc::GrpcServer> grpc_server;
    std::shared_ptr<http::Router> external;
    // For the password routes' mails; none leaves them without mail.
    std::optional<mailer::Postman> mailer;
    // The shared authorization client; the module binds it to USERS for its guarded routes.
    authorization::Authorize auth;
    // The public address; the reset link redirects to its login page.
    std::string base_url;
    // When logins are refused after failures; zeros: no limit.
    boot::ConfigStruct::ModuleSection::AuthoritySection::LoginSection login;
    // How long a remembered permission answer may be used at most; 0: none is remembered.
    Duration cache_max_age{};
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Loads the token secret from the application row ("no token secret found" when it is empty,
  // the database's failure when the row cannot be read), then mounts the routes, registers the
  // gRPC service and starts the refresh-token cleaner, which ends with `ctx`, and a thread that
  // reads ahead what the first permission questions would wait for. Last, it offers itself to
  // the process's authorization client as the in-process authority.
  Status Start(const Context& ctx) override;
  // Routes and service live as long as the process: the authorization client goes back to the
  // gRPC service, and the cleaner's and the reading thread are joined.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  std::unique_ptr<internal::RefreshTokenCleaner> cleaner_;
  std::thread preparing_;
  // What the module put in the process's in-process authority slot, cleared at the stop.
  std::shared_ptr<authorization::RecoveryClient> in_process_;
};

}  // namespace veyra::module::authority
