/*
 * Turns bus events into changes of cached agents. `New` makes two subscriptions, each filling a
 * queue of its own: thing events pass a filter in the publisher's call first, gateway events go
 * straight in. `Start` gives each queue a thread running `Drain`, which passes events to the
 * matching handler under one shared lock, so the two handlers do not overlap on these threads. The
 * handlers look the agent up in the cache and change it there. `Close` ends the subscriptions,
 * sets the flag, closes the queues and then joins the threads.
 */
#include "module/agency/internal/events/subscriber.h"

#include <google/protobuf/struct.pb.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "common/event/event.h"
#include "common/event/topics.h"
#include "common/utils/clock.h"
#include "platform/protobuf/decode.h"

namespace veyra::module::agency::events {
namespace {

// "05 Mar 22 14:07 CET", in local time.
std::string LocalStamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(utils::Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  // The text above takes 19 of the 64 bytes. If a stamp did not fit, strftime would return 0 and
  // the result would be empty, not cut off.
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%d %b %y %H:%M %Z", &tm);
  return std::string(buf, n);
}

// The text of a member that is present; a member that is no text gives the empty text.
std::optional<std::string> Member(const google::protobuf::Struct& s, const std::string& key) {
  // Absent and empty must stay apart: {"title": null} gives "", which clears the title, while a
  // payload without "title" gives nullopt, which leaves it as it is.
  auto it = s.fields().find(key);
  if (it == s.fields().end()) return std::nullopt;
  return it->second.has_string_value() ? it->second.string_value() : std::string();
}

// Thing events the agency has nothing to do with (every thing event but a thing's creation,
// deletion and changed texts): the bus hands them over without waking the handling thread.
bool Ignored(::event::EventType type) {
  // A type of kind kUnsupported is not ignored: it reaches the queue, and `HandleThingEvent` logs
  // it as unhandled.
  return veyra::event::PayloadKindOf(type) != veyra::event::PayloadKind::kUnsupported &&
         type != ::event::ThingCreatedType && type != ::event::ThingDeletedType &&
         type != ::event::ConfigPropertiesUpdatedType;
}

}  // namespace

Subscriber::Subscriber(std::shared_ptr<bus::Bus> bus, boot::Logger logger,
                       std::shared_ptr<agent::AgentCache> cache)
    : bus_(std::move(bus)),
      logger_(std::move(logger)),
      cache_(std::move(cache)),
      thing_queue_(std::make_shared<bus::Bus::EventQueue>(kThingQueueSize)),
      gateway_queue_(std::make_shared<bus::Bus::EventQueue>(kGatewayQueueSize)) {}

Result<std::unique_ptr<Subscriber>> Subscriber::New(std::shared_ptr<bus::Bus> bus,
                                                    boot::Logger logger,
                                                    std::shared_ptr<agent::AgentCache> cache) {
  // The constructor is private, so make_unique cannot reach it. `bus` is copied here because both
  // subscriptions below still use it.
  std::unique_ptr<Subscriber> s(new Subscriber(bus, std::move(logger), std::move(cache)));
  // If either subscription fails, the early return destroys `s`, and its destructor ends whatever
  // was already subscribed. The callback holds the queue itself and no pointer to the subscriber.
  VEYRA_TRY_ASSIGN(things,
                   bus->SubscribeEventInPublisher(
                       [queue = s->thing_queue_](const std::vector<bus::Bus::EventPtr>& events) {
                         for (const auto& e : events) {
                           if (!Ignored(e->type())) queue->Push(e);
                         }
                       }));
  s->thing_subscription_ = std::move(things);
  VEYRA_TRY_ASSIGN(
      gateway, bus->ChanSubscribeToTopic(veyra::event::kGatewayTopicsPattern, s->gateway_queue_));
  s->gateway_subscription_ = std::move(gateway);
  return s;
}

Subscriber::~Subscriber() { Close(); }

void Subscriber::Start() {
  std::lock_guard lock(mu_);
  // A second call finds the thread joinable and does nothing; after `Close` the flag prevents a
  // restart.
  if (closed_ || thing_thread_.joinable()) return;
  thing_thread_ = std::thread([this] { Drain(*thing_queue_, &Subscriber::HandleThingEvent); });
  gateway_thread_ =
      std::thread([this] { Drain(*gateway_queue_, &Subscriber::HandleGatewayEvent); });
}

void Subscriber::Close() {
  // The lock is held across the joins, so a handler must not call `Start` or `Close`: the join
  // would wait for a thread that waits for this lock.
  std::lock_guard lock(mu_);
  (void)gateway_subscription_.Unsubscribe();  // always succeeds
  (void)thing_subscription_.Unsubscribe();    // at stop; nothing to undo
  closed_ = true;
  // Closing wakes the handling threads; what is still queued is dropped by the flag.
  thing_queue_->Close();
  gateway_queue_->Close();
  if (thing_thread_.joinable()) thing_thread_.join();
  if (gateway_thread_.joinable()) gateway_thread_.join();
}

void Subscriber::Drain(bus::Bus::EventQueue& queue,
                       void (Subscriber::*handle)(const ::event::Event&)) {
  // An empty batch is the end signal, which is why closing the queues ends both loops.
  for (auto events = queue.PopSome(queue.Capacity()); !events.empty();
       events = queue.PopSome(queue.Capacity())) {
    for (const auto& e : events) {
      // Locked per event, not per batch, so a long batch in one queue does not hold up the other.
      // The flag is read again before each event, so the rest of a batch is dropped after `Close`.
      std::lock_guard lock(handle_mu_);
      if (closed_) return;
      (this->*handle)(*e);
    }
  }
}

void Subscriber::HandleGatewayEvent(const ::event::Event& e) {
  int32_t status;
  std::string reason;
  switch (e.type()) {
    case ::event::AgentConnectedType:
      status = ::agency::CONNECTED;
      reason = "Connected to the Gateway at ";
      break;
    case ::event::AgentDisconnectedType:
      status = ::agency::DISCONNECTED;
      reason = "Disconnected from the Gateway at ";
      break;
    default:
      logger_.Error("received unhandled event type",
                    {boot::F("type", ::event::EventType_Name(e.type()))});
      return;
  }
  // The stamp is the time of handling, not a time taken from the event.
  reason += LocalStamp();
  // An agent the agency does not know, or a failing store, leaves nothing to report.
  (void)cache_->Apply(e.id().thingid(), std::nullopt,  // nothing to report
                      [&](uint64_t, types::Agent& a) -> Status {
                        a.SetState({status, reason});
                        return Ok();
                      });
}

void Subscriber::HandleThingEvent(const ::event::Event& e) {
  const uint64_t thing = e.id().thingid();
  switch (e.type()) {
    case ::event::ThingCreatedType: {
      // Agent id 0, or no metadata, means that no agent created the thing; it then stays
      // unassigned.
      uint64_t agent = e.has_metadata() ? e.metadata().agentid() : 0;
      if (agent == 0 || !cache_->Find(agent)) return;
      if (auto st = cache_->ApplyThings(agent, {thing}, false); !st) {
        logger_.Error("cannot assignment thing on creation", {boot::F("error", st.error())});
      }
      return;
    }
    case ::event::ThingDeletedType: {
      // The owner comes from the cache, not from the event, so deleting a thing that no agent has
      // ends here quietly.
      auto owner = cache_->FindByThingId(thing);
      if (!owner) return;
      if (auto st = cache_->DismissThings(owner->ID(), {thing}, false); !st) {
        logger_.Error("cannot remove thing assignment on thing deletion",
                      {boot::F("error", st.error())});
      }
      return;
    }
    case ::event::ConfigPropertiesUpdatedType: {
      // Checked before decoding, so changes to things without an agent cost no parsing and log no
      // decode error.
      if (!cache_->FindByThingId(thing)) return;
      google::protobuf::Struct payload;
      if (Status decoded = protobuf::Decode(e.event(), payload); !decoded) {
        logger_.Error("cannot unmarshal event", {boot::F("error", decoded.error())});
        return;
      }
      auto title = Member(payload, "title");
      auto description = Member(payload, "description");
      if (title || description) cache_->UpdateThingTexts(thing, title, description);
      return;
    }
    default:
      // The subscription already filters these types, but this method can also be called directly,
      // and then they must stay quiet too.
      if (Ignored(e.type())) return;
      logger_.Error("received unhandled event type",
                    {boot::F("type", ::event::EventType_Name(e.type()))});
  }
}

}  // namespace veyra::module::agency::events
