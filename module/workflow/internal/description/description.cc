/*
 * Converts a script's description between its three forms: the JSON document sent out, the
 * database record, and the request read from a client's body. Single documents and lists share one
 * builder, so both show the same members. Reading is tolerant of unknown members and letter case
 * but strict about types, and failures come back as results instead of exceptions.
 */
#include "module/workflow/internal/description/description.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/utils/strings.h"
#include "platform/base/input_limits.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::workflow::description {
namespace {

// Picks the members to show one by one, so Config with its Secret, Version, Author and Scripts
// stay out of every document. The JSON object sorts its keys itself; the order of the assignments
// does not matter.
nlohmann::json Document(const WorkflowDescription& d) {
  nlohmann::json doc = nlohmann::json::object();
  nlohmann::json state = {{"status", d.State.Status}};
  if (!d.State.Reason.empty()) state["reason"] = d.State.Reason;
  doc["id"] = d.ID;
  doc["name"] = d.Name;
  doc["state"] = std::move(state);
  if (!d.Title.empty()) doc["title"] = d.Title;
  if (!d.Description.empty()) doc["description"] = d.Description;
  return doc;
}

}  // namespace

std::string WorkflowDescription::MarshalJSON() const {
  return json::Write(Document(*this), {.indent = 2});
}

std::string MarshalList(const WorkflowDescriptions& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& d : list) arr.push_back(Document(d));
  return json::Write(arr, {.indent = 2});
}

database::models::Workflows WorkflowDescription::ToDBWorkflow() const {
  database::models::Workflows r;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(ID.data(), ID.data() + ID.size(), id);
  // The whole ID must be a number that fits. "12x" stops at the "x", an empty ID or one too large
  // sets ec, and all of these give 0.
  r.ID = (ec == std::errc() && end == ID.data() + ID.size()) ? id : 0;
  r.Name = Name;
  r.Title = Title;
  r.Version = Version;
  r.Description = Description;
  r.Author = Author;
  r.Config.Running = Config.Running;
  r.Config.Debug = Config.Debug;
  r.Config.Secret = Config.Secret;
  return r;
}

void WorkflowDescription::FromDBWorkflow(const database::models::Workflows& record) {
  ID = std::to_string(record.ID);
  Name = record.Name;
  Title = record.Title;
  Version = record.Version;
  Description = record.Description;
  Scripts.clear();
  Author = record.Author;
  // The status text is derived from the stored flag; the record holds no text of its own for it.
  State.Status = record.Config.Running ? kWorkflowRunning : kWorkflowNotRunning;
  Config.Running = record.Config.Running;
  Config.Debug = record.Config.Debug;
  Config.Secret = record.Config.Secret;
}

Result<WorkflowRequest> DecodeRequest(std::string_view body) {
  // Checked on the raw text, before any value is built from it.
  if (json::NestsDeeper(body, MaxNesting())) return Fail("json: nested too deep");
  nlohmann::json value;
  try {
    // Reads one value and leaves whatever follows it unread.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  WorkflowRequest req;
  if (value.is_null()) return req;
  if (!value.is_object())
    return Fail("json: cannot unmarshal " + std::string(value.type_name()) +
                " into a workflow request");
  // Members come in byte order of their keys, upper case first. With {"name":"a","NAME":"b"}
  // "NAME" is read first and "name" then overwrites it, giving "a".
  for (const auto& [key, member] : value.items()) {
    std::string name = utils::ToLower(key);
    std::string* target = name == "name"          ? &req.Name
                          : name == "title"       ? &req.Title
                          : name == "description" ? &req.Description
                                                  : nullptr;
    // Unknown members are skipped before the type check, so "version" may hold anything and never
    // reaches the request. A null leaves the text as it is.
    if (target == nullptr || member.is_null()) continue;
    if (!member.is_string()) {
      return Fail("json: cannot unmarshal " + std::string(member.type_name()) +
                  " into the member \"" + key + "\" of a workflow request");
    }
    *target = member.get<std::string>();
  }
  return req;
}

}  // namespace veyra::module::workflow::description
