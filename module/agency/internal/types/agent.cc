/*
 * Derives an agent's general state from its controller reference and stored status, and filters
 * reported states through that result. Agent::SetState passes each report to PreFilterState, which
 * asks AgentGeneralState only for NOT_FOUND; Unassign writes the state directly.
 */
#include "module/agency/internal/types/agent.h"

#include "common/utils/random.h"

namespace veyra::module::agency::types {
namespace {

// ControllerID() returns a reference, so the empty result needs an object that outlives the call.
const std::string kNoController;

}  // namespace

AgentStateBit AgentGeneralState(const models::Agents& record) {
  const bool controller = record.ControllerID && !record.ControllerID->empty();
  switch (record.State.Status) {
    case ::agency::CONNECTED:
    case ::agency::STARTED:
    case ::agency::STOPPING:
      return kBitAssigned | kBitInstalled | kBitRunning;
    case ::agency::DISCONNECTED:
      // Without a controller, a disconnected agent counts as unassigned, while the connected and
      // started group above keeps its bits either way.
      return controller ? kBitAssigned | kBitInstalled | kBitRunning : kBitUnassigned;
    case ::agency::UNKNOWN:
    case ::agency::ASSIGNED:
    case ::agency::INSTALLING:
    case ::agency::DOWNLOADING:
    case ::agency::DECOMPRESSING:
    case ::agency::DELETED:
    case ::agency::INSTALL_FAILED:
    case ::agency::NOT_FOUND:
      return controller ? kBitAssigned : kBitUnassigned;
    case ::agency::INSTALLED:
    case ::agency::STARTING:
    case ::agency::STOPPED:
    case ::agency::STARTUP_FAILED:
    case ::agency::PROCESS_EXITED:
      return controller ? kBitAssigned | kBitInstalled : kBitUnassigned;
    default:  // UNASSIGNED, STREAMING and numbers without a name
      return kBitUnassigned;
  }
}

models::AgentState PreFilterState(const models::Agents& record,
                                  const models::AgentState& reported) {
  const models::AgentState& current = record.State;
  if (reported.Status == ::agency::NOT_FOUND) {
    AgentStateBit flag = AgentGeneralState(record);
    // Installed is tested before assigned because installed agents carry both bits: STOPPED with a
    // controller gives 2 | 4 = 6 and becomes DELETED, INSTALLING gives 2 and stays as it is.
    if (HasFlag(flag, kBitInstalled)) return {::agency::DELETED, current.Reason};
    if (HasFlag(flag, kBitAssigned)) return current;
    return {::agency::UNASSIGNED, current.Reason};
  }
  // Returns the whole current state, so the report's reason is dropped as well.
  if (reported.Status == ::agency::STARTED && current.Status == ::agency::CONNECTED) return current;
  return {reported.Status, reported.Reason.empty() ? current.Reason : reported.Reason};
}

const std::string& Agent::ControllerID() const {
  return record.ControllerID ? *record.ControllerID : kNoController;
}

Status Agent::GenToken() {
  auto token = utils::RandomUuid();
  // Returns before the assignment, which keeps the old token.
  if (!token) return Fail(token.error());
  record.Token = std::move(*token);
  return Ok();
}

void Agent::Unassign() {
  record.ControllerID.reset();
  record.State = {::agency::UNASSIGNED, kReasonUnassigned};
}

}  // namespace veyra::module::agency::types
