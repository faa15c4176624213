/*
 * Collects the events of a subscribed command under its id until the last one, then calls the
 * answer; if that fails, the collected events go to `next` in arrival order, the last included.
 */
#include "module/gateway/internal/interceptor.h"

namespace veyra::module::gateway::internal {

void Interceptor::Subscribe(const std::string& command_id, Answer answer) {
  std::lock_guard lock(mu_);
  held_[command_id] = Held{std::move(answer), {}};
}

void Interceptor::Unsubscribe(const std::string& command_id) {
  std::lock_guard lock(mu_);
  held_.erase(command_id);
}

bool Interceptor::Intercept(const event::Event& e, const model::wot::Thing& thing,
                            const Next& next) {
  if (e.CommandId().empty()) return false;
  Answer answer;
  std::vector<std::pair<event::Event, model::wot::Thing>> replay;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(e.CommandId());
    if (it == held_.end()) return false;
    it->second.replay.emplace_back(e, thing.Clone());
    if (!e.LastEvent()) return true;
    answer = it->second.answer;
    // Taken out and erased under the lock, so that `answer` and `next` run without it and a later
    // event with this id passes through.
    replay = std::move(it->second.replay);
    held_.erase(it);
  }
  // The answer queues on the request's own stream and never waits for the agent.
  if (!answer(e, thing)) {
    for (const auto& [held, copy] : replay) next(held, copy);
  }
  return true;
}

}  // namespace veyra::module::gateway::internal
