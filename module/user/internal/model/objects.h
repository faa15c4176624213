// The REST objects of users, app tokens, roles, role scope entries and groups, and their JSON
// forms (members in the order listed here, those marked optional left out when empty).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/database/models/identity.h"

namespace veyra::module::user::model {

using Json = nlohmann::ordered_json;

struct UserInfo {
  std::string forename;  // optional
  std::string lastname;  // optional
  std::string email;     // optional
};

struct User {
  std::string username;
  UserInfo userinfo;
  std::vector<std::string> roles;
  std::vector<std::string> groups;
  std::vector<std::string> all_roles;
  std::vector<std::string> admin;  // optional
  bool management = false;         // optional
  int64_t created_at = 0;
  bool initial = false;  // optional
};

struct UserUpdateRequest {
  std::string username;
  std::optional<UserInfo> userinfo;
};

struct UserRequest {
  std::string username;
  std::optional<UserInfo> userinfo;
  std::string password;
  std::vector<std::string> roles;
  std::vector<std::string> groups;
};

struct AppToken {
  std::string app_identifier;
  std::string app_token;
  int64_t created_at = 0;
};

struct AppTokenRequest {
  std::string app_identifier;
};

struct Role {
  std::string name;
  std::string description;  // optional
  int64_t created_at = 0;
  std::vector<std::string> scopes;
  std::vector<std::string> groups;
  std::vector<std::string> users;
  bool initial = false;  // optional
};

// The body of a role's or a group's creation or change.
struct NamedRequest {
  std::string name;
  std::string description;
};

struct Group {
  std::string name;
  std::string description;  // optional
  int64_t created_at = 0;
  std::vector<std::string> roles;
  std::vector<std::string> users;
};

struct ThingsScope {
  std::string thing_id;
  std::string thing_name;
  std::string thing_title;
  bool enable_read = false;
  bool enable_write = false;
  bool enable_configuration = false;
  bool enable_actions = false;
  bool enable_alarm_configuration = false;
  bool enable_alarm_acknowledgment = false;
};

struct AgentsScope {
  std::string agent_name;
  bool enable_read = false;
  bool enable_write = false;
};

struct WorkflowsScope {
  std::string workflow_id;
  std::string workflow_name;
  bool enable_read = false;
  bool enable_write = false;
  bool enable_execution = false;
};

struct TenantsScope {
  std::string tenant_id;
  std::string tenant_name;
  bool enable_read = false;
  bool enable_write = false;
  bool enable_configuration = false;
};

// The requests of the scope entries: the answer's record, of which the names are not read.
using ThingsScopeRequest = ThingsScope;
using AgentsScopeRequest = AgentsScope;
using WorkflowsScopeRequest = WorkflowsScope;
using TenantsScopeRequest = TenantsScope;

Json ToJson(const UserInfo& v);
Json ToJson(const User& v);
Json ToJson(const AppToken& v);
Json ToJson(const Role& v);
Json ToJson(const Group& v);
Json ToJson(const database::models::RoleScopes& v);
Json ToJson(const ThingsScope& v);
Json ToJson(const AgentsScope& v);
Json ToJson(const WorkflowsScope& v);
Json ToJson(const TenantsScope& v);

template <typename T>
Json ToJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(ToJson(v));
  return out;
}
inline Json ToJson(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(v);
  return out;
}

// Body readers. A body that is not JSON, or whose known members have the wrong kind, gives
// nothing; unknown members are ignored and `null` reads as the empty record.
std::optional<UserRequest> ReadUserRequest(std::string_view body);
std::optional<UserUpdateRequest> ReadUserUpdateRequest(std::string_view body);
std::optional<AppTokenRequest> ReadAppTokenRequest(std::string_view body);
std::optional<NamedRequest> ReadNamedRequest(std::string_view body);
std::optional<database::models::RoleScopes> ReadRoleScopes(std::string_view body);
std::optional<ThingsScope> ReadThingsScope(std::string_view body);
std::optional<AgentsScope> ReadAgentsScope(std::string_view body);
std::optional<WorkflowsScope> ReadWorkflowsScope(std::string_view body);
std::optional<TenantsScope> ReadTenantsScope(std::string_view body);
// A JSON array of texts (`null` reads as none).
std::optional<std::vector<std::string>> ReadNames(std::string_view body);

}  // namespace veyra::module::user::model
