/*
 * Wires the gateway together and takes it down again. Start builds the thing repository, loads the
 * stored agents into the registry, registers the gRPC service and only then subscribes to the bus,
 * so that events meet a loaded registry. Thing events go from the bus through the list applier to
 * the repository, whose post-execute hook hands them to the registry; agency events go to the
 * registry directly. Closures capture shared pointers and copies, not the module itself.
 */
#include "module/gateway/module.h"

#include <utility>

#include "common/database/connector.h"
#include "common/event/topics.h"
#include "common/model/database_data.h"
#include "common/model/repository.h"
#include "module/gateway/internal/agent.h"
#include "module/gateway/internal/pipeline.h"
#include "module/gateway/internal/service.h"
#include "module/gateway/internal/store.h"
#include "platform/base/worker_pool.h"
#include "platform/grpc/server.h"

namespace veyra::module::gateway {

using internal::Registry;

namespace {

// Connection events and thing states waiting to be published.
constexpr size_t kMaxPublications = 100000;
// Command requests waiting for the commander side by side, and queued behind them.
constexpr size_t kMaxRequestThreads = 32;
constexpr size_t kMaxRequests = 1000;

}  // namespace

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

Status Module::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto publisher = std::make_shared<internal::BusPublisher>(deps_.bus, deps_.logger);
  auto host = std::make_shared<internal::Host>();
  auto registry = std::make_shared<Registry>(host);
  boot::Logger logger = deps_.logger;
  auto interceptor = std::make_shared<internal::Interceptor>();
  auto repository = model::NewRepository(
      {model::WithDatabaseData(*deps_.database, deps_.loaded_things),
       model::WithPostExecute(
           [registry, interceptor, logger](const event::Event& e, const model::wot::Thing& t) {
             internal::HandleThingEvent(*registry, *interceptor, logger, e, t);
           })});
  if (!repository) return Fail(repository.error());
  std::shared_ptr<model::Repository> things = std::move(*repository);
  // The repository's hook holds the registry, which is built on this host, so a strong pointer
  // here could keep all three alive for good. Once the repository is gone, a lookup fails instead.
  host->get_thing = [weak = std::weak_ptr(things)](uint64_t id) -> Result<model::wot::Thing> {
    auto repo = weak.lock();
    if (!repo) return Fail("thing repository closed");
    return repo->Get(id);
  };
  // One thread only: with a second, a later state could be published before an earlier one.
  auto publications = std::make_shared<WorkerPool>(
      WorkerPoolOptions{.min_threads = 1, .max_threads = 1, .max_queue = kMaxPublications});
  auto requests = std::make_shared<WorkerPool>(WorkerPoolOptions{
      .min_threads = 1, .max_threads = kMaxRequestThreads, .max_queue = kMaxRequests});
  // The registry was given this host before its fields were set; they have to be filled before
  // agents are loaded and the service is registered.
  host->publisher = publisher;
  host->defer = [publications](std::function<void()> task) {
    return publications->Submit(std::move(task));
  };
  host->logger = deps_.logger;
  host->ack_timeout = deps_.ack_timeout;

  auto store = std::make_shared<internal::Store>(deps_.database);
  auto agents = store->Load();
  // Returning here, before RegisterService, leaves the gRPC server without the service when the
  // load fails.
  if (!agents) return Fail(agents.error());
  VEYRA_TRY(registry->Load(*agents));

  auto commando = deps_.commando;
  // Also sets the service's sync limit, which is twice this: 60 s with the default of 30 s.
  Duration timeout = deps_.command_timeout;
  auto service = std::make_shared<internal::GrpcServer>(internal::GrpcServer::Deps{
      .logger = deps_.logger,
      .registry = registry,
      .publisher = publisher,
      .database = store,
      .command = [commando, timeout, ctx,
                  logger](const ::cmd::Command& command) -> Result<api::Ack> {
        auto [call, cancel] = WithTimeout(ctx, timeout);
        auto answer = commando->SendCommand(call, command);
        // Called before the answer is checked, so the failing path ends the call's context too.
        cancel();
        if (!answer) {
          logger.Error("error sending command",
                       {boot::F("error", answer.error()),
                        boot::F("command-type", ::cmd::CommandType_Name(command.type())),
                        boot::F("command thing", command.id().thingid())});
          return Fail(answer.error());
        }
        api::Ack ack;
        // A refusal by the commander is still an answer: the agent gets a FAILURE ack with its
        // message. Only a call without an answer returns an error.
        if (answer->status() == ::google::rpc::OK) {
          ack.set_status(api::SUCCESS);
        } else {
          ack.set_status(api::FAILURE);
          ack.set_msg(answer->msg());
        }
        return ack;
      },
      .interceptor = interceptor,
      .sync_limit = 2 * deps_.command_timeout,
      .worker = requests});
  deps_.grpc_server->RegisterService(service);

  // The next list is taken while the repository applies this one.
  auto applier =
      std::make_shared<model::ListApplier>(*things, [logger](std::vector<Status> statuses) {
        for (const auto& st : statuses) {
          if (!st) logger.Error("Error applying event", {boot::F("error", st.error())});
        }
      });
  // The applier was given the repository by reference, so the handler holds `things` as well to
  // keep it alive.
  auto things_sub =
      deps_.bus->SubscribeEventBatch([things, applier](const auto& events) { (*applier)(events); });
  if (!things_sub) return Fail(things_sub.error());
  auto agency_sub = deps_.bus->SubscribeToTopic(
      event::kAgencyTopicsPattern, [registry, logger](const auto& core) {
        if (auto st = internal::HandleAgencyEvent(*registry, *core); !st) {
          logger.Error(
              "error handling agent event",
              {boot::F("type", event::EventTypeName(core->type())), boot::F("error", st.error())});
        }
      });
  // The first subscription is not in things_ yet, where Stop would find it, so it is ended here.
  if (!agency_sub) {
    (void)things_sub->Unsubscribe();  // always succeeds
    return Fail(agency_sub.error());
  }
  things_ = std::move(*things_sub);
  agency_ = std::move(*agency_sub);
  registry_ = registry;
  repository_ = things;
  publications_ = publications;
  requests_ = requests;
  return Ok();
}

// The order matters: first no new events come in, then the agents are closed, then the waiting
// requests finish. Publications stop last because host->defer submits to that pool and the steps
// before may still use it. The null checks allow a Stop without a successful Start.
void Module::Stop() {
  std::lock_guard lock(mu_);
  (void)things_.Unsubscribe();  // always succeeds
  (void)agency_.Unsubscribe();  // at stop; nothing to undo
  if (registry_) registry_->Close();
  if (requests_) requests_->Stop();
  if (publications_) publications_->Stop();
}

}  // namespace veyra::module::gateway
