/*
 * Calls the commander and matches the events that come back to the callers waiting for them. Send
 * files an entry under a fresh command id, makes the call and sleeps on the entry; Receive, run
 * for each applied event, looks the entry up and stores what Outcome makes of the thing. The map
 * has its own lock and each entry another, taken in that order. Await is independent of the
 * entries and wakes on a count of applied events.
 */
#include "module/things/internal/projection/synchronizer.h"

#include <google/rpc/code.pb.h>

#include <utility>

#include "common/utils/random.h"
#include "module/things/internal/projection/errors.h"
#include "platform/context/context.h"

namespace veyra::module::things::projection {
namespace {

namespace wot = model::wot;

// Beyond the commander's own limit, so that its time-out answer arrives before we give up.
constexpr Duration kTransportMargin = std::chrono::seconds(10);

// Codes without a case of their own become the general kErrCommandFailed.
const Error& RefusalOf(int code) {
  switch (code) {
    case google::rpc::INVALID_ARGUMENT:
      return kErrCommandInvalid;
    case google::rpc::NOT_FOUND:
      return kErrCommandNotFound;
    case google::rpc::ALREADY_EXISTS:
      return kErrCommandConflict;
    case google::rpc::RESOURCE_EXHAUSTED:
      return kErrCommandBusy;
    default:
      return kErrCommandFailed;
  }
}

// Waiting is the default, so a command type added later waits for its last event unless it is
// listed here.
bool Waits(::cmd::CommandType type) {
  switch (type) {
    case ::cmd::DeleteThingType:
    case ::cmd::DeletePropertyType:
    case ::cmd::WritePropertyType:
    case ::cmd::CancelActionType:
      return false;
    default:
      return true;
  }
}

}  // namespace

CmdProxy::CmdProxy(cmdclient::SendCommandFunc send, TimeoutFunc timeout)
    : send_(std::move(send)), timeout_(std::move(timeout)) {}

Result<::cmd::Response> CmdProxy::Call(const ::cmd::Command& command) const {
  // The limit is asked for anew on each call. With a limit of 5 seconds the call is given 15.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout_() + kTransportMargin);
  auto reply = send_(ctx, command);
  cancel();
  if (!reply) return reply;
  if (reply->status() != google::rpc::OK) {
    // The error takes its identity from the status code and its text from the commander's message.
    return tl::unexpected(Error::WithText(RefusalOf(reply->status()), reply->msg()));
  }
  return reply;
}

Result<Payload> CmdProxy::Send(const ::cmd::Command& command) const {
  auto reply = Call(command);
  if (!reply) return Fail(reply.error());
  // As text, a 64-bit id also survives JSON readers that hold numbers as doubles.
  Payload out = {{"id", std::to_string(reply->id().thingid())}};
  if (!reply->id().name().empty()) out["name"] = reply->id().name();
  return out;
}

Synchronizer::Synchronizer(CmdProxy proxy, TimeoutFunc timeout)
    : proxy_(std::move(proxy)), timeout_(std::move(timeout)) {}

std::shared_ptr<Synchronizer::Entry> Synchronizer::Append(const std::string& id,
                                                          ::cmd::CommandType type) {
  auto entry = std::make_shared<Entry>();
  entry->type = type;
  std::unique_lock lock(mu_);
  callbacks_[id] = entry;
  return entry;
}

void Synchronizer::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
}

size_t Synchronizer::Waiting() const {
  std::shared_lock lock(mu_);
  return callbacks_.size();
}

Result<Payload> Synchronizer::Send(::cmd::Command command) {
  if (!Waits(command.type())) return proxy_.Send(command);
  auto id = utils::Uuid();
  if (!id) return tl::unexpected(Error::Wrap(id.error(), "command id"));
  command.set_command_id(*id);
  auto entry = Append(*id, command.type());
  // Whatever way this call ends, the entry goes with it.
  struct Remove {
    Synchronizer* s;
    const std::string& id;
    ~Remove() { s->Delete(id); }
  } remove{this, *id};

  auto reply = proxy_.Call(command);
  if (!reply) return Fail(reply.error());

  // Declared after `remove`, so it is released first. Receive locks the map and then the entry;
  // deleting from the map with the entry still locked could deadlock.
  std::unique_lock lock(entry->mu);
  // The condition is checked before sleeping, so an outcome stored before the reply arrived is
  // returned at once.
  if (!entry->cv.wait_for(lock, timeout_(), [&] { return entry->outcome.has_value(); })) {
    return tl::unexpected(kErrTookTooLong);
  }
  return std::move(*entry->outcome);
}

void Synchronizer::Receive(const event::Event& e, const wot::Thing& thing) {
  {
    std::lock_guard lock(applied_mu_);
    ++applied_;
  }
  applied_cv_.notify_all();
  // Only the event that ends a command can complete a waiting one.
  if (!e.LastEvent() || e.CommandId().empty()) return;
  // Held until the waiter is notified, so Delete cannot remove the entry in the meantime.
  std::shared_lock lock(mu_);
  auto it = callbacks_.find(e.CommandId());
  if (it == callbacks_.end()) return;
  const auto& entry = it->second;
  Result<Payload> outcome = Outcome(entry->type, e, thing);
  {
    std::lock_guard entry_lock(entry->mu);
    // The first outcome stands: Send may already have moved it out.
    if (entry->outcome) return;
    entry->outcome = std::move(outcome);
  }
  entry->cv.notify_all();
}

// The deadline is fixed once, so a stream of unrelated events cannot prolong the wait.
bool Synchronizer::Await(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_();
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(applied_mu_);
      // The count is read before `ready` is asked. If it was 7 and an event is applied while
      // `ready` returns false, the count is 8 and the wait below ends at once instead of missing
      // that event.
      seen = applied_;
    }
    if (ready()) return true;
    std::unique_lock lock(applied_mu_);
    if (!applied_cv_.wait_until(lock, deadline, [&] { return applied_ != seen; })) return false;
  }
}

Result<Payload> Outcome(::cmd::CommandType type, const event::Event& e, const wot::Thing& thing) {
  auto property = [&]() -> Result<Payload> {
    auto p = thing.Property(e.Name());
    if (!p) return nullptr;
    return data::Property(**p);
  };
  switch (type) {
    case ::cmd::ChangeConfigPropertiesType:
      // A name means that a property was changed; without one the answer is the whole thing, as
      // for creation and cloning.
      if (!e.Name().empty()) return property();
      [[fallthrough]];
    case ::cmd::CreateThingType:
    case ::cmd::CloneThingType:
      return data::Thing(thing);
    case ::cmd::CreatePropertyType:
      return property();
    case ::cmd::ScheduleActionType: {
      auto action = thing.Action(e.Name());
      if (!action) return nullptr;
      const auto& queue = (*action)->Queue;
      const std::string& action_id = e.AsActionRequested().action_id();
      for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->Id == action_id) return data::ActionItem(*it);
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

}  // namespace veyra::module::things::projection
