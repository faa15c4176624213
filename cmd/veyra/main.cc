// The process entry: builds every shared service once, starts the modules, opens the four
// listeners, registers the internal services and waits in the life cycle until the process ends.
// Every step runs in a fixed order on the main thread and ends the process at the first failure.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/authorization/authorize.h"
#include "common/boot/configuration/config.h"
#include "common/boot/life/life.h"
#include "common/boot/logger/logger.h"
#include "common/boot/registry/registry.h"
#include "common/boot/server/grpc_served.h"
#include "common/boot/server/http_served.h"
#include "common/boot/server/server.h"
#include "common/boot/startup/startup.h"
#include "common/cmdclient/commando.h"
#include "common/database/connector.h"
#include "common/dependencies/technologies/catalogue/catalogue.h"
#include "common/dependencies/technologies/repository.h"
#include "common/mailer/postman.h"
#include "common/utils/middleware.h"
#include "module/authority/module.h"
#include "module/commander/module.h"
#include "module/email/module.h"
#include "module/meta/module.h"
#include "module/module.h"
#include "module/things/module.h"
#include "module/web/module.h"
#include "platform/context/context.h"
#include "platform/grpc/server.h"
#include "platform/http/middlewares.h"

namespace veyra {
namespace {

using boot::F;

// One module in the start-up order: its switch, texts and how it is made.
struct ModuleSlot {
  const char* name;          // its logger's name
  bool disabled;             // its switch is set
  const char* skip_text;     // logged instead of starting it
  const char* reason;        // of a failed start
  const char* started_text;  // logged on its own logger after the start
  bool stop_at_end;          // its Stop is a tear-down
  std::function<std::unique_ptr<module::Module>(const module::Services&, const boot::Logger&)> make;
};

// The public address as text; empty when none is configured.
std::string BaseUrlText(const boot::ConfigStruct& cfg) {
  return cfg.Internal.BaseUrl ? cfg.Internal.BaseUrl->String() : std::string();
}

// The modules in start-up order; each module's issue adds its entry here.
std::vector<ModuleSlot> Modules(const boot::ConfigStruct& cfg) {
  return {
      {"commander", false, "", "starting module commander", "started commander", true,
       [](const module::Services& s, const boot::Logger& logger) {
         return std::make_unique<module::commander::Module>(
             module::commander::Module::Deps{logger, s.bus, s.database, s.internal_grpc, {}});
       }},
      {"things", false, "", "module start", "started things module", true,
       [](const module::Services& s, const boot::Logger& logger) {
         return std::make_unique<module::things::Module>(module::things::Module::Deps{
             logger, s.bus, s.commando, *s.authorize, s.external_router, s.database, {}});
       }},
      {"web", cfg.Module.Web.Disable, "web module disabled, skipping", "module start",
       "started web module", true,
       [&cfg](const module::Services& s, const boot::Logger& logger) {
         return std::make_unique<module::web::Module>(s.external_router, logger,
                                                      cfg.Module.Web.Servlet);
       }},
      {"meta", cfg.Module.Meta.Disable, "meta module disabled, skipping", "module start",
       "started meta module", false,
       [&cfg](const module::Services& s, const boot::Logger& logger) {
         return std::make_unique<module::meta::Module>(
             module::meta::FromConfig(cfg, s.external_router, logger, s.database, *s.authorize));
       }},
      {"authority", false, "", "module start", "started authority module", true,
       [&cfg](const module::Services& s, const boot::Logger& logger) {
         // With the mail module off no mail client: a reset fails at once instead of looking
         // for a mail service that never comes.
         std::optional<mailer::Postman> postman;
         if (!cfg.Module.Email.Disable) postman = mailer::NewMailer();
         return std::make_unique<module::authority::Module>(
             module::authority::Module::Deps{logger, s.database, s.internal_grpc, s.external_router,
                                             std::move(postman), *s.authorize, BaseUrlText(cfg)});
       }},
      {"email.internal", cfg.Module.Email.Disable, "email module disabled, skipping",
       "module start", "started email module", true,
       [&cfg](const module::Services& s, const boot::Logger& logger) {
         return std::make_unique<module::email::Module>(logger, s.internal_router, cfg);
       }},
  };
}

// A child of the root context for a step that takes one; it ends only with the root.
Context Child(const boot::Life& life) { return WithCancel(life.Root()).first; }

// Opens a listener and starts it serving; ends the process when either fails.
std::unique_ptr<boot::Server> OpenListener(boot::Life& life, const boot::Logger& root,
                                           const char* name, boot::Interface where, uint16_t port,
                                           std::shared_ptr<boot::Served> served,
                                           const char* creation_reason) {
  auto server = boot::Server::NewServerOnPort(where, port, root.Named(name));
  if (!server) life.EndIf(std::optional<Error>(server.error()), creation_reason);
  life.EndIf((*server)->SetServed(std::move(served)), creation_reason);
  life.EndIf((*server)->StartUntil(Child(life)), "starting server");
  return std::move(*server);
}

[[noreturn]] void Run() {
  // 1-2: configuration, logger, version, registry; the life cycle.
  boot::Logger root = boot::Initialize();
  static boot::Life life;
  life.Start(root);
  const auto& cfg = boot::Config();

  module::Services services;
  services.root = root;
  // 3-4: the routers and gRPC servers, internal first.
  services.internal_router = http::NewRouter();
  services.external_router = http::NewRouter();
  services.internal_grpc = std::make_shared<grpc::GrpcServer>();
  services.external_grpc = std::make_shared<grpc::GrpcServer>();

  // 5-6: the database connector; start-up waits for the schema migration.
  auto db = database::Initialize(boot::MutableConfig().Database.Sql, cfg.Internal.Debug, root);
  life.EndIf(db ? Status() : Status(Fail(db.error())), "obtaining database connector");
  life.EndIf((*db)->Migrate(life.Root()), "cannot open database connection");
  services.database = *db;

  // 7: the authorization client; it finds the authority on its first question.
  services.authorize = std::make_shared<const authorization::Authorize>(
      authorization::NewAuthorizator(Child(life), root));
  root.Info("basic setup done");

  // 8: the technology catalogue, behind the request log and the authorization check (scope
  // GENERAL, privilege READ, no resources).
  {
    boot::Logger logger = root.Named("technologies");
    auto catalogue = dependencies::technologies::catalogue::New(logger);
    catalogue->Use(utils::Middleware(logger));
    catalogue->Use(services.authorize->SetScope(::authorization::GENERAL)
                       .GivenScope(authorization::Privileged(::authorization::READ)));
    services.external_router->Mount("/api/v4/technologies", catalogue);
  }

  // 9: the bus.
  services.bus = std::make_shared<bus::Bus>();
  root.Named("bus").Info("started Bus");

  // The shared command client; it looks the commander up on its first call, once the listeners
  // are open. Made before the modules that send commands (there is no user or tenants module
  // yet to come before it).
  services.commando = cmdclient::NewCommando(
      boot::ServiceRegistry().FindService("commander.grpc", boot::kStandardInterval), Child(life),
      root);

  // 10: the modules.
  std::vector<std::unique_ptr<module::Module>> started;
  std::vector<boot::TearDown> module_stops;
  for (auto& slot : Modules(cfg)) {
    if (slot.disabled) {
      root.Info(slot.skip_text);
      continue;
    }
    boot::Logger logger = root.Named(slot.name);
    auto mod = slot.make(services, logger);
    life.EndIf(mod->Start(Child(life)), slot.reason);
    logger.Info(slot.started_text);
    if (slot.stop_at_end) module_stops.push_back([m = mod.get()] { m->Stop(); });
    started.push_back(std::move(mod));
  }

  // 11: the listeners.
  auto grace = cfg.Internal.Timeout.GracefulShutdown;
  auto http_external = OpenListener(
      life, root, "http.external", boot::Interface::kAll, cfg.Veyra.Ports.Api,
      std::make_shared<boot::HttpServed>(services.external_router, grace), "creating server");
  auto http_internal = OpenListener(
      life, root, "http.internal", boot::Interface::kLoopback, 0,
      std::make_shared<boot::HttpServed>(services.internal_router, grace), "creating server");
  auto grpc_external =
      OpenListener(life, root, "grpc.external", boot::Interface::kAll, cfg.Veyra.Ports.Grpc,
                   std::make_shared<boot::GrpcServed>(services.external_grpc), "creating server");
  auto grpc_internal = OpenListener(life, root, "grpc.internal", boot::Interface::kLoopback, 0,
                                    std::make_shared<boot::GrpcServed>(services.internal_grpc),
                                    "creating grpc server");

  // 12: the service registrations.
  auto& registry = boot::ServiceRegistry();
  std::vector<boot::Registration> registrations;
  auto add = [&](const char* name, uint16_t port) {
    auto reg = registry.NewRegistration(name);
    reg.SetPort(port);
    life.EndIf(reg.Register(Child(life)), "service registration");
    registrations.push_back(reg);
  };
  add("workflow.grpc", grpc_external->Port());
  add("commander.grpc", grpc_internal->Port());
  add("authority.grpc", grpc_internal->Port());
  // Reaching this line means the mail module, unless switched off, started.
  if (!cfg.Module.Email.Disable) add("email.internal", http_internal->Port());

  // 13: hand the tear-downs over and wait for the end.
  std::vector<boot::TearDown> tear_downs;
  for (auto& reg : registrations) tear_downs.push_back([&reg] { reg.Deregister(); });
  for (auto& stop : module_stops) tear_downs.push_back(stop);
  for (auto* listener :
       {http_internal.get(), grpc_external.get(), http_external.get(), grpc_internal.get()}) {
    tear_downs.push_back([listener] { listener->Shutdown(); });
  }
  life.Block(std::move(tear_downs));
}

}  // namespace
}  // namespace veyra

int main() { veyra::Run(); }
