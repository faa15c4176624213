// The values of one agent update, gathered so that a client receives them together.
//
// The gateway publishes all events of one update of an agent with the update's time of receipt
// as their common metadata timestamp and the number of events the update produced as their
// `total_number`: written values and events of other things count as well. A cycle is therefore
// keyed by the agent and that timestamp, counts every event that carries a `total_number`, and
// keeps the new values per thing. It is complete when it has counted `total_number` events; it is
// sent early when it has been open for `max_age` (events that the projection refused never come
// by), when the same agent begins a new cycle, or when more than `max_open` cycles are open.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/event/event.h"
#include "platform/base/duration.h"

namespace veyra::module::things::websocket {

// Property name to its new value (none when the update carried none).
using Values = std::map<std::string, std::optional<google::protobuf::Value>>;

class ReadCycles {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives the values of one thing of a finished cycle, one call per thing.
  using Flush = std::function<void(uint64_t thing, const Values& values)>;

  struct Options {
    Duration max_age = std::chrono::seconds(1);
    size_t max_open = 1024;
  };

  ReadCycles(Options options, Flush flush);

  // Counts an event whose `total_number` is not 0; a property update adds its value.
  void Add(const event::Event& e, Clock::time_point now = Clock::now());
  // Sends the cycles that have been open for `max_age` by `now`.
  void Sweep(Clock::time_point now = Clock::now());
  size_t Open() const;

 private:
  struct Key {
    uint64_t agent;
    int64_t timestamp;
    auto operator<=>(const Key&) const = default;
  };
  struct Cycle {
    Clock::time_point opened;
    uint64_t counted = 0;
    std::map<uint64_t, Values> things;
  };
  using Cycles = std::map<Key, Cycle>;

  void Send(Cycles::iterator it);

  const Options options_;
  const Flush flush_;
  // Held while a cycle is sent, so that the cycles of one agent leave in order.
  mutable std::mutex mu_;
  Cycles cycles_;
  // The open cycle of each agent.
  std::map<uint64_t, int64_t> open_of_agent_;
};

}  // namespace veyra::module::things::websocket
