/*
 * Assembles the things service at start and takes it apart at stop. Events arrive from the bus in
 * batches and go into the projection, whose hook passes them on to the WebSocket endpoint, while
 * the router reads the same projection and gets the endpoint's middleware for upgrades. Start
 * subscribes to the bus before it mounts the routes, and Stop ends the subscription before the
 * clients. Both hold one mutex, so they never overlap.
 */
#include "module/things/module.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/model/database_data.h"
#include "common/rest/middleware.h"
#include "module/things/internal/persistence/names.h"
#include "module/things/internal/projection/projection.h"
#include "module/things/internal/router/router.h"
#include "module/things/internal/websocket/websocket.h"

namespace veyra::module::things {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

Status Module::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  const authorization::Authorize auth = deps_.auth.SetScope(::authorization::THINGS);
  constexpr Duration kDefaultHandshake = std::chrono::seconds(5);
  constexpr Duration kDefaultRecheck = std::chrono::minutes(1);
  // The projection is made after the WebSocket endpoint, whose hook it calls; no connection
  // opens before the router is mounted below.
  auto held = std::make_shared<std::weak_ptr<projection::Projection>>();
  // Zero or negative durations fall back to the defaults: a recheck_interval of 0 becomes 1
  // minute, while 10 s stays 10 s.
  auto ws = websocket::Websocket::New(
      ctx,
      {.logger = deps_.logger,
       .send = cmdclient::SendCommandOf(deps_.commando),
       .auth = auth,
       .handshake_timeout =
           deps_.handshake_timeout > Duration::zero() ? deps_.handshake_timeout : kDefaultHandshake,
       .command_timeout = deps_.command_timeout,
       .generation = database::models::writes::PermissionGeneration,
       .recheck_interval =
           deps_.recheck_interval > Duration::zero() ? deps_.recheck_interval : kDefaultRecheck,
       .exists = [held](uint64_t thing) {
         // The pointer is weak because the projection's hook below captures the endpoint; a strong
         // one here would tie the two into a cycle. Without a projection, or when the lookup
         // fails, the thing counts as held, so only a definite "no" reports it as deleted.
         auto p = held->lock();
         if (!p) return true;
         auto found = p->Repository().Exists(thing);
         return !found || *found;
       }});
  auto p = projection::Projection::New(
      cmdclient::SendCommandOf(deps_.commando),
      {model::WithDatabaseData(*deps_.database, deps_.loaded_things)},
      [ws](const event::Event& e, const model::wot::Thing& thing) { ws->Handle(e, thing); },
      deps_.logger, [timeout = deps_.command_timeout] { return timeout; });
  if (!p) return Fail(p.error());
  std::shared_ptr<projection::Projection> projection = std::move(*p);
  *held = projection;
  auto subscription =
      deps_.bus->SubscribeEventBatch([projection](const std::vector<bus::Bus::EventPtr>& events) {
        projection->HandleAll(events);
      });
  if (!subscription) return Fail(subscription.error());
  // The members are set only once the load and the subscription have succeeded, so Stop finds
  // nothing to end after a failed first start.
  subscription_ = std::move(*subscription);
  projection_ = projection;
  websocket_ = ws;

  // Clamped before the cast, since a limit of -1 would otherwise wrap to the largest uint64_t and
  // lift the bound.
  router::Upload upload{.limit = static_cast<uint64_t>(std::max<int64_t>(deps_.upload_limit, 0)),
                        .resolve = [db = deps_.database](const std::string& name, uint64_t tenant) {
                          return persistence::ResolveThingName(*db, name, tenant);
                        }};
  auto router = router::New(auth, ws->Middleware(), projection, deps_.logger, std::move(upload));
  router->Use(rest::Middleware(deps_.logger));
  deps_.router->Mount("/api/v4/things", router);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  if (subscription_) {
    // A subscription that already ended has nothing left to end.
    (void)subscription_.Unsubscribe();  // at stop; nothing to undo
    // Dropping the handle joins the delivery thread.
    subscription_ = {};
  }
  // The delivery thread is joined by now, so no batch from the bus calls the endpoint's hook while
  // it stops. The pointer is kept, so a second Stop, such as the destructor's, calls the
  // endpoint's Stop again.
  if (websocket_) websocket_->Stop();
}

}  // namespace veyra::module::things
