// Decodes any bytes as the wire messages that carry things' changes: a command and the payload
// it carries, a command's answer, and an event, and also takes the bytes as the encoded payload
// of every event type, as agents and scripts hand them in.
#include "common/event/event.h"

#include <google/protobuf/struct.pb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cmd/command.pb.h"
#include "platform/protobuf/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace protobuf = veyra::protobuf;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  cmd::Command command;
  if (protobuf::Decode(bytes, command)) {
    google::protobuf::Struct s;
    (void)protobuf::Decode(command.command(), s);  // only crashes count
    google::protobuf::Value v;
    (void)protobuf::Decode(command.command(), v);  // only crashes count
  }
  cmd::Response response;
  (void)protobuf::Decode(bytes, response);  // only crashes count

  auto core = std::make_shared<veyra::event::CoreEvent>();
  if (protobuf::Decode(bytes, *core)) (void)veyra::event::NewEvent(core);  // only crashes count

  for (int type = ::event::EventType_MIN; type <= ::event::EventType_MAX; ++type) {
    auto typed = std::make_shared<veyra::event::CoreEvent>();
    typed->set_type(static_cast<::event::EventType>(type));
    typed->set_event(bytes);
    (void)veyra::event::NewEvent(typed);  // only crashes count
  }
  return 0;
}
