// The records every part of the scripts shares: a script's description (the body of the REST
// answers and the "package.json" of its directory), the request that creates or changes it, its
// state texts and the failures the engine reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/database/models/records.h"
#include "platform/base/error.h"

namespace veyra::module::workflow::description {

inline constexpr const char* kWorkflowRunning = "running";
inline constexpr const char* kWorkflowNotRunning = "not running";

inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrWrongSecret = Error::New("authentication failed");
inline const Error kErrInvalidName = Error::New("invalid name");
// Script names are unique within the tenant.
inline const Error kErrNameTaken = Error::New("script with this name already exists");

struct WorkflowState {
  std::string Status;
  std::string Reason;
};

struct WorkflowDescriptionConfig {
  bool Running = false;
  bool Debug = false;
  // The secret of the current start of the script's process; never stored, never written.
  std::string Secret;
};

struct WorkflowDescription {
  std::string ID;
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Description;
  WorkflowState State;
  std::map<std::string, std::string> Scripts;
  WorkflowDescriptionConfig Config;
  uint64_t Author = 0;

  // The description document: "description" and "title" when not empty, "id", "name" and
  // "state", sorted by key, indented by two spaces, without a trailing line feed.
  std::string MarshalJSON() const;
  database::models::Workflows ToDBWorkflow() const;
  void FromDBWorkflow(const database::models::Workflows& record);
};

using WorkflowDescriptions = std::vector<WorkflowDescription>;

// The list document: an array of description documents, "[]" when empty.
std::string MarshalList(const WorkflowDescriptions& list);

struct WorkflowRequest {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Description;
  uint64_t Author = 0;
  uint64_t TenantID = 0;
};

// Reads the first JSON value of `body` as a request: an object whose members "name", "title" and
// "description" (matched without regard to case) are texts or null, or null itself. Anything else
// fails with the reader's message.
Result<WorkflowRequest> DecodeRequest(std::string_view body);

}  // namespace veyra::module::workflow::description
