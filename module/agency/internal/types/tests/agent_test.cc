/*
 * Checks the state rules of an agent through tables of cases, then its token and unassignment. Row
 * builds the stored record each case starts from, with "before" as its reason, so an expected
 * "before" means that the old reason survived.
 */
#include "module/agency/internal/types/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::module::agency::types {
namespace {

models::Agents Row(bool controller, int32_t status, std::string reason = "before") {
  models::Agents r;
  // Without this the reference stays unset, which is a different input from the empty id tested
  // further down.
  if (controller) r.ControllerID = "c1";
  r.State = {status, std::move(reason)};
  return r;
}

TEST(AgentGeneralState, FollowsStatusAndController) {
  struct Case {
    int32_t status;
    // The expected bits for the same status with a controller and without one.
    AgentStateBit with, without;
  };
  const AgentStateBit kAll = kBitAssigned | kBitInstalled | kBitRunning;
  const AgentStateBit kInst = kBitAssigned | kBitInstalled;
  // STARTED, CONNECTED and STOPPING keep all bits without a controller, while DISCONNECTED falls
  // to unassigned. 19 and -1 take the default branch, so an unexpected stored number reads as
  // unassigned instead of failing.
  const std::vector<Case> cases = {
      {::agency::UNKNOWN, kBitAssigned, kBitUnassigned},
      {::agency::UNASSIGNED, kBitUnassigned, kBitUnassigned},
      {::agency::ASSIGNED, kBitAssigned, kBitUnassigned},
      {::agency::CONNECTED, kAll, kAll},
      {::agency::DISCONNECTED, kAll, kBitUnassigned},
      {::agency::DOWNLOADING, kBitAssigned, kBitUnassigned},
      {::agency::INSTALLED, kInst, kBitUnassigned},
      {::agency::STARTED, kAll, kAll},
      {::agency::STOPPING, kAll, kAll},
      {::agency::STOPPED, kInst, kBitUnassigned},
      {::agency::DELETED, kBitAssigned, kBitUnassigned},
      {::agency::STREAMING, kBitUnassigned, kBitUnassigned},
      {::agency::PROCESS_EXITED, kInst, kBitUnassigned},
      {::agency::NOT_FOUND, kBitAssigned, kBitUnassigned},
      {19, kBitUnassigned, kBitUnassigned},
      {-1, kBitUnassigned, kBitUnassigned},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentGeneralState(Row(true, c.status)), c.with) << c.status;
    // The status is printed on failure because the loop gives every case the same source line.
    EXPECT_EQ(AgentGeneralState(Row(false, c.status)), c.without) << c.status;
  }
  // An empty controller id counts as none.
  models::Agents empty = Row(false, ::agency::STOPPED);
  // The optional is set but holds an empty text, so a check for presence alone would yield
  // assigned and installed for STOPPED.
  empty.ControllerID = "";
  EXPECT_EQ(AgentGeneralState(empty), kBitUnassigned);
}

TEST(PreFilterState, MapsReportsOntoTheAgent) {
  struct Case {
    bool controller;
    int32_t current;
    models::AgentState reported;
    // The state expected from the filter, given the current status and the report. For example,
    // CONNECTED without a controller still counts as installed, so NOT_FOUND gives DELETED there,
    // but STOPPED without one gives UNASSIGNED.
    models::AgentState stored;
  };
  const std::vector<Case> cases = {
      // NOT_FOUND keeps the reason and maps by the general state.
      {true, ::agency::STOPPED, {::agency::NOT_FOUND, "gone"}, {::agency::DELETED, "before"}},
      {true, ::agency::STARTED, {::agency::NOT_FOUND, "gone"}, {::agency::DELETED, "before"}},
      {true, ::agency::INSTALLING, {::agency::NOT_FOUND, ""}, {::agency::INSTALLING, "before"}},
      {false, ::agency::STOPPED, {::agency::NOT_FOUND, "x"}, {::agency::UNASSIGNED, "before"}},
      {false, ::agency::CONNECTED, {::agency::NOT_FOUND, "x"}, {::agency::DELETED, "before"}},
      // STARTED never lowers CONNECTED, and its reason is dropped.
      {true, ::agency::CONNECTED, {::agency::STARTED, "up"}, {::agency::CONNECTED, "before"}},
      {true, ::agency::STOPPED, {::agency::STARTED, "up"}, {::agency::STARTED, "up"}},
      // An empty reason keeps the current one.
      {true, ::agency::STOPPED, {::agency::INSTALLED, ""}, {::agency::INSTALLED, "before"}},
  };
  for (const auto& c : cases) {
    models::Agents row = Row(c.controller, c.current);
    // The filter returns the new state and leaves the row alone, so the row is built afresh only
    // to vary the input.
    auto got = PreFilterState(row, c.reported);
    EXPECT_EQ(got.Status, c.stored.Status) << c.current << " " << c.reported.Status;
    EXPECT_EQ(got.Reason, c.stored.Reason) << c.current << " " << c.reported.Status;
  }
}

TEST(Agent, TokensAndUnassign) {
  Agent a;
  a.record = Row(true, ::agency::STARTED);
  ASSERT_TRUE(a.GenToken());
  // A copy, since the next GenToken overwrites the field.
  std::string first = a.record.Token;
  ASSERT_TRUE(a.GenToken());
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(a.record.Token.size(), 36u);
  EXPECT_NE(first, a.record.Token);

  a.Unassign();
  // The reference is reset, and the accessor turns that into an empty text.
  EXPECT_EQ(a.ControllerID(), "");
  EXPECT_EQ(a.record.State.Status, ::agency::UNASSIGNED);
  EXPECT_EQ(a.record.State.Reason, "Agent has been unassigned");
}

}  // namespace
}  // namespace veyra::module::agency::types
