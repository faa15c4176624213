// The persistent records of things with their parts, agents and controllers, alarms with their
// reactions, operator apps and scripts.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/sql/model.h"

namespace veyra::database::models {

using sql::Model;
using sql::Table;

// --- things -----------------------------------------------------------------------------------

struct PropertyAttributes {
  uint64_t ThingID = 0;
  std::string PropertyName;
  std::string Name;
  std::string Value;  // stored value
  static const Model<PropertyAttributes>& M();
};

struct Properties {
  uint64_t ThingID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Unit;
  bool ReadOnly = false;
  std::string Type;  // data type name
  std::string Value;
  std::string ValueIntent;
  std::string Minimum;
  std::string Maximum;
  int64_t LastMeasurementTime = 0;
  int64_t LastReceivedTime = 0;
  std::vector<PropertyAttributes> Attributes;
  static const Model<Properties>& M();
};

struct ThingAttributes {
  uint64_t ThingID = 0;
  std::string Name;
  std::string Value;
  static const Model<ThingAttributes>& M();
};

struct ActionItems {
  uint64_t ThingID = 0;
  std::string ActionName;
  std::string ItemID;
  std::string Status;
  int64_t RequestTime = 0;
  int64_t CompletionTime = 0;
  std::string Input;
  std::string Output;
  static const Model<ActionItems>& M();
};

struct Actions {
  uint64_t ThingID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Input;   // stored structure
  std::string Output;  // stored structure
  std::vector<ActionItems> Items;
  static const Model<Actions>& M();
};

struct EventItems {
  uint64_t ThingID = 0;
  std::string EventName;
  std::string ItemID;
  std::string Data;
  int64_t Timestamp = 0;
  static const Model<EventItems>& M();
};

struct Events {
  uint64_t ThingID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string ContextType;
  std::string Type;
  std::string Unit;
  std::string Minimum;
  std::string Maximum;
  std::string MultipleOf;
  std::vector<EventItems> Items;
  static const Model<Events>& M();
};

struct Things {
  uint64_t ID = 0;
  std::string Name;
  std::string ThingTypes;
  uint64_t Version = 0;
  std::string Title;
  std::string Description;
  std::optional<uint64_t> AgentID;
  uint64_t TenantID = 0;
  std::vector<Properties> PropertyList;
  std::vector<Actions> ActionList;
  std::vector<Events> EventList;
  std::vector<ThingAttributes> AttributeList;
  static const Model<Things>& M();
};

// --- agents -----------------------------------------------------------------------------------

// A state of the agent control protocol, stored as its number; JSON is the lower-case name.
using StateType = int32_t;

// The state's upper-case name; empty for a number without one.
std::string AgentStateName(StateType state);
// "unassigned", "connected", ...; the empty string for a number without a name.
nlohmann::json StateTypeToJson(StateType state);
// A string naming a state (in any case) gives its number; anything else gives 0 (UNKNOWN).
StateType StateTypeFromJson(const nlohmann::json& value);

struct AgentState {
  StateType Status = 0;
  std::string Reason;
};

struct Controllers {
  std::string ID;
  uint64_t TenantID = 0;
  static const Model<Controllers>& M();
};

struct Agents {
  uint64_t ID = 0;
  std::string Name;
  std::string Token;
  std::string Type;
  std::string Description;
  std::optional<std::string> ControllerID;
  AgentState State;
  std::string SecretKey;
  std::string Title;
  std::string Config;  // JSON object text
  bool Enabled = true;
  bool DenyThing = false;
  uint64_t TenantID = 0;

  // The settings handed to the agent: "debug" (false unless the config says otherwise), every
  // member of the config object, then "token" and "id" (decimal text).
  nlohmann::json GetConfig() const;

  static const Model<Agents>& M();
};

// --- alarms -----------------------------------------------------------------------------------

struct Limit {
  std::string ValueString;
  std::string Operator;
  std::string DeadbandString;
  uint64_t ObserveTime = 0;
  // In memory only.
  std::optional<google::protobuf::Value> Value;
  std::optional<google::protobuf::Value> DeadbandValue;
  double Deadband = 0;
};

struct Alarm {
  uint64_t ID = 0;
  uint64_t ThingID = 0;
  std::string PropertyName;
  std::string Level;
  std::string Severity;
  std::string Title;
  std::string Description;
  std::string Type;
  Limit Limits;
  uint64_t Activations = 0;
  std::optional<uint64_t> AuthorID;

  Status BeforeSave();
  Status AfterLoad();
  static const Model<Alarm>& M();
};

struct EmailReactionConfig {
  std::optional<std::string> Subject;
  std::optional<std::string> Message;
  std::optional<std::string> Address;
  std::optional<std::string> CC;
  std::optional<std::string> BCC;
  bool operator==(const EmailReactionConfig&) const = default;
};

struct WebHookHeader {
  std::optional<std::string> Authorization;
  std::optional<std::string> ContentType;
  std::optional<std::string> UserAgent;
  bool operator==(const WebHookHeader&) const = default;
};

struct WebHookReactionConfig {
  std::optional<std::string> Url;
  std::optional<std::string> HttpMethod;
  std::optional<std::string> Content;
  WebHookHeader Header;
  bool operator==(const WebHookReactionConfig&) const = default;
};

// A reaction's configuration: a kind ("email" or "hook") with its record, or the kind alone
// without data.
struct ReactionConfig {
  std::string kind;
  std::variant<std::monostate, EmailReactionConfig, WebHookReactionConfig> data;
  bool HasData() const { return data.index() != 0; }
  bool operator==(const ReactionConfig&) const = default;
};

// Our self-describing typed encoding (base64 of a JSON document that names the kind and every
// field): round-trips both kinds with absent fields, and the absence of a configuration.
Result<std::string> EncodeReactionConfig(const std::optional<ReactionConfig>& config);
Result<std::optional<ReactionConfig>> DecodeReactionConfig(std::string_view stored);

struct Interval {
  std::vector<std::string> Initial;  // not stored itself
  std::optional<std::string> InitialString;
  std::optional<std::string> Repeat;
};

struct Reaction {
  uint64_t ID = 0;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string ConfigString;
  uint64_t AlarmID = 0;
  Interval Intervals;
  std::optional<uint64_t> TemplateID;
  // In memory only.
  std::optional<ReactionConfig> Config;
  bool HasInterval = false;
  uint16_t ExecutionCounter = 0;

  Status BeforeSave();
  Status AfterLoad();
  static const Model<Reaction>& M();
};

// The JSON form clients send ("id", "title", "description", "alarm_id", "template_id",
// "interval" with "initial" and "repeat", "type", "config"). A malformed document changes
// nothing; wait texts must be durations ("30s", "5m").
Status ReactionFromJson(std::string_view json, Reaction& reaction);

struct ReactionTemplate {
  uint64_t ID = 0;
  // The owning tenant; only its users see, change, delete and refer to the template.
  uint64_t TenantID = 0;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string ConfigString;
  std::optional<ReactionConfig> Config;

  Status BeforeSave();
  Status AfterLoad();
  static const Model<ReactionTemplate>& M();
};

// The JSON form of a template ("id", "title", "description", "type", "config").
Status ReactionTemplateFromJson(std::string_view json, ReactionTemplate& tmpl);

struct AlarmHistory {
  uint64_t ID = 0;
  std::optional<uint64_t> AlarmID;
  bool Enabled = false;
  bool Activated = false;
  bool Acknowledged = false;
  std::string ValueString;
  std::optional<uint64_t> UserID;
  int64_t Timestamp = 0;
  uint64_t Cycle = 0;
  static const Model<AlarmHistory>& M();
};

struct ReactionExecutionHistory {
  uint64_t ID = 0;
  std::optional<uint64_t> ReactionID;
  uint16_t IntervalCount = 0;
  int64_t Timestamp = 0;
  uint64_t Cycle = 0;
  std::string Error;
  static const Model<ReactionExecutionHistory>& M();
};

// --- operator apps ----------------------------------------------------------------------------

struct WebAppsModel {
  std::string Model;
  uint64_t ModelVersion = 0;
  bool Valid = false;
  bool FromTemplate = false;
};

struct WebApps {
  uint64_t ID = 0;
  std::string UUID;
  std::string Name;
  std::string Title;
  std::string Description;
  uint64_t Version = 0;
  uint64_t LatestRelease = 0;
  uint64_t LastRelease = 0;
  bool HasDevRelease = false;
  uint64_t DevReleaseCount = 0;
  WebAppsModel AppModel;
  uint64_t TenantID = 0;
  static const veyra::sql::Model<WebApps>& M();
};

struct WebAppsResources {
  uint64_t ID = 0;
  uint64_t WebAppsID = 0;
  bool Used = false;
  std::string Title;
  std::string MimeType;
  uint64_t Length = 0;
  uint64_t Version = 0;
  uint64_t OldIDFromTemplate = 0;
  static const veyra::sql::Model<WebAppsResources>& M();
};

struct WebAppsReleases {
  uint64_t Version = 0;
  uint64_t WebAppsID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  uint64_t ModelVersion = 0;
  static const veyra::sql::Model<WebAppsReleases>& M();
};

struct WebAppsTemplates {
  uint64_t ID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  uint64_t ModelVersion = 0;
  std::string Model;
  uint64_t TenantID = 0;
  static const veyra::sql::Model<WebAppsTemplates>& M();
};

// --- scripts ----------------------------------------------------------------------------------

struct WorkflowConfig {
  bool Running = false;
  bool Debug = false;
  std::string Secret;
};

struct Workflows {
  uint64_t ID = 0;
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Description;
  std::string Script;
  WorkflowConfig Config;
  uint64_t Author = 0;
  uint64_t TenantID = 0;
  static const Model<Workflows>& M();
};

using DatabaseWorkflows = std::vector<Workflows>;

}  // namespace veyra::database::models
