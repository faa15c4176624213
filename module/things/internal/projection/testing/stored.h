// A stored thing and a commander for the tests of the things service's CSV import and routes.
#pragma once

#include <google/rpc/code.pb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cmd/command.pb.h"
#include "common/cmdclient/commando.h"
#include "common/model/wot/tests/events.h"
#include "common/model/wot/thing.h"

namespace veyra::module::things::projection::testing {

// "tank" (id 1, of the type "virtual.virtual") with the float64 property "level": minimum 0.5,
// the attribute "interval" 1000000.
inline model::wot::Thing Tank() {
  model::wot::Thing tank = model::wot::NewThing(1);
  tank.Name = "tank";
  tank.Type = {"virtual.virtual"};
  model::wot::PropertyDefinition level{.Name = "level", .Type = model::wot::DataType::kFloat64};
  level.Minimum.Set(model::wot::testing::J("0.5"));
  level.Attributes.emplace("interval", model::wot::testing::J("1000000"));
  tank.Properties.emplace("level", model::wot::Property(1, std::move(level)));
  return tank;
}

// A commander that records every command and answers it as done, without events.
class RecordingCommander {
 public:
  cmdclient::SendCommandFunc Func() {
    return [this](const Context&, const ::cmd::Command& cmd) -> Result<::cmd::Response> {
      std::lock_guard lock(mu_);
      sent_.push_back(cmd);
      ::cmd::Response reply;
      reply.set_status(conflict && conflict(cmd) ? google::rpc::ALREADY_EXISTS : google::rpc::OK);
      *reply.mutable_id() = cmd.id();
      return reply;
    };
  }
  std::vector<::cmd::Command> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Commands for which it answers ALREADY_EXISTS, as when another client was first.
  std::function<bool(const ::cmd::Command&)> conflict;

  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<::cmd::Command> sent_;
};

}  // namespace veyra::module::things::projection::testing
