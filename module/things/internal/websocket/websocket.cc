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
using CloseCode = boost::beast::websocket::close_code;

bool Grants(Visibility v) {
  return v == ::authorization::PARTIAL || v == ::authorization::ALL || v == ::authorization::ADMIN;
}

// Whether `token` has `privilege` on `things`, in the scope the authority client is bound to.
authorization::AuthRequest Question(const authorization::Authorize& auth, const std::string& token,
                                    ::authorization::Privilege privilege,
                                    const std::vector<uint64_t>& things) {
  authorization::AuthRequest ask;
  ask.set_token(token);
  ask.set_scope(auth.BoundScope());
  ask.mutable_definition()->set_privilege(privilege);
  for (uint64_t thing : things) ask.mutable_definition()->add_parameters(std::to_string(thing));
  return ask;
}

// The command type a client message asks for; UnknownType for any other message.
::cmd::CommandType CommandTypeOf(std::string_view message_type) {
  if (message_type == "setProperty") return ::cmd::WritePropertyType;
  if (message_type == "requestAction") return ::cmd::ScheduleActionType;
  return ::cmd::UnknownType;
}

// Whether rights allow a message that asks for the command type.
bool Permits(Rights rights, ::cmd::CommandType type) {
  return (type == ::cmd::WritePropertyType && rights.can_write) ||
         (type == ::cmd::ScheduleActionType && rights.can_act);
}

// The authority refused the token itself (a deleted user, an expired token).
bool TokenRefused(const Error& err) {
  return err.SameAs(authorization::kErrUnauthenticated) ||
         err.SameAs(authorization::kErrInvalidArgument);
}

}  // namespace

std::shared_ptr<Websocket> Websocket::New(const Context& ctx, Deps deps) {
  std::shared_ptr<Websocket> ws(new Websocket(WithCancel(ctx), std::move(deps)));
  ws->ctx_.OnDone([weak = std::weak_ptr<Websocket>(ws)] {
    if (auto self = weak.lock()) self->Shutdown();
  });
  for (size_t i = 0; i < kCommandWorkers; ++i) {
    ws->commands_.emplace_back([self = ws.get()] { self->SendCommands(); });
  }
  ws->sweeper_ = std::thread([self = ws.get()] { self->SweepCycles(); });
  ws->rechecker_ = std::thread([self = ws.get()] { self->Recheck(); });
  return ws;
}

Websocket::Websocket(std::pair<Context, CancelFunc> scope, Deps deps)
    : deps_(std::move(deps)),
      cycles_(deps_.cycles,
              [this](uint64_t thing, const Values& values) { PropertyStatus(thing, values); }),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)) {
  hub_ = Hub::New(
      [this](const std::shared_ptr<Holder>& from, WoTMessage message, std::function<void()> taken) {
        return Forward(from, std::move(message), std::move(taken));
      });
}

Websocket::~Websocket() { Stop(); }

void Websocket::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    lanes_.clear();
    ready_.clear();
  }
  cv_.notify_all();
  recheck_cv_.notify_all();
  hub_->Close();
}

void Websocket::Stop() {
  cancel_();
  Shutdown();
  for (auto& worker : commands_) {
    if (worker.joinable()) worker.join();
  }
  if (sweeper_.joinable()) sweeper_.join();
  if (rechecker_.joinable()) rechecker_.join();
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
  // Read before the rights, so that a change that comes while they are asked is seen.
  const uint64_t generation = Generation();
  // READ once more: the route's guard asked it before the generation above was read.
  auto rights = RightsOn(token, {thing});
  if (!rights || !rights->contains(thing)) return res.WriteHeader(403);
  auto holder = std::make_shared<Holder>(token, generation, rights->at(thing));

  http::WebSocketOptions options;
  // Browsers can only pass the token as a protocol; the first one offered is taken.
  options.subprotocol = http::FirstSubprotocol(req);
  options.handshake_timeout = deps_.handshake_timeout;
  // Counted against the server's limit of WebSockets per user.
  if (const auto* granted = authorization::Granted(req)) {
    options.user = std::to_string(granted->information().id());
  }
  options.on_fail = [logger = deps_.logger](const std::string& reason) {
    logger.Warn("websocket upgrade failed", {boot::F("error", reason)});
  };
  std::weak_ptr<Websocket> weak = weak_from_this();
  http::AcceptWebSocket(
      req, res,
      [weak, thing, holder = std::move(holder)](std::shared_ptr<http::WebSocketStream> ws,
                                                std::shared_ptr<const http::Request>) {
        if (auto self = weak.lock()) self->Takeover(thing, std::move(ws), holder);
      },
      std::move(options));
}

void Websocket::Takeover(uint64_t thing, std::shared_ptr<http::WebSocketStream> ws,
                         std::shared_ptr<Holder> holder) {
  const Hub::Open open = hub_->Takeover(thing, std::move(ws), std::move(holder));
  if (!open.client) return;
  // The thing may have been deleted after the route found it: its deletion ended the clients
  // the hub had then, and this one is ended here (the projection drops a thing before the hook
  // that ends its clients runs).
  if (deps_.exists && !deps_.exists(thing)) {
    return Hub::End(open, {CloseCode::going_away, std::string(kThingDeleted)});
  }
  if (Generation() != open.holder->Generation()) {
    std::lock_guard lock(mu_);
    stale_ = true;
  }
}

void Websocket::Begin(Lane& lane, WoTMessage message) {
  lane.type = CommandTypeOf(message.message_type);
  lane.current = std::move(message);
  lane.next = lane.current.data.begin();
}

bool Websocket::Forward(const std::shared_ptr<Holder>& from, WoTMessage message,
                        std::function<void()> taken) {
  const ::cmd::CommandType type = CommandTypeOf(message.message_type);
  // A message that its holder's rights refuse goes no further while those rights are current;
  // once a change came after them, the command task asks them again before it sends anything.
  const bool commands = type != ::cmd::UnknownType && !message.data.empty() &&
                        (from->Generation() != Generation() || Permits(from->Get(), type));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (commands) {
      std::shared_ptr<Lane>& lane = lanes_[from.get()];
      if (lane) {
        // The connection's previous message is still being sent; this one follows it. Its
        // reader waits until then, so there is never more than one waiting.
        lane->waiting = Pending{std::move(message), std::move(taken)};
        return true;
      }
      lane = std::make_shared<Lane>();
      lane->holder = from;
      Begin(*lane, std::move(message));
      ready_.push_back(lane);
    }
  }
  if (commands) cv_.notify_one();
  taken();
  return true;
}

void Websocket::SendCommands() {
  for (;;) {
    std::shared_ptr<Lane> lane;
    std::string name;
    nlohmann::json value;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      lane = std::move(ready_.front());
      ready_.pop_front();
      name = lane->next.key();
      value = std::move(lane->next.value());
      ++lane->next;
    }
    SendMember(*lane, name, value);
    if (ctx_.Done()) return;
    // The lane goes behind the others that wait, so that each connection sends a member in
    // turn.
    std::function<void()> taken;
    bool again = true;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (lane->next == lane->current.data.end()) {
        if (lane->waiting) {
          Begin(*lane, std::move(lane->waiting->message));
          taken = std::move(lane->waiting->taken);
          lane->waiting.reset();
        } else {
          lanes_.erase(lane->holder.get());
          again = false;
        }
      }
      if (again) ready_.push_back(lane);
    }
    if (again) cv_.notify_one();
    if (taken) taken();
  }
}

void Websocket::SendMember(const Lane& lane, const std::string& name, const nlohmann::json& value) {
  if (!Permits(CurrentRights(*lane.holder, lane.current.thing_id), lane.type)) return;
  ::cmd::Command command;
  command.mutable_id()->set_thingid(lane.current.thing_id);
  command.mutable_id()->set_name(name);
  command.set_type(lane.type);
  command.mutable_metadata()->set_timestamp(utils::UnixMilli());
  command.mutable_metadata()->set_senderid("things");
  if (!utils::ToValue(value).SerializeToString(command.mutable_command())) return;
  // The outcome shows only in the events the command causes.
  auto [ctx, cancel] = WithTimeout(ctx_, deps_.command_timeout);
  (void)deps_.send(ctx, command);  // shows in events
  cancel();
}

void Websocket::Recheck() {
  using Clock = std::chrono::steady_clock;
  // How often the generation is looked at; a pass waits at least as long as the last one took
  // before the next, so that a stream of changes costs at most half of this thread's time.
  constexpr Duration kTick = std::chrono::milliseconds(100);
  uint64_t seen = Generation();
  Clock::time_point last = Clock::now();
  Duration rest = kTick;
  for (;;) {
    bool stale;
    {
      std::unique_lock lock(mu_);
      if (recheck_cv_.wait_for(lock, rest, [this] { return stopping_; })) return;
      stale = std::exchange(stale_, false);
    }
    rest = kTick;
    const uint64_t generation = Generation();
    const Clock::time_point began = Clock::now();
    if (!stale && generation == seen && began - last < deps_.recheck_interval) continue;
    seen = generation;
    last = began;
    // After a failure of the authority the next pass comes within a second.
    if (!RecheckAll(generation)) {
      last = std::min(last, began - deps_.recheck_interval + std::chrono::seconds(1));
    }
    rechecked_.store(generation);
    rest = std::max<Duration>(kTick, Clock::now() - began);
  }
}

bool Websocket::RecheckAll(uint64_t generation) {
  const std::vector<Hub::Open> open = hub_->Connections();
  // One question per token and privilege, naming every thing of the token's connections.
  std::unordered_map<std::string_view, std::vector<const Hub::Open*>> by_token;
  for (const auto& o : open) by_token[o.holder->Token()].push_back(&o);
  const Closing refused{CloseCode::policy_error, std::string(kTokenRefused)};
  const Closing revoked{CloseCode::policy_error, std::string(kReadRevoked)};
  bool ok = true;
  for (const auto& [token, conns] : by_token) {
    if (ctx_.Done()) return ok;
    std::vector<uint64_t> things;
    for (const Hub::Open* o : conns) things.push_back(o->thing);
    std::sort(things.begin(), things.end());
    things.erase(std::unique(things.begin(), things.end()), things.end());
    auto rights = RightsOn(std::string(token), things);
    if (!rights) {
      if (TokenRefused(rights.error())) {
        for (const Hub::Open* o : conns) Hub::End(*o, refused);
      } else {
        // The rights stay as they were until the authority answers again.
        ok = false;
      }
      continue;
    }
    for (const Hub::Open* o : conns) {
      auto held = rights->find(o->thing);
      if (held == rights->end()) {
        Hub::End(*o, revoked);
        continue;
      }
      o->holder->Set(held->second, generation);
    }
  }
  return ok;
}

Rights Websocket::CurrentRights(Holder& holder, uint64_t thing) {
  const uint64_t generation = Generation();
  if (holder.Generation() >= generation) return holder.Get();
  auto rights = RightsOn(holder.Token(), {thing});
  // Nothing is sent on rights that could not be asked; the re-check of all connections ends
  // a connection whose token is refused or whose READ is gone.
  if (!rights) return {};
  auto held = rights->find(thing);
  holder.Set(held == rights->end() ? Rights{} : held->second, generation);
  return holder.Get();
}

Result<std::unordered_map<uint64_t, Rights>> Websocket::RightsOn(
    const std::string& token, const std::vector<uint64_t>& things) {
  VEYRA_TRY_ASSIGN(read, Allowed(token, ::authorization::READ, things));
  std::unordered_map<uint64_t, Rights> out;
  if (read.empty()) return out;
  VEYRA_TRY_ASSIGN(write, Allowed(token, ::authorization::WRITE, things));
  VEYRA_TRY_ASSIGN(act, Allowed(token, ::authorization::ACTIONS, things));
  for (uint64_t thing : read) {
    out[thing] = {.can_write = write.contains(thing), .can_act = act.contains(thing)};
  }
  return out;
}

Result<std::unordered_set<uint64_t>> Websocket::Allowed(const std::string& token,
                                                        ::authorization::Privilege privilege,
                                                        const std::vector<uint64_t>& things) {
  constexpr Duration kQuestionLimit = std::chrono::seconds(10);
  auto [ctx, cancel] = WithTimeout(ctx_, kQuestionLimit);
  auto answer = deps_.auth.AuthorizeRequest(ctx, Question(deps_.auth, token, privilege, things));
  cancel();
  if (!answer) return Fail(answer.error());
  std::unordered_set<uint64_t> out;
  if (Grants(answer->authorization().visibility())) {
    out.insert(answer->authorization().allowed_resources().begin(),
               answer->authorization().allowed_resources().end());
  }
  return out;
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
    case ::event::ThingDeletedType:
      return hub_->EndThing(e.ThingId(), {CloseCode::going_away, std::string(kThingDeleted)});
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
