// Sends the commands of the things service and, for those whose answer is the changed object,
// waits until the command's last event has been applied to the projection.
//
// The commander answers once it has stored and published a command's events, but the projection
// learns of them only when they come back over the bus. A waiting command is filed under a fresh
// command id before it leaves, because its last event may be applied before the commander's reply
// arrives; the repository's hook then finds the entry and hands over the stored result.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "cmd/command.pb.h"
#include "common/cmdclient/commando.h"
#include "common/event/event.h"
#include "common/model/wot/thing.h"
#include "module/things/internal/data/documents.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::things::projection {

using data::Payload;
using TimeoutFunc = std::function<Duration()>;

// Sends a command and answers with the commander's reply: {"id": thing id as text, "name": the
// reply's name when there is one}, or the refusal mapped to one of the kErrCommand identities.
class CmdProxy {
 public:
  // `timeout` is the commander's own limit for a command; the call waits a little longer so
  // that the commander's time-out answer, not ours, is what the client sees.
  CmdProxy(cmdclient::SendCommandFunc send, TimeoutFunc timeout);
  Result<Payload> Send(const ::cmd::Command& command) const;
  // The commander's reply itself, refusals mapped as for Send.
  Result<::cmd::Response> Call(const ::cmd::Command& command) const;

 private:
  cmdclient::SendCommandFunc send_;
  TimeoutFunc timeout_;
};

class Synchronizer {
 public:
  Synchronizer(CmdProxy proxy, TimeoutFunc timeout);

  // Deletions, writes and cancellations go straight through the proxy. Every other command gets
  // a new command id and waits for its outcome, at most the commander's time-out counted from
  // the reply; past that it fails with kErrTookTooLong.
  Result<Payload> Send(::cmd::Command command);
  // The repository hook: hands the stored result to the command waiting for this last event.
  void Receive(const event::Event& e, const model::wot::Thing& thing);

  // Waits until `ready` holds, asking it again after each event the projection applies; false
  // when it does not within the commander's time-out. `ready` runs without locks held.
  bool Await(const std::function<bool()>& ready);

  // The commands still waiting, for tests.
  size_t Waiting() const;

 private:
  struct Entry {
    ::cmd::CommandType type;
    std::mutex mu;
    std::condition_variable cv;
    // Set once; a null payload is an outcome too, and so is a document that cannot be written.
    std::optional<Result<Payload>> outcome;
  };

  std::shared_ptr<Entry> Append(const std::string& id, ::cmd::CommandType type);
  void Delete(const std::string& id);

  CmdProxy proxy_;
  TimeoutFunc timeout_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> callbacks_;
  // Events applied so far, for Await.
  std::mutex applied_mu_;
  std::condition_variable applied_cv_;
  uint64_t applied_ = 0;
};

// The outcome the hook makes of a command's last event: the changed property, thing or action
// item, or null when the event names nothing the thing holds.
Result<Payload> Outcome(::cmd::CommandType type, const event::Event& e,
                        const model::wot::Thing& thing);

}  // namespace veyra::module::things::projection
