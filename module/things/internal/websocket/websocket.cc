#include "module/things/internal/websocket/websocket.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/utils/clock.h"
#include "common/utils/value.h"
#include "module/things/internal/data/documents.h"
#include "platform/http/websocket.h"
#include "platform/json/writer.h"

namespace veyra::module::things::websocket {
namespace {

using ::authorization::Visibility;

bool Grants(Visibility v) {
  return v == ::authorization::PARTIAL || v == ::authorization::ALL || v == ::authorization::ADMIN;
}

// The command type a client message asks for; UnknownType for any other message.
::cmd::CommandType CommandTypeOf(std::string_view message_type) {
  if (message_type == "setProperty") return ::cmd::WritePropertyType;
  if (message_type == "requestAction") return ::cmd::ScheduleActionType;
  return ::cmd::UnknownType;
}

}  // namespace

std::shared_ptr<Websocket> Websocket::New(const Context& ctx, Deps deps) {
  std::shared_ptr<Websocket> ws(new Websocket(WithCancel(ctx), std::move(deps)));
  ws->ctx_.OnDone([weak = std::weak_ptr<Websocket>(ws)] {
    if (auto self = weak.lock()) self->Shutdown();
  });
  ws->commands_ = std::thread([self = ws.get()] { self->SendCommands(); });
  ws->sweeper_ = std::thread([self = ws.get()] { self->SweepCycles(); });
  return ws;
}

Websocket::Websocket(std::pair<Context, CancelFunc> scope, Deps deps)
    : deps_(std::move(deps)),
      cycles_(deps_.cycles,
              [this](uint64_t thing, const Values& values) { PropertyStatus(thing, values); }),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)) {
  hub_ = Hub::New([this](WoTMessage message, std::function<void()> taken) {
    return Forward(std::move(message), std::move(taken));
  });
}

Websocket::~Websocket() { Stop(); }

void Websocket::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  hub_->Close();
}

void Websocket::Stop() {
  cancel_();
  Shutdown();
  if (commands_.joinable()) commands_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

namespace {

// The thing that the route's guard granted: it named exactly this thing, and the authority
// resolved it within the caller's tenant. 0 when nothing was granted, and in an administrator's
// grant for a thing that the tenant does not have.
uint64_t GrantedThing(const http::Request& req) {
  const auto* grant = authorization::Granted(req);
  if (grant == nullptr || grant->authorization().allowed_resources().empty()) return 0;
  return grant->authorization().allowed_resources(0);
}

}  // namespace

http::Middleware Websocket::Middleware() {
  std::weak_ptr<Websocket> weak = weak_from_this();
  return [weak](http::Handler next) -> http::Handler {
    return [weak, next = std::move(next)](http::Request& req, http::Response& res) {
      auto self = weak.lock();
      // Without a thing of the caller's tenant the upgrade is answered as a read of it is.
      if (!self || !http::IsWebSocketUpgrade(req) || GrantedThing(req) == 0) {
        return next(req, res);
      }
      self->Upgrade(req, res);
    };
  };
}

void Websocket::Upgrade(http::Request& req, http::Response& res) {
  const uint64_t thing = GrantedThing(req);
  const std::string token(authorization::TokenOf(req));
  auto may = [&](::authorization::Privilege privilege) {
    authorization::AuthRequest ask;
    ask.set_token(token);
    ask.set_scope(deps_.auth.BoundScope());
    ask.mutable_definition()->set_privilege(privilege);
    ask.mutable_definition()->add_parameters(std::to_string(thing));
    auto answer = deps_.auth.AuthorizeRequest(req.Ctx(), ask);
    return answer && Grants(answer->authorization().visibility());
  };
  const Rights rights{.can_write = may(::authorization::WRITE),
                      .can_act = may(::authorization::ACTIONS)};

  http::WebSocketOptions options;
  // Browsers can only pass the token as a protocol; the first one offered is taken.
  options.subprotocol = http::FirstSubprotocol(req);
  options.handshake_timeout = deps_.handshake_timeout;
  options.on_fail = [logger = deps_.logger](const std::string& reason) {
    logger.Warn("websocket upgrade failed", {boot::F("error", reason)});
  };
  std::weak_ptr<Hub> hub = hub_;
  http::AcceptWebSocket(
      req, res,
      [hub, thing, rights](std::shared_ptr<http::WebSocketStream> ws,
                           std::shared_ptr<const http::Request>) {
        if (auto h = hub.lock()) h->Takeover(thing, std::move(ws), rights);
      },
      std::move(options));
}

bool Websocket::Forward(WoTMessage message, std::function<void()> taken) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    pending_.push_back({std::move(message), std::move(taken)});
  }
  cv_.notify_one();
  return true;
}

void Websocket::SendCommands() {
  for (;;) {
    Pending next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next.taken();
    const ::cmd::CommandType type = CommandTypeOf(next.message.message_type);
    if (type == ::cmd::UnknownType) continue;
    for (const auto& [name, value] : next.message.data.items()) {
      ::cmd::Command command;
      command.mutable_id()->set_thingid(next.message.thing_id);
      command.mutable_id()->set_name(name);
      command.set_type(type);
      command.mutable_metadata()->set_timestamp(utils::UnixMilli());
      command.mutable_metadata()->set_senderid("things");
      if (!utils::ToValue(value).SerializeToString(command.mutable_command())) continue;
      // The outcome shows only in the events the command causes.
      auto [ctx, cancel] = WithTimeout(ctx_, deps_.command_timeout);
      (void)deps_.send(ctx, command);
      cancel();
      if (ctx_.Done()) return;
    }
  }
}

void Websocket::SweepCycles() {
  const Duration interval = std::clamp<Duration>(
      deps_.cycles.max_age / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  while (!ctx_.WaitFor(interval)) cycles_.Sweep();
}

void Websocket::Handle(const event::Event& e, const model::wot::Thing& thing) {
  if (e.TotalNumber() != 0) cycles_.Add(e);
  switch (e.Type()) {
    case ::event::PropertyUpdatedType: {
      if (e.TotalNumber() != 0) return;
      const api::ValueUpdated& update = e.AsValueUpdated();
      Values values;
      values[e.Name()] = update.has_value() ? std::optional(update.value()) : std::nullopt;
      return PropertyStatus(e.ThingId(), values);
    }
    case ::event::ActionScheduledType:
    case ::event::ActionExecutedType:
    case ::event::ActionCanceledType: {
      const std::string& id = e.Type() == ::event::ActionScheduledType
                                  ? e.AsActionRequested().action_id()
                                  : e.AsActionExecuted().action_id();
      auto action = thing.Action(e.Name());
      if (!action) return;
      const auto& queue = (*action)->Queue;
      auto item = std::find_if(queue.rbegin(), queue.rend(),
                               [&](const model::wot::ActionItem& i) { return i.Id == id; });
      if (item == queue.rend()) return;
      return Send(e.ThingId(), kActionStatus, [&]() -> Result<nlohmann::json> {
        nlohmann::json data;
        data[e.Name()] = data::ActionItem(*item);
        return data;
      });
    }
    case ::event::ThingEventType: {
      auto event = thing.Event(e.Name());
      if (!event || (*event)->Queue.empty()) return;
      const model::wot::EventItem& item = (*event)->Queue.back();
      return Send(e.ThingId(), kEvent, [&]() -> Result<nlohmann::json> {
        auto doc = data::EventItem(item);
        if (!doc) return Fail(doc.error());
        nlohmann::json data;
        data[e.Name()] = std::move(*doc);
        return data;
      });
    }
    default:
      return;
  }
}

void Websocket::PropertyStatus(uint64_t thing, const Values& values) {
  Send(thing, kPropertyStatus, [&]() -> Result<nlohmann::json> {
    nlohmann::json data = nlohmann::json::object();
    for (const auto& [name, value] : values) {
      auto v = data::ValueJson(value ? &*value : nullptr);
      if (!v) return Fail(v.error());
      data[name] = std::move(*v);
    }
    return data;
  });
}

void Websocket::Send(uint64_t thing, std::string_view type, const DataFunc& make_data) {
  hub_->Distribute(thing, [&](const Templates& templates) -> std::optional<Prepared> {
    Result<nlohmann::json> data = make_data();
    if (!data) {
      deps_.logger.Error("error marshalling websocket message", {boot::F("error", data.error())});
      return std::nullopt;
    }
    const Template& envelope = templates.find(type)->second;
    return std::make_shared<const std::string>(envelope.prefix + json::Write(*data) +
                                               envelope.suffix);
  });
}

}  // namespace veyra::module::things::websocket
