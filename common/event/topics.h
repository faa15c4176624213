// The bus topics of agent events: the agency publishes changes of agents on "agency.*", the
// gateway the connection state of agents on "gateway.*". Thing events use bus::kDeviceEventTopic.
// The tenants module announces a deleted tenant on "tenants.Deleted" (the tenant's id in the
// event's metadata).
#pragma once

#include <map>
#include <string>

#include "event/event.pb.h"

namespace veyra::event {

inline const std::string kAgencySource = "agency";
inline const std::string kGatewaySource = "gateway";
inline const std::string kTenantsSource = "tenants";

inline const std::string kAgentCreatedTopic = kAgencySource + ".Created";
inline const std::string kAgentUpdatedTopic = kAgencySource + ".Updated";
inline const std::string kAgentDeletedTopic = kAgencySource + ".Deleted";
inline const std::string kAgentThingAssignedTopic = kAgencySource + ".Assigned";
inline const std::string kAgentThingUnassignedTopic = kAgencySource + ".Unassigned";
inline const std::string kAgentStartTopic = kAgencySource + ".Start";
inline const std::string kAgentTokenTopic = kAgencySource + ".Token";
inline const std::string kAgentEnabledTopic = kAgencySource + ".Enabled";
inline const std::string kAgentDenyThingTopic = kAgencySource + ".DenyThing";

inline const std::string kGatewayThingAssignedTopic = kGatewaySource + ".Assigned";
inline const std::string kGatewayThingUnassignedTopic = kGatewaySource + ".Unassigned";
inline const std::string kGatewayAgentConnectedTopic = kGatewaySource + ".Connected";
inline const std::string kGatewayAgentDisconnectedTopic = kGatewaySource + ".Disconnected";

// A deleted tenant, after its rows are gone: the event's id is the tenant's, its payload a
// Struct whose "apps" and "templates" list the ids of the tenant's apps and templates, whose
// files are to go too.
inline const std::string kTenantDeletedTopic = kTenantsSource + ".Deleted";

// Subscription patterns for everything one source publishes.
inline const std::string kAgencyTopicsPattern = kAgencySource + ".>";
inline const std::string kGatewayTopicsPattern = kGatewaySource + ".>";

// The topic of each agent event the agency publishes; both controller events are updates.
const std::map<::event::EventType, std::string>& AgentTopicEvent();
// The topic of each agent event the gateway publishes.
const std::map<::event::EventType, std::string>& GatewayTopicEvent();

}  // namespace veyra::event
