// Announces every change of an agent that the gateway must know as an event on the agency's bus
// topics ("agency.Created", "agency.Assigned", ...). The payload is a Struct in its wire form.
#pragma once

#include <cstdint>
#include <memory>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "event/event.pb.h"
#include "module/agency/internal/types/agent.h"
#include "platform/base/error.h"

namespace veyra::module::agency::events {

inline const Error kErrUnhandledAgentEvent = Error::New("error unhandled Agent event");

class Publisher {
 public:
  virtual ~Publisher() = default;
  // An agent event of `type` with the agent's id and name; the assignment types have no agent
  // event and fail with kErrUnhandledAgentEvent.
  virtual Status PublishAgencyEvent(const types::Agent& agent, ::event::EventType type) = 0;
  // An assignment event of `type` for one thing, with the thing's id and `version`.
  virtual Status PublishAssignEvent(uint64_t agent, uint64_t thing, uint64_t version,
                                    ::event::EventType type, bool sync) = 0;
};

// The publisher on the process's bus; it waits while a subscriber's queue is full.
class BusPublisher : public Publisher {
 public:
  BusPublisher(boot::Logger logger, std::shared_ptr<bus::Bus> bus)
      : logger_(std::move(logger)), bus_(std::move(bus)) {}

  Status PublishAgencyEvent(const types::Agent& agent, ::event::EventType type) override;
  Status PublishAssignEvent(uint64_t agent, uint64_t thing, uint64_t version,
                            ::event::EventType type, bool sync) override;

 private:
  Status Publish(const std::string& topic, ::event::Event event);

  boot::Logger logger_;
  std::shared_ptr<bus::Bus> bus_;
};

}  // namespace veyra::module::agency::events
