// Fans the state reports of controllers out to the operations that wait for an agent to reach a
// state (installed, running, no longer running).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "agency/agency.pb.h"
#include "common/database/models/records.h"
#include "module/agency/internal/types/agent.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::agency::controller {

namespace models = ::veyra::database::models;

// One open subscription: the reports since it was opened, up to 1000 (later ones are dropped
// while it is full).
class Subscription {
 public:
  struct Report {
    uint64_t agent = 0;
    models::StateType status = 0;
  };
  static constexpr size_t kCapacity = 1000;

 private:
  friend class StateSynchronizer;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> reports_;
  bool closed_ = false;
};

class StateSynchronizer {
 public:
  // `quiet`: how long a wait lasts without any report. Reports of other agents start the quiet
  // period afresh, so a wait also ends after `kQuietPeriodsAtMost` quiet periods in all.
  static constexpr int kQuietPeriodsAtMost = 10;
  explicit StateSynchronizer(Duration quiet) : quiet_(quiet) {}

  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);
  // The answer to the waiting operation's own command, as its first report.
  static void PushInitial(Subscription& sub, uint64_t agent, models::StateType status);
  // Puts the report into every open subscription; a full one drops it. Returns the report's
  // number: reports are counted from 1 in the order they arrive.
  uint64_t UpdateState(uint64_t agent, const models::AgentState& state);
  // How many reports have arrived so far.
  uint64_t Reports() const;
  // Waits until a report for `agent` has `bit` set (with `removed`: no longer set), counting the
  // agent as one with a controller. kErrTimeOut after a quiet period without any report or after
  // kQuietPeriodsAtMost quiet periods in all; kErrAgentTerminated once the synchronizer is closed.
  Status WaitForState(const models::Agents& agent, types::AgentStateBit bit, Subscription& sub,
                      bool removed) const;
  // Ends every wait, now and later.
  void Close();

 private:
  const Duration quiet_;
  std::mutex mu_;
  std::set<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
  std::atomic<uint64_t> reports_{0};
};

}  // namespace veyra::module::agency::controller
