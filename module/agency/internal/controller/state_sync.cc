/*
 * Passes each incoming state report to the open subscriptions, and lets an operation block until
 * its agent gains or loses a state flag. A subscription queues reports from the moment it is
 * opened, so one that arrives before the wait begins is still seen. Where both mutexes are needed,
 * the synchronizer's is taken before the subscription's; a wait holds only the latter, so it does
 * not hold up other subscriptions.
 */
#include "module/agency/internal/controller/state_sync.h"

#include <algorithm>
#include <chrono>

#include "module/agency/internal/types/errors.h"

namespace veyra::module::agency::controller {

std::shared_ptr<Subscription> StateSynchronizer::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  // After Close a new subscription starts out closed, so a wait on it fails at once instead of
  // running into the time-out.
  sub->closed_ = closed_;
  subs_.insert(sub);
  return sub;
}

void StateSynchronizer::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mu_);
  subs_.erase(sub);
}

void StateSynchronizer::PushInitial(Subscription& sub, uint64_t agent, models::StateType status) {
  std::lock_guard lock(sub.mu_);
  sub.reports_.push_back({agent, status});
  sub.cv_.notify_all();
}

uint64_t StateSynchronizer::UpdateState(uint64_t agent, const models::AgentState& state) {
  std::lock_guard lock(mu_);
  // Counted under the mutex, so the numbers follow the order in which reports enter the queues; a
  // report that a full queue drops is counted too.
  const uint64_t number = ++reports_;
  for (const auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mu_);
    if (sub->reports_.size() >= Subscription::kCapacity) continue;
    sub->reports_.push_back({agent, state.Status});
    sub->cv_.notify_all();
  }
  return number;
}

uint64_t StateSynchronizer::Reports() const { return reports_.load(); }

Status StateSynchronizer::WaitForState(const models::Agents& agent, types::AgentStateBit bit,
                                       Subscription& sub, bool removed) const {
  models::Agents probe = agent;
  if (!probe.ControllerID || probe.ControllerID->empty()) probe.ControllerID = "controller";
  // With a quiet period of 300 ms the whole wait is limited to 3 s.
  const auto deadline = std::chrono::steady_clock::now() + quiet_ * kQuietPeriodsAtMost;
  std::unique_lock lock(sub.mu_);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(types::kErrTimeOut);
    if (!sub.cv_.wait_until(lock, std::min(deadline, now + quiet_),
                            [&] { return sub.closed_ || !sub.reports_.empty(); })) {
      return Fail(types::kErrTimeOut);
    }
    // Checked before the queue is read, so closing wins over reports still waiting in it.
    if (sub.closed_) return Fail(types::kErrAgentTerminated);
    Subscription::Report report = sub.reports_.front();
    sub.reports_.pop_front();
    if (report.agent != agent.ID) continue;
    probe.State.Status = report.status;
    const bool set = types::HasFlag(types::AgentGeneralState(probe), bit);
    // Without `removed` the bit must be set, with it the bit must be clear. Reports behind the
    // matching one stay queued for the next wait on this subscription.
    if (set != removed) return Ok();
  }
}

void StateSynchronizer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& sub : subs_) {
    std::lock_guard sub_lock(sub->mu_);
    sub->closed_ = true;
    sub->cv_.notify_all();
  }
}

}  // namespace veyra::module::agency::controller
