/*
 * Wires the agency together and takes it down again. Start builds the caches and the repository,
 * loads the stored agents, and only then registers the control service and mounts the two REST
 * routers, so a failure leaves nothing reachable. Stop works on the repository and server that
 * Start stored; both hold the same mutex.
 */
#include "module/agency/module.h"

#include <utility>

#include "common/rest/middleware.h"
#include "module/agency/internal/agency/repository.h"
#include "module/agency/internal/agent/cache.h"
#include "module/agency/internal/control/server.h"
#include "module/agency/internal/events/publisher.h"
#include "module/agency/internal/persistence/database.h"
#include "module/agency/internal/rest/router.h"
#include "platform/grpc/server.h"

namespace veyra::module::agency {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

// Runs Stop a second time if the owner already called it: repository_ is kept, so the closes below
// are repeated.
Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  auto database = std::make_shared<persistence::Database>(deps_.database);
  auto publisher = std::make_shared<events::BusPublisher>(deps_.logger, deps_.bus);
  auto cache = std::make_shared<agent::AgentCache>(deps_.logger, database, publisher);
  agency::Controllers controllers{
      .cache = std::make_shared<controller::ControllerCache>(),
      .associator = std::make_shared<controller::Associator>(deps_.logger, database),
      .sync = std::make_shared<controller::StateSynchronizer>(deps_.state_timeout)};
  auto repository = agency::Repository::New(
      deps_.logger, deps_.bus, cache,
      [host = deps_.gateway_host, port = deps_.gateway_port] {
        return agency::GatewayAddress(host, port ? port() : 0);
      },
      controllers);
  if (!repository) return Fail(repository.error());
  // The repository exists by now but isn't stored in repository_ yet, so Stop would not close it;
  // it has to be closed here.
  if (auto loaded = cache->Load(); !loaded) {
    (void)(*repository)->Close();  // always succeeds
    return loaded;
  }
  repository_ = std::move(*repository);

  // The answer limit is the send limit plus 10 s: with the default of one minute, 60 s to send and
  // 70 s for the answer.
  controller::Settings settings{.work = deps_.work_timeout,
                                .ack = deps_.work_timeout + std::chrono::seconds(10),
                                .download_host = deps_.download_host,
                                .download_ca = deps_.download_ca,
                                .download_timeout = deps_.download_timeout};
  server_ = std::make_shared<control::Server>(
      control::Server::Deps{.logger = deps_.logger,
                            .repository = repository_,
                            .publisher = publisher,
                            .settings = settings,
                            .metadata = controller::HttpsMetadata(settings),
                            .log_limit = deps_.log_limit});
  // Without a gRPC server the REST APIs still start, but no controller can connect through this
  // module.
  if (deps_.grpc_server) deps_.grpc_server->RegisterService(server_);

  // Agents and controllers are authorized under different scopes, so each router gets its own
  // bound copy.
  auto router = rest::NewAgencyRouter(repository_, deps_.auth.SetScope(::authorization::AGENTS),
                                      deps_.logger);
  router->Use(veyra::rest::Middleware(deps_.logger));
  deps_.router->Mount("/api/v4/agents", router);
  auto controllers_router = rest::NewControllerRouter(
      repository_, deps_.auth.SetScope(::authorization::GENERAL), deps_.logger);
  controllers_router->Use(veyra::rest::Middleware(deps_.logger));
  deps_.router->Mount("/api/v4/controllers", controllers_router);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  // Start never got as far as storing a repository, so there is nothing to close.
  if (!repository_) return;
  (void)repository_->Close();  // always succeeds; ends the waits for states
  // Follows the repository's Close, which has already ended the waits for states; the control
  // server is closed last.
  repository_->ControllerParts().cache->CloseAll();
  if (server_) server_->Close();
}

}  // namespace veyra::module::agency
