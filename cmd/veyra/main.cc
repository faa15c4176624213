// The process entry: builds every shared service once, starts the modules, opens the four
// listeners, registers the internal services and waits in the life cycle until the process ends.
// Every step runs in a fixed order on the main thread and ends the process at the first failure.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/authorization/authorize.h"
#include "common/boot/configuration/config.h"
#include "common/boot/configuration/configor.h"
#include "common/boot/life/life.h"
#include "common/boot/logger/logger.h"
#include "common/boot/registry/names.h"
#include "common/boot/registry/registry.h"
#include "common/boot/registry/secret.h"
#include "common/boot/server/grpc_served.h"
#include "common/boot/server/http_served.h"
#include "common/boot/server/server.h"
#include "common/boot/startup/startup.h"
#include "common/cmdclient/commando.h"
#include "common/database/connector.h"
#include "common/dependencies/technologies/catalogue/catalogue.h"
#include "common/dependencies/technologies/repository.h"
#include "common/mailer/postman.h"
#include "common/model/database_data.h"
#include "common/rest/middleware.h"
#include "module/agency/module.h"
#include "module/alarming/module.h"
#include "module/appdesigner/module.h"
#include "module/appservice/module.h"
#include "module/authority/module.h"
#include "module/commander/module.h"
#include "module/email/module.h"
#include "module/gateway/module.h"
#include "module/history/module.h"
#include "module/meta/module.h"
#include "module/module.h"
#include "module/tenants/module.h"
#include "module/things/module.h"
#include "module/user/module.h"
#include "module/web/module.h"
#include "module/workflow/module.h"
#include "platform/context/context.h"
#include "platform/grpc/server.h"
#include "platform/http/middlewares.h"
#include "platform/http/request.h"
#include "platform/http/routes.h"

namespace veyra {
namespace {

using boot::F;

// One module in the start-up order: its switch, texts and how it is made.
struct ModuleSlot {
  const char* name;                     // its logger's name
  bool disabled = false;                // its switch is set
  const char* skip_text = "";           // logged instead of starting it
  const char* reason = "module start";  // of a failed start
  const char* started_text = "";        // logged on its own logger after the start
  std::function<std::unique_ptr<module::Module>(const module::Services&, const boot::Logger&)> make;
};

// The public address as text; empty when none is configured.
std::string BaseUrlText(const boot::ConfigStruct& cfg) {
  return cfg.Internal.BaseUrl ? cfg.Internal.BaseUrl->String() : std::string();
}

// The command time-out that the commander and the modules that wait for it share.
Duration CommandTimeout(const boot::ConfigStruct& cfg) {
  Duration d = cfg.Module.Commander.Timeout.Command;
  return d > Duration::zero() ? d : module::commander::kDefaultCommandTimeout;
}

// The name prefixes of the configuration loader's environment variables, which hold the
// database and mail passwords: the script processes do not get them.
std::vector<std::string> ConfigurationVariables() {
  std::vector<std::string> out{"CONFIGOR_"};
  const std::string prefix = configuration::Configor::New({}).GetPrefix();
  if (prefix != "-") {
    out.push_back(prefix + "_");
  } else {
    for (const char* section : {"Database_", "Module_", "Registry_", "Veyra_", "Internal_"}) {
      out.emplace_back(section);
    }
  }
  return out;
}

// The modules in start-up order; each module's issue adds its entry here. `grpc_port` is the
// external gRPC listener's port once it listens.
std::vector<ModuleSlot> Modules(const boot::ConfigStruct& cfg,
                                const std::atomic<uint16_t>& grpc_port) {
  const Duration command_timeout = CommandTimeout(cfg);
  const int64_t upload_limit = cfg.Module.Things.UploadLimit;
  const Duration handshake_timeout = cfg.Internal.Timeout.Handshake;
  // An open WebSocket's rights are asked again at least this often, never more than once a
  // second for this reason alone.
  const Duration websocket_recheck =
      std::max<Duration>(cfg.Module.Things.Timeout.Authorization, std::chrono::seconds(1));
  return {
      {.name = "commander",
       .reason = "starting module commander",
       .started_text = "started commander",
       .make =
           [=](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::commander::Module>(
                 module::commander::Module::Deps{.logger = logger,
                                                 .bus = s.bus,
                                                 .database = s.database,
                                                 .grpc_server = s.internal_grpc,
                                                 .command_timeout = command_timeout,
                                                 .loaded_things = s.loaded_things});
           }},
      {.name = "user",
       .disabled = cfg.Module.User.Disable,
       .skip_text = "user module disabled, skipping",
       .reason = "starting module user",
       .started_text = "started user module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             // With the mail module off no mail client: a new user's mail is not attempted.
             std::optional<mailer::Postman> postman;
             if (!cfg.Module.Email.Disable) postman = mailer::NewMailer();
             return std::make_unique<module::user::Module>(
                 module::user::Module::Deps{.logger = logger,
                                            .router = s.external_router,
                                            .mailer = std::move(postman),
                                            .database = s.database,
                                            .auth = *s.authorize});
           }},
      {.name = "tenants",
       .disabled = cfg.Module.Tenants.Disable,
       .skip_text = "single-tenancy mode, tenants module disabled, skipping",
       .reason = "starting module tenants",
       .started_text = "started tenants module",
       .make =
           [](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::tenants::Module>(
                 module::tenants::Module::Deps{.logger = logger,
                                               .router = s.external_router,
                                               .database = s.database,
                                               .auth = *s.authorize,
                                               .bus = s.bus});
           }},
      {.name = "things",
       .started_text = "started things module",
       .make =
           [=](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::things::Module>(
                 module::things::Module::Deps{.logger = logger,
                                              .bus = s.bus,
                                              .commando = s.commando,
                                              .auth = *s.authorize,
                                              .router = s.external_router,
                                              .database = s.database,
                                              .command_timeout = command_timeout,
                                              .upload_limit = upload_limit,
                                              .handshake_timeout = handshake_timeout,
                                              .recheck_interval = websocket_recheck,
                                              .loaded_things = s.loaded_things});
           }},
      {.name = "gateway",
       .disabled = cfg.Module.Gateway.Disable,
       .skip_text = "gateway module disabled, skipping",
       .started_text = "started gateway module",
       .make =
           [&cfg, command_timeout](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::gateway::Module>(
                 module::gateway::Module::Deps{.logger = logger,
                                               .bus = s.bus,
                                               .database = s.database,
                                               .grpc_server = s.external_grpc,
                                               .commando = s.commando,
                                               .ack_timeout = cfg.Module.Gateway.Timeout.Ack,
                                               .command_timeout = command_timeout,
                                               .loaded_things = s.loaded_things});
           }},
      {.name = "agency",
       .disabled = cfg.Module.Agency.Disable,
       .skip_text = "agency module disabled, skipping",
       .reason = "starting module agency",
       .started_text = "started agency module",
       .make =
           [&cfg, &grpc_port](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::agency::Module>(module::agency::Module::Deps{
                 .logger = logger,
                 .bus = s.bus,
                 .auth = *s.authorize,
                 .router = s.external_router,
                 .database = s.database,
                 .gateway_host = cfg.Internal.BaseUrl ? cfg.Internal.BaseUrl->Hostname() : "",
                 // Agents connect to the external gRPC listener unless the setting names
                 // another port (a proxy's).
                 .gateway_port =
                     [&cfg, &grpc_port] {
                       return cfg.Module.Gateway.Port != 0 ? cfg.Module.Gateway.Port
                                                           : grpc_port.load();
                     },
                 .grpc_server = s.external_grpc,
                 .work_timeout = cfg.Module.Agency.Timeout.Work,
                 .state_timeout = cfg.Module.Agency.Timeout.State,
                 .download_host = cfg.Module.Agency.Download.Host,
                 .download_ca = cfg.Module.Agency.Download.CAFile,
                 .download_timeout = cfg.Module.Agency.Download.Timeout,
                 .log_limit = cfg.Module.Agency.LogLimit});
           }},
      {.name = "web",
       .disabled = cfg.Module.Web.Disable,
       .skip_text = "web module disabled, skipping",
       .started_text = "started web module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::web::Module>(module::web::Module::Deps{
                 .logger = logger, .router = s.external_router, .servlet = cfg.Module.Web.Servlet});
           }},
      {.name = "meta",
       .disabled = cfg.Module.Meta.Disable,
       .skip_text = "meta module disabled, skipping",
       .started_text = "started meta module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::meta::Module>(
                 module::meta::Module::Deps{.logger = logger,
                                            .router = s.external_router,
                                            .database = s.database,
                                            .auth = *s.authorize,
                                            .servlet = cfg.Module.Meta.Servlet,
                                            .base_url = cfg.Internal.BaseUrl});
           }},
      {.name = "authority",
       .started_text = "started authority module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             // With the mail module off no mail client: a reset fails at once instead of
             // looking for a mail service that never comes.
             std::optional<mailer::Postman> postman;
             if (!cfg.Module.Email.Disable) postman = mailer::NewMailer();
             return std::make_unique<module::authority::Module>(module::authority::Module::Deps{
                 .logger = logger,
                 .database = s.database,
                 .grpc_server = s.internal_grpc,
                 .external = s.external_router,
                 .mailer = std::move(postman),
                 .auth = *s.authorize,
                 .base_url = BaseUrlText(cfg),
                 .login = cfg.Module.Authority.Login,
                 .cache_max_age = cfg.Module.Authority.Cache.MaxAge});
           }},
      {.name = "workflow",
       .disabled = cfg.Module.Workflow.Disable,
       .skip_text = "skipping workflow module",
       .started_text = "started workflow module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::workflow::Module>(module::workflow::Module::Deps{
                 .logger = logger,
                 .root = s.root,
                 .router = s.external_router,
                 .database = s.database,
                 .grpc_server = s.external_grpc,
                 .bus = s.bus,
                 .commando = s.commando,
                 .auth = *s.authorize,
                 .grpc_port = boot::ServiceRegistry().FindService(boot::kWorkflowService,
                                                                  boot::kStandardInterval),
                 .engine = cfg.Module.Workflow.Engine,
                 .data_dir = cfg.Internal.DataDir,
                 .kill_timeout = cfg.Module.Workflow.Timeout.KillProcess,
                 .sandbox = cfg.Module.Workflow.Sandbox,
                 .memory_limit = cfg.Module.Workflow.Limits.Memory,
                 .process_limit = cfg.Module.Workflow.Limits.Processes,
                 .disk_limit = cfg.Module.Workflow.Limits.Disk,
                 .disk_reserve = cfg.Module.Workflow.Limits.DiskReserve,
                 .script_user = cfg.Module.Workflow.User,
                 .hidden_env = ConfigurationVariables(),
                 .loaded_things = s.loaded_things,
                 .stopping = s.stopping});
           }},
      {.name = "history",
       .disabled = cfg.Module.History.Disable,
       .skip_text = "history module disabled, skipping",
       .started_text = "started history module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::history::Module>(module::history::Module::Deps{
                 .logger = logger,
                 .router = s.external_router,
                 .bus = s.bus,
                 .auth = *s.authorize,
                 .database = s.database,
                 .store = cfg.Module.History.Database,
                 .data_dir = cfg.Internal.DataDir,
                 .page_limit =
                     static_cast<size_t>(std::max<int64_t>(cfg.Module.History.PageLimit, 1)),
                 .influx = {.host = cfg.Database.Influx.Host,
                            .user = cfg.Database.Influx.User,
                            .password = cfg.Database.Influx.Password,
                            .timeout = cfg.Database.Influx.Timeout.Connection,
                            .queue_samples = static_cast<size_t>(cfg.Database.Influx.Queue.Samples),
                            .queue_bytes = static_cast<size_t>(cfg.Database.Influx.Queue.Bytes)},
                 .stopping = s.stopping});
           }},
      {.name = "email.internal",
       .disabled = cfg.Module.Email.Disable,
       .skip_text = "email module disabled, skipping",
       .started_text = "started email module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::email::Module>(
                 module::email::Module::Deps{.logger = logger,
                                             .internal = s.internal_router,
                                             .base_url = cfg.Internal.BaseUrl,
                                             .settings = cfg.Module.Email});
           }},
      {.name = "alarming",
       .disabled = cfg.Module.Alarming.Disable,
       .skip_text = "alarming module disabled, skipping",
       .started_text = "started alarming module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             std::optional<mailer::Postman> postman;
             if (!cfg.Module.Email.Disable) postman = mailer::NewMailer();
             std::vector<uint16_t> own_ports;
             for (uint16_t p : {cfg.Veyra.Ports.Api, cfg.Veyra.Ports.Grpc, cfg.Module.Gateway.Port,
                                cfg.Module.Agency.Port, cfg.Module.AppService.Port}) {
               if (p != 0) own_ports.push_back(p);
             }
             return std::make_unique<module::alarming::Module>(
                 module::alarming::Module::Deps{.logger = logger,
                                                .router = s.external_router,
                                                .database = s.database,
                                                .auth = *s.authorize,
                                                .bus = s.bus,
                                                .mailer = std::move(postman),
                                                .hook_allow = cfg.Module.Alarming.HookAllow.ranges,
                                                .own_ports = std::move(own_ports),
                                                .listening_ports = boot::ListeningPorts,
                                                .min_repeat = cfg.Module.Alarming.MinRepeat});
           }},
      {.name = "appdesigner",
       .disabled = cfg.Module.AppDesigner.Disable,
       .skip_text = "appDesigner module disabled, skipping",
       .started_text = "started appDesigner module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::appdesigner::Module>(module::appdesigner::Module::Deps{
                 .logger = logger,
                 .router = s.external_router,
                 .database = s.database,
                 .auth = *s.authorize,
                 .protocol = boot::ServiceRegistry().FindService(boot::kAppServiceService),
                 .servlet = cfg.Module.AppDesigner.Servlet,
                 .data_dir = cfg.Internal.DataDir,
                 .base_url = cfg.Internal.BaseUrl,
                 .bus = s.bus});
           }},
      // Starts right after the app designer and only with it.
      {.name = "appservice",
       .disabled = cfg.Module.AppDesigner.Disable,
       .reason = "app service start",
       .started_text = "started app service module",
       .make =
           [&cfg](const module::Services& s, const boot::Logger& logger) {
             return std::make_unique<module::appservice::Module>(module::appservice::Module::Deps{
                 .logger = logger,
                 .grpc_server = s.external_grpc,
                 .database = s.database,
                 .bus = s.bus,
                 .auth = *s.authorize,
                 .commando = s.commando,
                 .auth_interval = cfg.Module.AppService.Timeout.Authorization,
                 .loaded_things = s.loaded_things});
           }},
  };
}

// True for what is answered from the program alone: the information endpoint "/api" and every
// path outside "/api/" (the files of the front ends and the documentation, the mail service).
bool NeedsNoDatabase(const http::Request& req) {
  std::string_view path = req.RoutingPath();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const size_t slash = path.find('/');
  const std::string_view first = path.substr(0, slash);
  // Decoded, as the router matches it: "/%61pi/v4/things" reaches the things.
  if (http::Unescape(first, false).value_or(std::string(first)) != "api") return true;
  return slash == std::string_view::npos;
}

// Answers 503 while the claim on the database is lost (the database cannot be reached or does
// not answer, another process may hold it, or it lost its tables) to every request but those
// that need no database. A request that failed because the claim was lost while it ran (its
// statements are ended then) answers the same.
http::Middleware ClaimGate(std::shared_ptr<database::Connector> db) {
  return [db = std::move(db)](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::Request& req, http::Response& res) {
      if (NeedsNoDatabase(req)) return next(req, res);
      if (!db->Claimed()) {
        res.WriteHeader(503);
        return;
      }
      next(req, res);
      if (res.Status() == 500 && !res.Streaming() && !res.GetUpgrade() && !db->Claimed()) {
        res.Reset();
        res.WriteHeader(503);
      }
    };
  };
}

// Opens a listener into `slot` and starts it serving until `ctx` ends; ends the process when
// either fails.
void OpenListener(boot::Life& life, const boot::Logger& root, const char* name,
                  boot::Interface where, uint16_t port, std::shared_ptr<boot::Served> served,
                  const char* creation_reason, const Context& ctx,
                  std::unique_ptr<boot::Server>& slot) {
  auto server = boot::Server::NewServerOnPort(where, port, root.Named(name));
  if (!server) life.EndIf(std::optional<Error>(server.error()), creation_reason);
  slot = std::move(*server);
  life.EndIf(slot->SetServed(std::move(served)), creation_reason);
  life.EndIf(slot->StartUntil(ctx), "starting server");
}

[[noreturn]] void Run() {
  // 1-2: configuration, logger, version, registry; the life cycle.
  boot::Logger root = boot::Initialize();
  static boot::Life life;
  life.Start(root);
  const auto& cfg = boot::Config();
  // The external gRPC listener's port: the setting until the listener runs, then its own (the
  // system's choice for 0).
  static std::atomic<uint16_t> grpc_port{cfg.Veyra.Ports.Grpc};
  // What serves the requests of the HTTP listeners: the modules, the command and authorization
  // clients and the gRPC listeners. It ends at the stop once the HTTP listeners have drained,
  // so that requests in progress at a signal are finished.
  auto [serving, end_serving] = WithCancel(Context::Background());
  // The contexts handed to the steps, kept for the process's life: a context's end reaches the
  // contexts made from it only while it lives, and a step may keep only those.
  std::deque<Context> handed_out;
  auto child_of = [&handed_out](const Context& parent) -> const Context& {
    return handed_out.emplace_back(WithCancel(parent).first);
  };
  auto serving_child = [&child_of, serving = serving] { return child_of(serving); };
  // A child of the root context for a step that takes one; it ends only with the root.
  auto root_child = [&child_of] { return child_of(life.Root()); };
  // What the database's transactions are bound to: it ends at the stop only once the modules
  // have stopped, so that the work they finish while stopping is stored.
  auto [storing, end_storing] = WithCancel(Context::Background());

  // What start-up has made so far, and its stop: the same ordered stop whether the signal comes
  // during start-up or after it. The HTTP listeners drain first (requests in progress finish,
  // with everything that serves them still running), then the registrations go, what served
  // the requests ends, the modules stop, the last started first, and the database's
  // transactions end.
  std::unique_ptr<boot::Server> http_external, http_internal, grpc_external, grpc_internal;
  std::vector<boot::Registration> registrations;
  std::vector<std::unique_ptr<module::Module>> started;
  const boot::TearDown ordered_stop = [&, end_serving = end_serving, end_storing = end_storing] {
    for (auto* listener : {&http_external, &http_internal}) {
      if (*listener) (*listener)->Shutdown();
    }
    for (auto& reg : registrations) reg.Deregister();
    end_serving();
    for (auto* listener : {&grpc_external, &grpc_internal}) {
      if (*listener) (*listener)->Shutdown();
    }
    for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->Stop();
    end_storing();
  };
  life.SetStartupStop(ordered_stop);

  module::Services services;
  services.root = root;
  services.stopping = life.Root();
  // 3-4: the routers and gRPC servers, internal first.
  services.internal_router = http::NewRouter(rest::LogPanics(root.Named("http.internal")));
  services.external_router = http::NewRouter(rest::LogPanics(root.Named("http.external")));
  services.internal_grpc = std::make_shared<grpc::GrpcServer>();
  // The internal listeners take only the server's own calls, which carry the secret of this run.
  services.internal_router->Use(
      http::RequireSecret(boot::kInternalSecretHeader, boot::InternalSecret()));
  services.internal_grpc->RequireSecret(boot::InternalSecret());
  boot::HandOverInternalSecret();
  services.external_grpc = std::make_shared<grpc::GrpcServer>();

  // The data directory, before anything is written into it.
  life.EndIf(boot::PrepareDataDirectory(cfg.Internal.DataDir, root), "preparing data directory");

  // 5-6: the database connector; start-up waits for the schema migration.
  auto db = database::Initialize(boot::MutableConfig().Database.Sql, cfg.Internal.Debug, root);
  life.EndIf(db ? Status() : Status(Fail(db.error())), "obtaining database connector");
  (*db)->OnClaimLost([](const Error& err) { life.Abort(err, "database claim"); });
  life.EndIf((*db)->Migrate(storing, life.Root()), "cannot open database connection");
  // While the claim on the database is lost nothing that needs the database is answered.
  for (const auto& router : {services.internal_router, services.external_router}) {
    router->Use(ClaimGate(*db));
  }
  services.database = *db;
  services.loaded_things = std::make_shared<model::LoadedThings>();

  // 7: the authorization client; it finds the authority on its first question.
  services.authorize = std::make_shared<const authorization::Authorize>(
      authorization::NewAuthorizator(serving_child(), root));
  root.Info("basic setup done");

  // 8: the technology catalogue, behind the request log and the authorization check (scope
  // GENERAL, privilege READ, no resources).
  {
    boot::Logger logger = root.Named("technologies");
    auto catalogue = dependencies::technologies::catalogue::New(logger);
    catalogue->Use(rest::Middleware(logger));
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
      boot::ServiceRegistry().FindService(boot::kCommanderService, boot::kStandardInterval),
      serving_child(), root);

  // 10: the modules. A module that started is stopped by a stop that comes right after.
  for (auto& slot : Modules(cfg, grpc_port)) {
    if (slot.disabled) {
      if (*slot.skip_text != '\0') root.Info(slot.skip_text);
      continue;
    }
    boot::Logger logger = root.Named(slot.name);
    auto mod = slot.make(services, logger);
    Status status = mod->Start(serving_child());
    if (status) started.push_back(std::move(mod));
    life.EndIf(status, slot.reason);
    logger.Info(slot.started_text);
  }
  // The repositories hold the loaded things now; each copies a thing once it changes.
  services.loaded_things->Release();

  // Every route of the external router, for whoever checks that none is forgotten.
  if (cfg.Internal.Debug) {
    boot::Logger routes = root.Named("router");
    for (const auto& r : http::ListRoutes(*services.external_router)) {
      routes.Debug("route", {F("method", r.method), F("path", r.pattern)});
    }
  }

  // 11: the listeners.
  auto grace = cfg.Internal.Timeout.GracefulShutdown;
  auto rest_served = std::make_shared<boot::HttpServed>(services.external_router, grace);
  OpenListener(life, root, "http.external", boot::Interface::kAll, cfg.Veyra.Ports.Api, rest_served,
               "creating server", root_child(), http_external);
  OpenListener(life, root, "http.internal", boot::Interface::kLoopback, 0,
               std::make_shared<boot::HttpServed>(services.internal_router, grace),
               "creating server", root_child(), http_internal);
  // The external ports share one connection cap: the REST server accepts the gRPC connections.
  OpenListener(
      life, root, "grpc.external", boot::Interface::kAll, cfg.Veyra.Ports.Grpc,
      std::make_shared<boot::GrpcServed>(services.external_grpc, rest_served->HttpServer(),
                                         cfg.Internal.Timeout.Handshake, cfg.Internal.Timeout.Idle),
      "creating server", serving_child(), grpc_external);
  grpc_port = grpc_external->Port();
  OpenListener(life, root, "grpc.internal", boot::Interface::kLoopback, 0,
               std::make_shared<boot::GrpcServed>(services.internal_grpc), "creating grpc server",
               serving_child(), grpc_internal);
  {
    // Where a person points a client or a browser.
    const std::string local = "http://localhost:" + std::to_string(http_external->Port());
    root.Info("REST API listening",
              {F("port", static_cast<unsigned>(http_external->Port())), F("url", local + "/api")});
    if (!cfg.Module.Web.Disable && cfg.Module.Web.Servlet.Serving != "none") {
      root.Info("front end listening",
                {F("port", static_cast<unsigned>(http_external->Port())), F("url", local + "/")});
    }
  }

  // 12: the service registrations.
  auto& registry = boot::ServiceRegistry();
  auto add = [&](const char* name, uint16_t port) {
    auto reg = registry.NewRegistration(name);
    reg.SetPort(port);
    life.EndIf(reg.Register(root_child()), "service registration");
    registrations.push_back(reg);
  };
  add(boot::kWorkflowService, grpc_external->Port());
  add(boot::kCommanderService, grpc_internal->Port());
  add(boot::kAuthorityService, grpc_internal->Port());
  // Reaching this line means the mail module, unless switched off, started.
  if (!cfg.Module.Email.Disable) add(boot::kEmailService, http_internal->Port());
  // The app service answers on the external gRPC port; the designer's version record announces
  // it.
  if (!cfg.Module.AppDesigner.Disable) add(boot::kAppServiceService, grpc_external->Port());

  // 13: hand the stop over and wait for the end.
  life.Block({ordered_stop});
}

// Runs before every initializer of the process and its libraries: from here on a termination
// signal waits for the life cycle, which stops in order whenever it comes.
void BlockSignalsFirst(int, char**, char**) { boot::BlockTerminationSignals(); }
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const block_signals_first)(int, char**, char**) = &BlockSignalsFirst;

}  // namespace
}  // namespace veyra

int main() { veyra::Run(); }
