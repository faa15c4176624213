/*
 * Gives publishers the bus topic for an agent event type, with one table for the agency and one
 * for the gateway. Each table is built at its first call and returned by reference, and a type
 * without an entry has no topic from that source.
 */
#include "common/event/topics.h"

namespace veyra::event {

const std::map<::event::EventType, std::string>& AgentTopicEvent() {
  static const auto* const kMap = new std::map<::event::EventType, std::string>{
      {::event::AgentCreatedType, kAgentCreatedTopic},
      {::event::AgentDeletedType, kAgentDeletedTopic},
      {::event::AgentThingAssignedType, kAgentThingAssignedTopic},
      {::event::AgentThingUnassignedType, kAgentThingUnassignedTopic},
      {::event::AgentControllerAssignedType, kAgentUpdatedTopic},
      {::event::AgentControllerUnassignedType, kAgentUpdatedTopic},
      {::event::AgentStartType, kAgentStartTopic},
      {::event::AgentTokenEventType, kAgentTokenTopic},
      {::event::AgentEnabledEventType, kAgentEnabledTopic},
      {::event::AgentDenyThingEventType, kAgentDenyThingTopic},
  };
  return *kMap;
}

const std::map<::event::EventType, std::string>& GatewayTopicEvent() {
  // The assigned and unassigned types are in both tables, with a topic under each source's prefix.
  // The map is never deleted, so references stay valid during program exit.
  static const auto* const kMap = new std::map<::event::EventType, std::string>{
      {::event::AgentConnectedType, kGatewayAgentConnectedTopic},
      {::event::AgentDisconnectedType, kGatewayAgentDisconnectedTopic},
      {::event::AgentThingAssignedType, kGatewayThingAssignedTopic},
      {::event::AgentThingUnassignedType, kGatewayThingUnassignedTopic},
  };
  return *kMap;
}

}  // namespace veyra::event
