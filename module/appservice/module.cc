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

Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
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

  auto subs1 = deps_.bus->SubscribeEvent(
      [cache = *cache, logger = deps_.logger](const std::shared_ptr<const ::event::Event>& e) {
        if (auto st = cache->ProcessEvent(e); !st) {
          logger.Error("error applying event in cache", {boot::F("error", st.error())});
        }
      });
  if (!subs1) return Fail(subs1.error());
  subs1_ = std::move(*subs1);
  auto subs2 = deps_.bus->SubscribeEvent(
      [handler, logger = deps_.logger](const std::shared_ptr<const ::event::Event>& e) {
        if (auto st = handler->ProcessEvent(e); !st) {
          logger.Error("error processing event in handler", {boot::F("error", st.error())});
        }
      });
  if (!subs2) return Fail(subs2.error());
  subs2_ = std::move(*subs2);
  deps_.grpc_server->RegisterService(tokens);
  deps_.grpc_server->RegisterService(server);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  for (auto* subs : {&subs1_, &subs2_}) {
    if (!*subs) continue;
    // A subscription that already ended has nothing left to end.
    (void)subs->Unsubscribe();  // at stop; nothing to undo
    *subs = {};
  }
}

}  // namespace veyra::module::appservice
