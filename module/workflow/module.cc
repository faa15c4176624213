/*
 * Assembles the script workflows at the server's start and takes them apart at its stop. Start
 * opens the store, creates the engine, loads a repository of things, registers the scripting
 * service, feeds repository and service from the bus, and mounts the REST routes once the engine
 * runs. A thread and a bus topic make the engine prune scripts whose rows are gone. The callbacks
 * hold shared pointers of their own and not the module, so Stop can empty the members under mu_
 * and end the parts after releasing it.
 */
#include "module/workflow/module.h"

#include <utility>

#include "common/event/topics.h"
#include "common/model/database_data.h"
#include "common/model/wot/errors.h"
#include "common/rest/middleware.h"
#include "common/utils/strings.h"
#include "module/workflow/internal/engine/engine.h"
#include "module/workflow/internal/router/router.h"
#include "module/workflow/internal/store/store.h"
#include "module/workflow/internal/tunnel/server.h"
#include "platform/process/child.h"

namespace veyra::module::workflow {
namespace {

// Only a positive setting replaces the engine's own default; 0 and negative numbers leave it in
// place.
engine::Limits Limits(const Module::Deps& deps) {
  engine::Limits l;
  if (deps.memory_limit > 0) l.memory = deps.memory_limit;
  if (deps.process_limit > 0) l.processes = deps.process_limit;
  if (deps.disk_limit > 0) l.disk = deps.disk_limit;
  return l;
}

// The size test makes a text shorter than the prefix fail at once. An empty prefix matches every
// text.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         utils::ToLower(text.substr(0, prefix.size())) == utils::ToLower(prefix);
}

}  // namespace

std::vector<std::string> ScriptEnvironment(const std::vector<std::string>& hidden) {
  std::vector<std::string> out;
  for (auto& entry : process::Environment()) {
    bool hide = false;
    // The prefix is held against the beginning of the whole entry without regard to case: "APP_"
    // also hides "app_key=1". An empty prefix would hide the entire environment.
    for (const auto& prefix : hidden) hide = hide || StartsWithNoCase(entry, prefix);
    if (!hide) out.push_back(std::move(entry));
  }
  return out;
}

Module::Module(Deps deps) : deps_(std::move(deps)) {}

// After an earlier Stop the engine and service pointers are null and the thread is joined, so
// those steps are skipped.
Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  // Held for the whole start, so a Stop on another thread waits until Start has returned.
  std::lock_guard lock(mu_);
  VEYRA_TRY_ASSIGN(db, store::New(deps_.database));
  VEYRA_TRY_ASSIGN(
      engine, engine::GetEngine(deps_.engine, engine::EngineDeps{
                                                  .logger = deps_.logger,
                                                  .root = deps_.root,
                                                  .database = db,
                                                  .data_dir = deps_.data_dir,
                                                  .kill_timeout = deps_.kill_timeout,
                                                  .env = ScriptEnvironment(deps_.hidden_env),
                                                  .sandbox = deps_.sandbox,
                                                  .limits = Limits(deps_),
                                                  .user = deps_.script_user,
                                                  .disk_reserve = deps_.disk_reserve > 0
                                                                      ? deps_.disk_reserve
                                                                      : engine::kDefaultDiskReserve,
                                              }));
  // Stored before the steps that can still fail, so that Stop finds the engine after a start that
  // broke off.
  engine_ = engine;

  VEYRA_TRY_ASSIGN(loaded, model::NewRepository(
                               {model::WithDatabaseData(*deps_.database, deps_.loaded_things)}));
  std::shared_ptr<model::Repository> repo = std::move(loaded);
  VEYRA_TRY_ASSIGN(scripting_db, store::NewScriptingDatabase(deps_.database));
  auto scripting = std::make_shared<tunnel::ScriptingServer>(
      tunnel::ServiceDeps{.logger = deps_.logger,
                          .send_command = cmdclient::SendCommandOf(deps_.commando),
                          .repo = repo,
                          .authorizer =
                              [engine](uint64_t id, const std::string& secret) {
                                return engine->AuthorizeWorkflow(id, secret);
                              },
                          .db = scripting_db});
  scripting_ = scripting;
  deps_.grpc_server->RegisterService(scripting);
  auto subscription = deps_.bus->SubscribeEventBatch(
      [repo, scripting, logger = deps_.logger](const std::vector<bus::Bus::EventPtr>& events) {
        // The repository takes the whole batch before the service hears of any event, so a call
        // that wakes up finds the new state. Result i belongs to event i.
        auto applied = repo->ApplyAll(events);
        for (size_t i = 0; i < events.size(); ++i) {
          // An event with a wrong version is passed over without a log entry. Whatever the result,
          // the service still gets the event below.
          if (!applied[i] && !applied[i].error().Is(model::wot::kErrWrongVersion)) {
            logger.Error("Error during event application", {boot::F("err", applied[i].error())});
          }
          scripting->Applied(*events[i]);
          if (events[i]->type() == ::event::PropertyUpdatedType) {
            scripting->PropertyUpdate(*events[i]);
          }
        }
      });
  // A failed subscription leaves the scripts without new values; the server still serves.
  if (subscription) subscription_ = std::move(*subscription);

  // Comes after the service is registered and the events are subscribed, because the start also
  // restores stored scripts, and these call that service.
  VEYRA_TRY(engine->Start(deps_.grpc_port, deps_.stopping));
  // A deleted tenant's scripts (their rows went with it) stop before the deletion is answered.
  auto tenants = deps_.bus->SubscribeToTopicInPublisher(
      event::kTenantDeletedTopic, [engine](const std::vector<bus::Bus::EventPtr>&) {
        (void)engine->Prune();  // the next prune tries again
      });
  if (tenants) tenants_ = std::move(*tenants);
  // Another server process on the same database deletes tenants and scripts without this
  // process hearing of it: their scripts stop here once their rows are seen gone.
  auto [pruning, stop_pruning] = WithCancel(Context::Background());
  // Stored before the thread starts, so that Stop can always end its wait.
  stop_pruning_ = std::move(stop_pruning);
  // WaitFor is both the pause and the stop signal: the loop goes on while the interval runs out
  // and ends on cancellation, so a stop need not sit out the interval.
  pruner_ = std::thread([engine, pruning = std::move(pruning)] {
    while (!pruning.WaitFor(kPruneInterval)) (void)engine->Prune();  // the next prune tries again
  });
  auto router = router::NewWorkflowRouter(engine, deps_.auth.SetScope(::authorization::WORKFLOWS));
  router->Use(rest::Middleware(deps_.logger));
  // Mounted last, so that no REST request reaches an engine that has not started.
  deps_.router->Mount("/api/v4/scripts", router);
  return Ok();
}

void Module::Stop() {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<tunnel::ScriptingServer> scripting;
  bus::Subscription subscription;
  bus::Subscription tenants;
  {
    std::lock_guard lock(mu_);
    // The members are emptied under the lock but ended outside it, so the slow steps below do not
    // hold mu_.
    engine = std::move(engine_);
    scripting = std::move(scripting_);
    subscription = std::move(subscription_);
    tenants = std::move(tenants_);
    stop_pruning_();
  }
  // The engine first: its stop ends the restore of the stored scripts, which holds the lock that
  // a prune under way waits for.
  if (engine) (void)engine->Stop();  // at stop; nothing to undo
  if (pruner_.joinable()) pruner_.join();
  if (tenants) (void)tenants.Unsubscribe();            // at stop; nothing to undo
  if (subscription) (void)subscription.Unsubscribe();  // at stop; nothing to undo
  // Comes after the unsubscribing, so the bus is told to stop the events before the service that
  // receives them ends.
  if (scripting) scripting->Stop();
}

}  // namespace veyra::module::workflow
