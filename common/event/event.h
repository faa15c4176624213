// The bus event: a core event of the event protocol together with its payload decoded by type.
//
// The bus carries core events whose payload is still encoded; every receiver decodes what it
// needs with NewEvent. A publisher that decoded the payload anyway publishes it along with the
// core event (WithDecodedPayload), and receivers then take it instead of decoding the bytes
// again. The commander's event factory builds bus events directly with a decoded payload and a
// core event of its own that it may still change.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common.pb.h"
#include "event/event.pb.h"
#include "platform/base/error.h"

namespace veyra::event {

using CoreEvent = ::event::Event;
using EventType = ::event::EventType;

// The decoded payload; which alternative an event type carries is fixed by PayloadKindOf.
using Payload = std::variant<std::monostate, google::protobuf::Struct, api::ValueUpdated,
                             google::protobuf::Value, api::ActionRequested, api::ActionExecuted>;

enum class PayloadKind {
  kNone,
  kStruct,
  kValueUpdated,
  kValue,
  kActionRequested,
  kActionExecuted,
  kUnsupported,  // no bus event can be made of this type
};

PayloadKind PayloadKindOf(EventType type);

// The name of an event type, or its number in decimal when it has none ("25").
std::string EventTypeName(EventType type);
std::string EventTypeName(int type);
// The name of an action status, or its number in decimal when it has none.
std::string ResponseStatusName(int status);

// "unsupported event typ <name>": an event type that no bus event is made of.
inline const Error kErrUnsupportedEventType = Error::New("unsupported event typ");

class Event {
 public:
  // Refers to a published core event, which nobody changes any more.
  Event(std::shared_ptr<const CoreEvent> core, Payload payload);
  // Refers to a core event that its maker may still change through this bus event.
  Event(std::shared_ptr<CoreEvent> core, Payload payload);

  const CoreEvent& Core() const { return *core_; }
  const std::shared_ptr<const CoreEvent>& CorePtr() const { return core_; }
  // The core event for changes; null when the bus event refers to a published one.
  CoreEvent* MutableCore() { return mutable_core_; }

  // The core event's fields, read through.
  bool HasMetadata() const { return core_->has_metadata(); }
  const api::Metadata& Metadata() const { return core_->metadata(); }
  const api::ID& Id() const { return core_->id(); }
  uint64_t ThingId() const { return core_->id().thingid(); }
  const std::string& Name() const { return core_->id().name(); }
  uint64_t Version() const { return core_->version(); }
  EventType Type() const { return core_->type(); }
  const std::string& CommandId() const { return core_->command_id(); }
  bool LastEvent() const { return core_->last_event(); }
  uint64_t TotalNumber() const { return core_->total_number(); }

  const Payload& GetPayload() const { return published_ != nullptr ? *published_ : payload_; }
  Payload& MutablePayload();

  // The payload as the message its type carries; the empty message of that kind when the payload
  // holds another kind, so that a wrongly built event is applied as an empty one, never crashes.
  const google::protobuf::Struct& AsStruct() const;
  const api::ValueUpdated& AsValueUpdated() const;
  const google::protobuf::Value& AsValue() const;
  const api::ActionRequested& AsActionRequested() const;
  const api::ActionExecuted& AsActionExecuted() const;
  // The payload as that message, or null when it holds another kind.
  const google::protobuf::Struct* StructPayload() const;
  const api::ValueUpdated* ValueUpdatedPayload() const;

 private:
  friend Result<Event> NewEvent(std::shared_ptr<const CoreEvent> core);

  std::shared_ptr<const CoreEvent> core_;
  CoreEvent* mutable_core_ = nullptr;
  Payload payload_;
  // The payload published with the core event (kept by core_), read in place of payload_ until
  // it is changed.
  const Payload* published_ = nullptr;
};

// Decodes the payload of `core` by its type, or takes the one published with it. A payload that
// does not decode fails with the decoder's error (and no bus event); a type outside the thing
// events fails with kErrUnsupportedEventType's identity and the text "unsupported event typ
// <name or number>".
Result<Event> NewEvent(std::shared_ptr<const CoreEvent> core);

// The core event to publish together with its payload decoded; `payload` must be what decoding
// the core event's bytes by its type gives.
std::shared_ptr<const CoreEvent> WithDecodedPayload(std::unique_ptr<CoreEvent> core,
                                                    Payload payload);
// The payload published with `core` by WithDecodedPayload; null for any other core event.
const Payload* PublishedPayload(const std::shared_ptr<const CoreEvent>& core);
// The value update that `core` carries (a property update or write, a thing event): the one
// published with it, or else `scratch` decoded from its bytes, failing as the decoder does.
Result<const api::ValueUpdated*> ValueUpdateOf(const std::shared_ptr<const CoreEvent>& core,
                                               api::ValueUpdated& scratch);

// The core event with the payload encoded into its `event` field (empty for types without one).
// For publishing a bus event made with a decoded payload.
Status EncodePayload(const Payload& payload, CoreEvent& core);

}  // namespace veyra::event
