/*
 * Builds the app service from its dependencies and ties its running state to one bus subscription.
 * Start creates the shared parts, loads the cache, subscribes to the bus and registers the two
 * gRPC services last, so a failed step returns with nothing registered. Each event then passes
 * through the cache to the event handler. Start and Stop hold the same mutex.
 */
#include "module/appservice/module.h"

#include <utility>

#include "common/database/connector.h"
#include "module/appservice/internal/streams.h"

namespace veyra::module::appservice {

namespace {
// Threads for the blocking parts of streams and writes (checks, re-authorization, commands).
constexpr size_t kWorkerThreads = 64;
}  // namespace

Module::Module(Deps deps) : deps_(std::move(deps)) {}

// Stop returns early without a subscription, so destroying a module that never started or was
// already stopped does nothing more.
Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  // The token service and the property server must get this same store, or they would not share
  // their tokens.
  auto store = std::make_shared<TokenStore>();
  auto tokens = std::make_shared<TokenService>(store, deps_.logger);
  std::shared_ptr<PropertyDatabase> db = NewDatabase(deps_.database, deps_.loaded_things);
  auto pool = std::make_shared<WorkerPool>(WorkerPoolOptions{.max_threads = kWorkerThreads});
  auto timers = std::make_shared<Timers>();
  auto comm = std::make_shared<Commissioner>(
      [auth = deps_.auth](const Context& ctx, const ::authorization::AuthRequest& request) {
        return auth.AuthorizeRequest(ctx, request);
      },
      [interval = deps_.auth_interval] { return interval; }, pool, timers);
  auto cache = Cache::New(*db);
  if (!cache) return Fail(cache.error());
  auto handler = std::make_shared<EventHandler>();
  auto server = std::make_shared<PropertyServer>(ServerDeps{
      .logger = deps_.logger,
      .store = store,
      .db = db,
      .cache = *cache,
      .handler = handler,
      .comm = comm,
      .send_command = cmdclient::SendCommandOf(deps_.commando),
      .pool = pool,
  });

  // One thread for both: the cache takes each value before the streams are told of it.
  auto subscription =
      deps_.bus->SubscribeEvent([cache = *cache, handler, logger = deps_.logger](
                                    const std::shared_ptr<const ::event::Event>& e) {
        // A cache error is logged and does not end the callback, so the handler still gets the
        // event.
        if (auto st = cache->ProcessEvent(e); !st) {
          logger.Error("error applying event in cache", {boot::F("error", st.error())});
        }
        if (auto st = handler->ProcessEvent(e); !st) {
          logger.Error("error processing event in handler", {boot::F("error", st.error())});
        }
      });
  if (!subscription) return Fail(subscription.error());
  // From here Stop has something to end; both error returns above leave the member empty.
  subscription_ = std::move(*subscription);
  deps_.grpc_server->RegisterService(tokens);
  deps_.grpc_server->RegisterService(server);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  if (!subscription_) return;
  // A subscription that already ended has nothing left to end.
  (void)subscription_.Unsubscribe();  // at stop; nothing to undo
  subscription_ = {};
}

}  // namespace veyra::module::appservice
