// Holds back the events of a registered synchronous command from the agents' command streams
// and answers its request once the command's last event is applied.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/event/event.h"
#include "common/model/wot/thing.h"
#include "platform/base/error.h"

namespace veyra::module::gateway::internal {

class Interceptor {
 public:
  // Called with the last event and the thing after it; a failure hands the held events on.
  using Answer = std::function<Status(const event::Event&, const model::wot::Thing&)>;
  using Next = std::function<void(const event::Event&, const model::wot::Thing&)>;

  void Subscribe(const std::string& command_id, Answer answer);
  void Unsubscribe(const std::string& command_id);
  // True when the event belongs to a registered command and was held back.
  bool Intercept(const event::Event& e, const model::wot::Thing& thing, const Next& next);

 private:
  struct Held {
    Answer answer;
    std::vector<std::pair<event::Event, model::wot::Thing>> replay;
  };
  std::mutex mu_;
  std::map<std::string, Held> held_;
};

}  // namespace veyra::module::gateway::internal
