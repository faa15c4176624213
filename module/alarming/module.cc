/*
 * Builds the alarm module from its parts and takes it down again. Values reach the alarms through
 * the processor, first the stored ones and then those from the bus, and the processor works on the
 * manager, which gets its supervision from the engine's factory. The routes share the same store
 * and manager. Start and Stop hold one mutex, so they cannot overlap.
 */
#include "module/alarming/module.h"

#include <utility>

#include "common/database/connector.h"
#include "common/rest/middleware.h"
#include "event/event.pb.h"
#include "module/alarming/internal/alarming/hooks.h"
#include "module/alarming/internal/alarming/manager.h"
#include "module/alarming/internal/alarming/processor.h"
#include "module/alarming/internal/alarming/supervision.h"
#include "module/alarming/internal/persistence/repository.h"
#include "module/alarming/internal/router/router.h"

namespace veyra::module::alarming {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

// Also runs after an explicit Stop. The subscription is empty by then, but the manager and the
// engine are closed and stopped a second time, so both calls must bear repeating.
Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  auto cache = persistence::Repository::New(deps_.database, deps_.min_repeat);
  // Nothing has been assigned yet, so a later Stop finds no engine and no manager to end.
  if (!cache) return Fail(cache.error());
  HookPolicy policy;
  policy.allow = deps_.hook_allow;
  policy.own_ports = deps_.own_ports;
  policy.listening_ports = deps_.listening_ports;
  // The callbacks below capture copies of this and of the policy, not `this`, so they do not
  // depend on the module's lifetime.
  std::optional<mailer::Postman> postman = deps_.mailer;
  engine_ = std::make_shared<Engine>(
      EngineDeps{.cache = *cache,
                 .mail = [postman](const mailer::AlarmMail* mail) -> Status {
                   if (!postman) return Fail(mailer::kErrorDiscoveringService);
                   return postman->SendAlarm(mail);
                 },
                 .hook =
                     [policy](const database::models::WebHookReactionConfig& config) {
                       return SendHook(policy, config);
                     },
                 .logger = deps_.logger,
                 .repeat_floor = deps_.min_repeat});
  manager_ = std::make_shared<AlarmManager>(*cache, engine_->Factory(), deps_.logger);
  // Not a member: the bus handler's copy of the pointer keeps it alive once Start returns.
  auto processor = std::make_shared<AlarmProcessor>(manager_, *cache, deps_.logger);
  // What the properties held when the last run ended counts as a new value: an alarm whose
  // value is still in its range starts again (its activation was ended by the load).
  auto stored = (*cache)->LoadStoredValues();
  if (!stored) return Fail(stored.error());
  for (const auto& v : *stored) {
    // A value that cannot be evaluated is logged and the rest still get their turn.
    if (auto st = processor->EvaluateValue(v.thing, v.property, v.sample); !st) {
      deps_.logger.Error("error during alarm processing", {boot::F("error", st.error())});
    }
  }
  if (deps_.bus) {
    // Subscribing only after the loop keeps an old stored value from being evaluated after a newer
    // one from the bus.
    auto sub = deps_.bus->SubscribeEvent(
        [processor](const bus::Bus::EventPtr& event) { processor->Handle(event); });
    if (!sub) return Fail(sub.error());
    subscription_ = std::move(*sub);
  }

  auto alarms = std::make_shared<http::Router>();
  alarms->SetStripSlashes(true);
  alarms->Use(rest::Middleware(deps_.logger));
  router::Deps d{.cache = *cache,
                 .ctrl = manager_,
                 .alarm_auth = deps_.auth.SetScope(::authorization::GENERAL),
                 .thing_auth = deps_.auth.SetScope(::authorization::THINGS),
                 .logger = deps_.logger};
  alarms->Mount("/config", router::NewConfigRouter(d));
  alarms->Mount("/history", router::NewHistoryRouter(d));
  alarms->Mount("/live", router::NewLiveRouter(d));
  alarms->Mount("/templates", router::NewTemplateRouter(d));
  // Comes last, so a start that failed above leaves the outer router untouched.
  deps_.router->Mount("/api/v4/alarms", alarms);
  return Ok();
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  if (subscription_) {
    (void)subscription_.Unsubscribe();    // never fails
    subscription_ = bus::Subscription();  // joins the delivery of what was queued
  }
  // Has to follow the end of the subscription, because events still queued go through the
  // processor, which uses the manager.
  if (manager_) manager_->Close();
  if (engine_) engine_->Stop();
}

}  // namespace veyra::module::alarming
