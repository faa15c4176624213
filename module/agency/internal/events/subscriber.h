// Follows the bus for the agency: assigns a thing that an agent created to that agent, frees a
// deleted thing, keeps the title and description of agents' things current, and records in an
// agent's state that it connected to or disconnected from the gateway. It changes agents only
// through the agent cache and never publishes anything itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "module/agency/internal/agent/cache.h"

namespace veyra::module::agency::events {

inline constexpr size_t kThingQueueSize = 1000;
inline constexpr size_t kGatewayQueueSize = 100;

class Subscriber {
 public:
  // Subscribes at once; events wait in the queues until `Start`.
  static Result<std::unique_ptr<Subscriber>> New(std::shared_ptr<bus::Bus> bus, boot::Logger logger,
                                                 std::shared_ptr<agent::AgentCache> cache);
  ~Subscriber();

  // Handles the events of both queues, one at a time, each queue in its order, until `Close`.
  void Start();
  // Ends both subscriptions and the handling; events still queued are dropped. Repeatable.
  void Close();

  // One event, as the handling threads run it (exposed for tests).
  void HandleThingEvent(const ::event::Event& e);
  void HandleGatewayEvent(const ::event::Event& e);

 private:
  Subscriber(std::shared_ptr<bus::Bus> bus, boot::Logger logger,
             std::shared_ptr<agent::AgentCache> cache);
  void Drain(bus::Bus::EventQueue& queue, void (Subscriber::*handle)(const ::event::Event&));

  // Held so that the subscriptions can always be ended.
  std::shared_ptr<bus::Bus> bus_;
  boot::Logger logger_;
  std::shared_ptr<agent::AgentCache> cache_;
  std::shared_ptr<bus::Bus::EventQueue> thing_queue_;
  std::shared_ptr<bus::Bus::EventQueue> gateway_queue_;
  bus::Subscription thing_subscription_;
  bus::Subscription gateway_subscription_;

  std::mutex mu_;         // Start and Close
  std::mutex handle_mu_;  // one event at a time over both queues
  std::atomic<bool> closed_ = false;
  std::thread thing_thread_;
  std::thread gateway_thread_;
};

}  // namespace veyra::module::agency::events
