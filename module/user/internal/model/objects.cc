/*
 * Turns request bodies into records and records into JSON answers. A body goes through ObjectBody
 * to ReadObject, whose Reader copies the known members into a default record and remembers in one
 * flag whether a member had the wrong kind; a set flag discards the whole record. Missing members
 * keep their defaults, so checking for required values is left to the callers. In the other
 * direction the ToJson overloads build ordered objects, where the order of the assignments is the
 * order of the output.
 */
#include "module/user/internal/model/objects.h"

#include "platform/json/parse.h"

namespace veyra::module::user::model {
namespace {

using nlohmann::json;

// Reads the members of one object; a member of the wrong kind spoils the whole read.
class Reader {
 public:
  // Keeps a reference only, so the JSON value must outlive the reader and any pointer that Object
  // returns.
  explicit Reader(const json& object) : object_(object) {}
  bool ok() const { return ok_; }
  // Lets a nested read report its failure to the reader of the enclosing object.
  void Spoil() { ok_ = false; }

  // An absent or null member leaves `out` as it was, so the record's default stands for it. A
  // number is not converted: {"name": 5} spoils the read.
  void Text(const char* name, std::string& out) {
    const json* v = Find(name);
    if (v == nullptr) return;
    if (!v->is_string()) {
      ok_ = false;
      return;
    }
    out = v->get<std::string>();
  }
  // Accepts only JSON true and false; 1 or "true" spoils the read.
  void Flag(const char* name, bool& out) {
    const json* v = Find(name);
    if (v == nullptr) return;
    if (!v->is_boolean()) {
      ok_ = false;
      return;
    }
    out = v->get<bool>();
  }
  // Replaces `out` only once the whole list has been read, so a bad item never leaves half a list
  // behind.
  void Texts(const char* name, std::vector<std::string>& out) {
    const json* v = Find(name);
    if (v == nullptr) return;
    auto list = TextList(*v);
    if (!list) {
      ok_ = false;
      return;
    }
    out = std::move(*list);
  }
  // The object member `name`, when present and not null; a member of another kind spoils the
  // read.
  const json* Object(const char* name) {
    const json* v = Find(name);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      ok_ = false;
      return nullptr;
    }
    return v;
  }

  // Null gives an empty list, but a null inside the array is an item that is not a text and gives
  // nothing: null reads as none, ["a", "b"] as two names, ["a", null] fails. Static because
  // ReadNames uses it on a body that has no enclosing object.
  static std::optional<std::vector<std::string>> TextList(const json& v) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return std::nullopt;
    for (const auto& item : v) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  // Treats null like a missing member, which is why the typed readers above need no null case of
  // their own. The pointer refers into `object_`.
  const json* Find(const char* name) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& object_;
  // Goes from true to false and never back, so one check after the last member covers them all.
  bool ok_ = true;
};

// The body as an object (null as an empty one); nothing when it is neither.
std::optional<json> ObjectBody(std::string_view body) {
  // The veyra:: prefix is needed, as plain json names the nlohmann type here.
  json j = veyra::json::Parse(body);
  // The parser's mark for a text that is not JSON; it must be told from null, which is a valid
  // body.
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Runs `fill` on a default record and looks at the flag only afterwards, so the fill functions
// need no error handling. The parsed value `j` stays alive in this frame while the reader refers
// to it.
template <typename T, typename Fill>
std::optional<T> ReadObject(std::string_view body, Fill fill) {
  auto j = ObjectBody(body);
  if (!j) return std::nullopt;
  T out;
  Reader r(*j);
  fill(r, out);
  if (!r.ok()) return std::nullopt;
  return out;
}

// Keeps "not sent" apart from "sent empty": a missing or null userinfo leaves `out` without a
// value, while {"userinfo": {}} sets it to a record of three empty texts.
void ReadInfo(Reader& r, std::optional<UserInfo>& out) {
  const json* info = r.Object("userinfo");
  if (info == nullptr) return;
  Reader inner(*info);
  UserInfo v;
  inner.Text("forename", v.forename);
  inner.Text("lastname", v.lastname);
  inner.Text("email", v.email);
  // The inner reader has its own flag, so a bad member such as {"email": 1} has to be passed on,
  // or the outer read would succeed without the userinfo.
  if (!inner.ok()) {
    r.Spoil();
    return;
  }
  out = std::move(v);
}

// Leaves an empty text out of the object altogether, so a client sees a missing member rather than
// "".
void PutIf(Json& out, const char* name, const std::string& v) {
  if (!v.empty()) out[name] = v;
}

}  // namespace

Json ToJson(const UserInfo& v) {
  Json out = Json::object();
  PutIf(out, "forename", v.forename);
  PutIf(out, "lastname", v.lastname);
  PutIf(out, "email", v.email);
  return out;
}

Json ToJson(const User& v) {
  Json out = Json::object();
  out["username"] = v.username;
  // Present even when the three texts are empty, then as {}. The lists below likewise appear as []
  // when empty; only admin, management and initial are left out.
  out["userinfo"] = ToJson(v.userinfo);
  out["roles"] = ToJson(v.roles);
  out["groups"] = ToJson(v.groups);
  out["all_roles"] = ToJson(v.all_roles);
  if (!v.admin.empty()) out["admin"] = ToJson(v.admin);
  if (v.management) out["management"] = true;
  out["created_at"] = v.created_at;
  if (v.initial) out["initial"] = true;
  return out;
}

Json ToJson(const AppToken& v) {
  // nlohmann reads a braced list as an object only when each element is a pair starting with a
  // text, so every entry here must stay a name and a value.
  return Json{{"app_identifier", v.app_identifier},
              {"app_token", v.app_token},
              {"created_at", v.created_at}};
}

Json ToJson(const Role& v) {
  Json out = Json::object();
  out["name"] = v.name;
  // The description is the one text that may be missing from the answer; the three lists are
  // written even when empty.
  PutIf(out, "description", v.description);
  out["created_at"] = v.created_at;
  out["scopes"] = ToJson(v.scopes);
  out["groups"] = ToJson(v.groups);
  out["users"] = ToJson(v.users);
  if (v.initial) out["initial"] = true;
  return out;
}

Json ToJson(const Group& v) {
  Json out = Json::object();
  out["name"] = v.name;
  PutIf(out, "description", v.description);
  out["created_at"] = v.created_at;
  out["roles"] = ToJson(v.roles);
  out["users"] = ToJson(v.users);
  return out;
}

Json ToJson(const database::models::RoleScopes& v) {
  // The JSON names differ from the field names of the database model, so this mapping and the one
  // in ReadRoleScopes must be changed together.
  return Json{{"scope", v.Scope},
              {"enable_creation", v.EnableCreation},
              {"enable_deletion", v.EnableDeletion},
              {"is_admin", v.IsAdmin}};
}

Json ToJson(const ThingsScope& v) {
  return Json{{"thing_id", v.thing_id},
              {"thing_name", v.thing_name},
              {"thing_title", v.thing_title},
              {"enable_read", v.enable_read},
              {"enable_write", v.enable_write},
              {"enable_configuration", v.enable_configuration},
              {"enable_actions", v.enable_actions},
              {"enable_alarm_configuration", v.enable_alarm_configuration},
              {"enable_alarm_acknowledgment", v.enable_alarm_acknowledgment}};
}

Json ToJson(const AgentsScope& v) {
  return Json{{"agent_name", v.agent_name},
              {"enable_read", v.enable_read},
              {"enable_write", v.enable_write}};
}

Json ToJson(const WorkflowsScope& v) {
  return Json{{"workflow_id", v.workflow_id},
              {"workflow_name", v.workflow_name},
              {"enable_read", v.enable_read},
              {"enable_write", v.enable_write},
              {"enable_execution", v.enable_execution}};
}

Json ToJson(const TenantsScope& v) {
  return Json{{"tenant_id", v.tenant_id},
              {"tenant_name", v.tenant_name},
              {"enable_read", v.enable_read},
              {"enable_write", v.enable_write},
              {"enable_configuration", v.enable_configuration}};
}

// Username and password may come out empty, since a missing member is no failure here.
std::optional<UserRequest> ReadUserRequest(std::string_view body) {
  return ReadObject<UserRequest>(body, [](Reader& r, UserRequest& v) {
    r.Text("username", v.username);
    ReadInfo(r, v.userinfo);
    r.Text("password", v.password);
    r.Texts("roles", v.roles);
    r.Texts("groups", v.groups);
  });
}

// A password, roles or groups in the body are ignored as unknown members, even when they have the
// wrong kind.
std::optional<UserUpdateRequest> ReadUserUpdateRequest(std::string_view body) {
  return ReadObject<UserUpdateRequest>(body, [](Reader& r, UserUpdateRequest& v) {
    r.Text("username", v.username);
    ReadInfo(r, v.userinfo);
  });
}

std::optional<AppTokenRequest> ReadAppTokenRequest(std::string_view body) {
  return ReadObject<AppTokenRequest>(
      body, [](Reader& r, AppTokenRequest& v) { r.Text("app_identifier", v.app_identifier); });
}

// Shared by creation and change, so an empty name is passed on: the role repository refuses a name
// that fails its pattern on creation and keeps the stored one on a change.
std::optional<NamedRequest> ReadNamedRequest(std::string_view body) {
  return ReadObject<NamedRequest>(body, [](Reader& r, NamedRequest& v) {
    r.Text("name", v.name);
    r.Text("description", v.description);
  });
}

// A role id in the body is not read; the role repository's UpdateScope sets it from its own
// argument.
std::optional<database::models::RoleScopes> ReadRoleScopes(std::string_view body) {
  return ReadObject<database::models::RoleScopes>(body,
                                                  [](Reader& r, database::models::RoleScopes& v) {
                                                    r.Text("scope", v.Scope);
                                                    r.Flag("enable_creation", v.EnableCreation);
                                                    r.Flag("enable_deletion", v.EnableDeletion);
                                                    r.Flag("is_admin", v.IsAdmin);
                                                  });
}

// A flag left out reads as false, not as "unchanged": {"thing_id": "a", "enable_read": true} gives
// a record with the other five flags off.
std::optional<ThingsScope> ReadThingsScope(std::string_view body) {
  return ReadObject<ThingsScope>(body, [](Reader& r, ThingsScope& v) {
    r.Text("thing_id", v.thing_id);
    r.Flag("enable_read", v.enable_read);
    r.Flag("enable_write", v.enable_write);
    r.Flag("enable_configuration", v.enable_configuration);
    r.Flag("enable_actions", v.enable_actions);
    r.Flag("enable_alarm_configuration", v.enable_alarm_configuration);
    r.Flag("enable_alarm_acknowledgment", v.enable_alarm_acknowledgment);
  });
}

std::optional<AgentsScope> ReadAgentsScope(std::string_view body) {
  return ReadObject<AgentsScope>(body, [](Reader& r, AgentsScope& v) {
    r.Text("agent_name", v.agent_name);
    r.Flag("enable_read", v.enable_read);
    r.Flag("enable_write", v.enable_write);
  });
}

std::optional<WorkflowsScope> ReadWorkflowsScope(std::string_view body) {
  return ReadObject<WorkflowsScope>(body, [](Reader& r, WorkflowsScope& v) {
    r.Text("workflow_id", v.workflow_id);
    r.Flag("enable_read", v.enable_read);
    r.Flag("enable_write", v.enable_write);
    r.Flag("enable_execution", v.enable_execution);
  });
}

std::optional<TenantsScope> ReadTenantsScope(std::string_view body) {
  return ReadObject<TenantsScope>(body, [](Reader& r, TenantsScope& v) {
    r.Text("tenant_id", v.tenant_id);
    r.Flag("enable_read", v.enable_read);
    r.Flag("enable_write", v.enable_write);
    r.Flag("enable_configuration", v.enable_configuration);
  });
}

// Parses by itself because ObjectBody would refuse the array expected here. An object such as
// {"names": []} gives nothing.
std::optional<std::vector<std::string>> ReadNames(std::string_view body) {
  json j = veyra::json::Parse(body);
  if (j.is_discarded()) return std::nullopt;
  return Reader::TextList(j);
}

}  // namespace veyra::module::user::model
