// An agent as the agency keeps it in memory: the stored row, the things it manages and, for
// agents read at start, its tenant. Also the general state derived from the reported state and
// the filter every reported state passes before it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agency/agency.pb.h"
#include "common/database/models/identity.h"
#include "common/database/models/records.h"
#include "platform/base/error.h"

namespace veyra::module::agency::types {

namespace models = ::veyra::database::models;

// One thing an agent manages, as far as the agency needs it.
struct Thing {
  uint64_t ID = 0;
  std::string Name;
  std::string ThingTypes;  // as stored: the first type begins the text
  uint64_t Version = 0;
  std::string Title;
  std::string Description;
  uint64_t TenantID = 0;
};

// The general state: which of four facts hold for an agent.
using AgentStateBit = uint32_t;
inline constexpr AgentStateBit kBitUnassigned = 1;
inline constexpr AgentStateBit kBitAssigned = 2;
inline constexpr AgentStateBit kBitInstalled = 4;
inline constexpr AgentStateBit kBitRunning = 8;

inline bool HasFlag(AgentStateBit set, AgentStateBit bit) { return (set & bit) != 0; }

// Follows from the controller reference and the stored status; never stored itself.
AgentStateBit AgentGeneralState(const models::Agents& record);

// The state to store when `reported` arrives for the agent `record` (as it is before the report).
// NOT_FOUND maps onto the agent's situation and keeps its reason; STARTED does not lower a
// CONNECTED agent; an empty reason keeps the current one.
models::AgentState PreFilterState(const models::Agents& record, const models::AgentState& reported);

inline constexpr const char* kReasonUnassigned = "Agent has been unassigned";

struct Agent {
  models::Agents record;
  // In ascending id order once the cache has assigned things.
  std::vector<Thing> things;
  // The owning tenant's row; present only for agents read from the database at start.
  std::optional<models::Tenant> tenant;
  // How many state reports had arrived (the synchronizer's count) when a report or a command's
  // answer last set the state: a report that arrived before that is older than the state.
  uint64_t state_reports = 0;

  uint64_t ID() const { return record.ID; }
  const std::string& ControllerID() const;
  AgentStateBit Flag() const { return AgentGeneralState(record); }
  bool HasFlag(AgentStateBit bit) const { return types::HasFlag(Flag(), bit); }
  // Stores the filtered form of `state`.
  void SetState(const models::AgentState& state) { record.State = PreFilterState(record, state); }
  // A fresh random token; on a failure of the random source the old token stays.
  Status GenToken();
  // No controller and UNASSIGNED, without the filter.
  void Unassign();
};

}  // namespace veyra::module::agency::types
