#include "module/authority/module.h"

#include "common/authorization/credentials/token.h"
#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "common/rest/middleware.h"
#include "module/authority/internal/passwords.h"
#include "module/authority/internal/service.h"
#include "module/authority/internal/sessions.h"
#include "module/authority/internal/verification.h"
#include "platform/sql/model.h"

namespace veyra::module::authority {
namespace {

internal::LoginLimits LoginLimitsOf(
    const boot::ConfigStruct::ModuleSection::AuthoritySection::LoginSection& login) {
  return {.email_failures = login.EmailFailures,
          .client_failures = login.ClientFailures,
          .account_failures = login.AccountFailures,
          .window = login.Window,
          .cooling = login.Cooling};
}

}  // namespace

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

Status Module::Start(const Context& ctx) {
  if (!deps_.database) return Fail(sql::kErrNoConnection);

  // 1. The secret every token is signed with; nothing can be signed or checked without it.
  auto app = database::ReadApp(*deps_.database);
  if (!app) return Fail(app.error());
  if (app->Secret.empty()) return Fail(kErrNoTokenSecret);
  authorization::credentials::SetSecret(app->Secret);

  internal::Store store = internal::Store::Over(deps_.database);

  // 2. The auth routes, with the refresh-token cleaner bound to the module's context.
  auto manager = std::make_shared<const internal::TokenManager>(store);
  auto sessions = std::make_shared<const internal::SessionController>(
      manager, deps_.logger, LoginLimitsOf(deps_.login), deps_.login.TrustedProxies.items);
  auto router = std::make_shared<http::Router>();
  router->Use(rest::Middleware(deps_.logger));
  internal::SessionController::Register(sessions, *router);
  auto passwords = std::make_shared<const internal::PasswordController>(
      std::make_shared<const internal::PasswordManager>(
          store, deps_.mailer ? internal::PostmanMailer(*deps_.mailer) : nullptr),
      deps_.logger, deps_.base_url);
  internal::PasswordController::Register(passwords, deps_.auth.SetScope(::authorization::USERS),
                                         *router);

  // 3. The gRPC service.
  auto authorizer = std::make_shared<const internal::Authorizer>(store, deps_.cache_max_age);
  auto service = std::make_shared<internal::AuthorityService>(
      authorizer, std::make_shared<const internal::AppTokenChecker>(store, deps_.cache_max_age),
      deps_.logger, deps_.grpc_server ? deps_.grpc_server->Secret() : std::string());
  if (deps_.grpc_server) deps_.grpc_server->RegisterService(service);
  if (deps_.external) deps_.external->Mount(kPrefix, router);

  // 4. The same calls for this process's own questions, without the gRPC round trip.
  auto in_process = std::make_shared<internal::InProcessClient>(service->authority());

  std::lock_guard lock(mu_);
  cleaner_ = std::make_unique<internal::RefreshTokenCleaner>(manager, ctx);
  // With many things the first questions would otherwise wait for the index of things together.
  if (preparing_.joinable()) preparing_.join();
  preparing_ = std::thread([authorizer, logger = deps_.logger] {
    if (Status st = authorizer->Prepare(); !st) {
      logger.Debug("permission index not read ahead", {boot::F("error", st.error())});
    }
  });
  in_process_ = in_process;
  authorization::SetInProcessAuthority(std::move(in_process));
  return Ok();
}

void Module::Stop() {
  std::unique_ptr<internal::RefreshTokenCleaner> cleaner;
  std::shared_ptr<authorization::RecoveryClient> in_process;
  std::thread preparing;
  {
    std::lock_guard lock(mu_);
    cleaner = std::move(cleaner_);
    in_process = std::move(in_process_);
    preparing = std::move(preparing_);
  }
  // Its read is bounded by the transaction time limit.
  if (preparing.joinable()) preparing.join();
  // Questions already on it finish on their own reference; new ones go over gRPC.
  if (in_process) authorization::ClearInProcessAuthority(in_process.get());
}

}  // namespace veyra::module::authority
