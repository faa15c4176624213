/*
 * Turns core events into bus events with a decoded payload, and payloads back into bytes. NewEvent
 * asks PayloadKindOf which message a type carries, then borrows the payload published with the
 * core event or decodes the bytes. WithDecodedPayload stores that payload in the deleter of the
 * shared pointer, so it lives as long as the core event and is shared by its receivers; an Event
 * copies it only when it is about to change it.
 */
#include "common/event/event.h"

#include <utility>

#include "platform/protobuf/decode.h"

namespace veyra::event {

namespace {

template <typename M>
const M* Alternative(const Payload& payload) {
  return std::get_if<M>(&payload);
}

template <typename M>
const M& OrEmpty(const Payload& payload) {
  // Falls back to protobuf's static default instance, so the reference returned does not dangle.
  if (const M* m = Alternative<M>(payload)) return *m;
  return M::default_instance();
}

template <typename M>
Result<Event> Decoded(std::shared_ptr<const CoreEvent> core) {
  M message;
  if (auto s = protobuf::Decode(core->event(), message); !s) return Fail(s.error());
  return Event(std::move(core), Payload(std::move(message)));
}

// Deletes the core event and holds the payload published with it, where PublishedPayload finds
// it through the shared pointer.
struct DecodedPayload {
  Payload payload;
  void operator()(const CoreEvent* core) const { delete core; }
};

}  // namespace

PayloadKind PayloadKindOf(EventType type) {
  switch (type) {
    case ::event::ThingCreatedType:
    case ::event::ConfigPropertiesUpdatedType:
    case ::event::PropertyCreatedType:
      return PayloadKind::kStruct;
    case ::event::ThingDeletedType:
    case ::event::PropertyDeletedType:
      return PayloadKind::kNone;
    case ::event::PropertyUpdatedType:
    case ::event::PropertyWroteType:
    case ::event::ThingEventType:
      return PayloadKind::kValueUpdated;
    case ::event::PropertyWriteAttemptType:
      return PayloadKind::kValue;
    case ::event::ActionScheduledType:
      return PayloadKind::kActionRequested;
    case ::event::ActionExecutedType:
    case ::event::ActionCanceledType:
      return PayloadKind::kActionExecuted;
    // Also catches numbers that the enum does not name.
    default:
      return PayloadKind::kUnsupported;
  }
}

std::string EventTypeName(EventType type) { return EventTypeName(static_cast<int>(type)); }

std::string EventTypeName(int type) {
  return protobuf::EnumName(::event::EventType_descriptor(), type);
}

std::string ResponseStatusName(int status) {
  return protobuf::EnumName(api::ResponseStatus_descriptor(), status);
}

Event::Event(std::shared_ptr<const CoreEvent> core, Payload payload)
    : core_(std::move(core)), payload_(std::move(payload)) {
  // Replaces null by an empty core event, so the accessors can dereference core_ without a check.
  if (!core_) core_ = std::make_shared<const CoreEvent>();
}

Event::Event(std::shared_ptr<CoreEvent> core, Payload payload) : payload_(std::move(payload)) {
  if (!core) core = std::make_shared<CoreEvent>();
  // The raw pointer must be taken before the move below empties core. Copies of this bus event
  // share the same core event, so a change through one is seen by the others, while their payloads
  // are separate.
  mutable_core_ = core.get();
  core_ = std::move(core);
}

Payload& Event::MutablePayload() {
  // The published payload may be in use by other receivers, so it is copied before the first
  // change. References taken from GetPayload earlier still refer to the published one and do not
  // show later changes.
  if (published_ != nullptr) {
    payload_ = *published_;
    published_ = nullptr;
  }
  return payload_;
}

const google::protobuf::Struct& Event::AsStruct() const {
  return OrEmpty<google::protobuf::Struct>(GetPayload());
}
const api::ValueUpdated& Event::AsValueUpdated() const {
  return OrEmpty<api::ValueUpdated>(GetPayload());
}
const google::protobuf::Value& Event::AsValue() const {
  return OrEmpty<google::protobuf::Value>(GetPayload());
}
const api::ActionRequested& Event::AsActionRequested() const {
  return OrEmpty<api::ActionRequested>(GetPayload());
}
const api::ActionExecuted& Event::AsActionExecuted() const {
  return OrEmpty<api::ActionExecuted>(GetPayload());
}
const google::protobuf::Struct* Event::StructPayload() const {
  return Alternative<google::protobuf::Struct>(GetPayload());
}
const api::ValueUpdated* Event::ValueUpdatedPayload() const {
  return Alternative<api::ValueUpdated>(GetPayload());
}

Result<Event> NewEvent(std::shared_ptr<const CoreEvent> core) {
  if (!core) core = std::make_shared<const CoreEvent>();
  const PayloadKind kind = PayloadKindOf(core->type());
  // An unsupported type is refused even if a payload was published with it.
  if (kind != PayloadKind::kUnsupported) {
    if (const Payload* published = PublishedPayload(core)) {
      Event e(std::move(core), Payload());
      // The pointer leads into the deleter, which the event keeps alive through core_, also after
      // it is copied.
      e.published_ = published;
      return e;
    }
  }
  switch (kind) {
    case PayloadKind::kNone:
      return Event(std::move(core), Payload());
    case PayloadKind::kStruct:
      return Decoded<google::protobuf::Struct>(std::move(core));
    case PayloadKind::kValueUpdated:
      return Decoded<api::ValueUpdated>(std::move(core));
    case PayloadKind::kValue:
      return Decoded<google::protobuf::Value>(std::move(core));
    case PayloadKind::kActionRequested:
      return Decoded<api::ActionRequested>(std::move(core));
    case PayloadKind::kActionExecuted:
      return Decoded<api::ActionExecuted>(std::move(core));
    // Just this case leaves the switch; the others return. Core has not been moved from here, so
    // its type can still be read for the error text.
    case PayloadKind::kUnsupported:
      break;
  }
  return Fail(Error::WithText(kErrUnsupportedEventType,
                              "unsupported event typ " + EventTypeName(core->type())));
}

std::shared_ptr<const CoreEvent> WithDecodedPayload(std::unique_ptr<CoreEvent> core,
                                                    Payload payload) {
  return std::shared_ptr<const CoreEvent>(core.release(), DecodedPayload{std::move(payload)});
}

const Payload* PublishedPayload(const std::shared_ptr<const CoreEvent>& core) {
  // The deleter is matched by its exact type, so a core event made in another way gives null.
  const auto* published = std::get_deleter<DecodedPayload>(core);
  return published != nullptr ? &published->payload : nullptr;
}

Result<const api::ValueUpdated*> ValueUpdateOf(const std::shared_ptr<const CoreEvent>& core,
                                               api::ValueUpdated& scratch) {
  // Scratch stays untouched when a value update was published. A published payload of another kind
  // is passed over and the bytes are decoded. The result points into core or scratch, so the
  // caller must keep both while using it.
  if (const Payload* published = PublishedPayload(core)) {
    if (const auto* value = std::get_if<api::ValueUpdated>(published)) return value;
  }
  if (Status st = protobuf::Decode(core->event(), scratch); !st) return Fail(st.error());
  return &scratch;
}

// The type of core is not checked against the payload; the caller must keep them matching, since
// receivers choose the message by type.
Status EncodePayload(const Payload& payload, CoreEvent& core) {
  return std::visit(
      [&](const auto& message) -> Status {
        using M = std::decay_t<decltype(message)>;
        // Clearing removes bytes left from an earlier payload. The branch is decided at compile
        // time because monostate has no serializer.
        if constexpr (std::is_same_v<M, std::monostate>) {
          core.clear_event();
        } else if (!message.SerializeToString(core.mutable_event())) {
          return Fail("payload could not be encoded");
        }
        return Ok();
      },
      payload);
}

}  // namespace veyra::event
