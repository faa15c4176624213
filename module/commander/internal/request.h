// One command on its way through the commander, and the steps that execution joins.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cmd/command.pb.h"
#include "common/dependencies/technologies/repository.h"
#include "common/event/event.h"
#include "common/model/wot/thing.h"
#include "google/rpc/code.pb.h"
#include "platform/base/error.h"

namespace veyra::module::commander::internal {

namespace wot = veyra::model::wot;
using Code = ::google::rpc::Code;
using Technology = dependencies::technologies::Technology;

// The decoded payload of a command: a Struct, a Value or nothing.
class Payload {
 public:
  Payload() = default;
  explicit Payload(google::protobuf::Struct s) : msg_(std::move(s)) {}
  explicit Payload(google::protobuf::Value v) : msg_(std::move(v)) {}

  const google::protobuf::Struct* AsStruct() const {
    return std::get_if<google::protobuf::Struct>(&msg_);
  }
  google::protobuf::Struct* MutableStruct() { return std::get_if<google::protobuf::Struct>(&msg_); }
  const google::protobuf::Value* AsValue() const {
    return std::get_if<google::protobuf::Value>(&msg_);
  }
  const google::protobuf::Message* Msg() const {
    if (const auto* s = AsStruct()) return s;
    if (const auto* v = AsValue()) return v;
    return nullptr;
  }

 private:
  std::variant<std::monostate, google::protobuf::Struct, google::protobuf::Value> msg_;
};

// Owned by the worker from the moment it takes the command until the answer is given.
struct CommandRequest {
  ::cmd::Command Command;
  internal::Payload Payload;
  // A private copy of the stored thing, or the new thing being created.
  wot::Thing Thing;
  std::shared_ptr<const internal::Technology> Technology;
};

// A failure that carries the status code of the commander's answer.
Error CodedError(Code code, std::string text);
// The code a failure was given by CodedError; none for any other failure.
std::optional<Code> CodeOf(const Error& error);

// Publishes events in the order given.
using Publisher =
    std::function<Status(const std::vector<std::shared_ptr<const event::CoreEvent>>&)>;
using Validator = std::function<Status(const CommandRequest&)>;
using EventFactory = std::function<Result<std::vector<event::Event>>(CommandRequest&)>;
using Persistence = std::function<Status(CommandRequest&, std::vector<event::Event>&)>;

// Runs `body` as one group whose stored changes become durable together (one transaction).
using GroupRunner = std::function<Status(const std::function<Status()>& body)>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Status Prepare(CommandRequest& request) = 0;
  virtual Status Execute(CommandRequest& request) = 0;
  // Runs the commands of one group in their order and gives each its outcome (none: done).
  // This one prepares and executes them one after another.
  virtual std::vector<std::optional<Error>> RunGroup(const std::vector<CommandRequest*>& group);
};

// The sender of a command; empty without metadata.
inline const std::string& SenderOf(const ::cmd::Command& command) {
  return command.metadata().senderid();
}

}  // namespace veyra::module::commander::internal
