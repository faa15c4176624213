// How the gateway meets the rest of the server: its publisher on the bus, the hook that turns
// changes of things into commands for the managing agents, and the handler of the agency's
// events that keeps the registry current.
#pragma once

#include <memory>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "common/event/event.h"
#include "module/gateway/internal/agent.h"
#include "module/gateway/internal/interceptor.h"

namespace veyra::module::gateway::internal {

class BusPublisher final : public Publisher {
 public:
  BusPublisher(std::shared_ptr<bus::Bus> bus, boot::Logger logger)
      : bus_(std::move(bus)), logger_(std::move(logger)) {}
  Status Event(std::shared_ptr<const ::event::Event> e) override;
  Status Events(const std::vector<std::shared_ptr<const ::event::Event>>& events) override;
  Status EventToTopic(const std::string& topic, std::shared_ptr<const ::event::Event> e) override;
  // A "state" event of the thing holding "status" and, when given, "reason".
  void ThingState(uint64_t thing, const std::string& status, const std::string& reason) override;

 private:
  std::shared_ptr<bus::Bus> bus_;
  boot::Logger logger_;
};

// Runs after the gateway's repository applied an event: things of the type "virtual.virtual"
// stop here; a thing an agent created or deleted changes hands silently; the events of a
// synchronous command wait for its answer; then the agent managing the thing, when connected,
// gets the change as a command.
void HandleThingEvent(Registry& registry, Interceptor& interceptor, const boot::Logger& logger,
                      const event::Event& e, const model::wot::Thing& thing);

// Applies one agency event to the registry.
Status HandleAgencyEvent(Registry& registry, const ::event::Event& e);

}  // namespace veyra::module::gateway::internal
