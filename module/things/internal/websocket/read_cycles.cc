/*
 * Gathers events into cycles under one mutex and hands the values of a finished cycle to the flush
 * callback. Add and Sweep decide when a cycle ends, and both go through Send, which removes it
 * from the two maps before flushing. The callback runs with the mutex held, so it must not call
 * back into Add, Sweep or Open.
 */
#include "module/things/internal/websocket/read_cycles.h"

#include <utility>

namespace veyra::module::things::websocket {

ReadCycles::ReadCycles(Options options, Flush flush)
    : options_(options), flush_(std::move(flush)) {}

void ReadCycles::Add(const event::Event& e, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Key key{e.Metadata().agentid(), e.Metadata().timestamp()};
  auto it = cycles_.find(key);
  if (it == cycles_.end()) {
    // An agent has at most one open cycle, so one found here has another timestamp and must leave
    // before the new one is stored.
    if (auto open = open_of_agent_.find(key.agent); open != open_of_agent_.end()) {
      Send(cycles_.find(Key{key.agent, open->second}));
    }
    if (cycles_.size() >= options_.max_open) {
      auto oldest = cycles_.begin();
      for (auto c = cycles_.begin(); c != cycles_.end(); ++c) {
        if (c->second.opened < oldest->second.opened) oldest = c;
      }
      // With `max_open` 0 and no cycles, `oldest` is end(), which Send ignores.
      Send(oldest);
    }
    it = cycles_.emplace(key, Cycle{.opened = now, .counted = 0, .things = {}}).first;
    open_of_agent_[key.agent] = key.timestamp;
  }
  Cycle& cycle = it->second;
  ++cycle.counted;
  if (e.Type() == ::event::PropertyUpdatedType) {
    const api::ValueUpdated& update = e.AsValueUpdated();
    std::optional<google::protobuf::Value> value;
    if (update.has_value()) value = update.value();
    cycle.things[e.ThingId()][e.Name()] = std::move(value);
  }
  if (cycle.counted >= e.TotalNumber()) Send(it);
}

void ReadCycles::Sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = cycles_.begin(); it != cycles_.end();) {
    // Send erases `it`, so its successor is taken first.
    auto next = std::next(it);
    if (now - it->second.opened >= options_.max_age) Send(it);
    it = next;
  }
}

size_t ReadCycles::Open() const {
  std::lock_guard lock(mu_);
  return cycles_.size();
}

void ReadCycles::Send(Cycles::iterator it) {
  if (it == cycles_.end()) return;
  Cycle cycle = std::move(it->second);
  if (auto open = open_of_agent_.find(it->first.agent);
      open != open_of_agent_.end() && open->second == it->first.timestamp) {
    open_of_agent_.erase(open);
  }
  cycles_.erase(it);
  for (const auto& [thing, values] : cycle.things) flush_(thing, values);
}

}  // namespace veyra::module::things::websocket
