#include "module/commander/internal/executor.h"

#include <string>
#include <utility>

#include "common/utils/clock.h"
#include "module/commander/internal/persistence.h"
#include "platform/protobuf/decode.h"

namespace veyra::module::commander::internal {
namespace {

using boot::F;
using google::protobuf::Struct;
using google::protobuf::Value;

enum class PayloadKind { kNone, kStruct, kValue };

PayloadKind KindOf(int type) {
  switch (type) {
    case ::cmd::CreateThingType:
    case ::cmd::ChangeConfigPropertiesType:
    case ::cmd::CreatePropertyType:
    case ::cmd::CloneThingType:
      return PayloadKind::kStruct;
    case ::cmd::WritePropertyType:
    case ::cmd::ScheduleActionType:
    case ::cmd::CancelActionType:
      return PayloadKind::kValue;
    default:
      return PayloadKind::kNone;
  }
}

std::string TypeName(int type) { return protobuf::EnumName(::cmd::CommandType_descriptor(), type); }

std::string IdText(const api::ID& id) {
  return "{" + std::to_string(id.thingid()) + " " + id.name() + "}";
}

class CommandExecutor final : public Executor {
 public:
  explicit CommandExecutor(ExecutorParts parts) : p_(std::move(parts)) {}

  Status Prepare(CommandRequest& request) override {
    if (auto s = ParsePayload(request); !s) {
      return Fail(CodedError(Code::INVALID_ARGUMENT, s.error().Text()));
    }
    ::cmd::Command& command = request.Command;
    if (command.type() == ::cmd::CreateThingType) {
      std::vector<std::string> types = wot::ExtractTypes(*request.Payload.AsStruct());
      auto tech = dependencies::technologies::GetTechnology(types);
      if (!tech) return Fail(CodedError(Code::INVALID_ARGUMENT, tech.error().Text()));
      request.Technology = *tech;
      command.mutable_id()->Clear();
      request.Thing = wot::NewThing(0);
      request.Thing.Type = std::move(types);
      return Ok();
    }
    const uint64_t thing_id = command.id().thingid();
    if (thing_id == 0) return Fail(CodedError(Code::NOT_FOUND, wot::kErrNotFound.Text()));
    auto thing = p_.cache->Get(thing_id);
    if (!thing) return Fail(CodedError(Code::NOT_FOUND, thing.error().Text()));
    request.Thing = std::move(*thing);
    if (command.type() == ::cmd::CloneThingType) {
      const auto& fields = request.Payload.AsStruct()->fields();
      auto name = fields.find("name");
      if (name == fields.end()) {
        return Fail(CodedError(Code::INVALID_ARGUMENT, kErrNewNameRequired.Text()));
      }
      request.Thing.Name =
          name->second.kind_case() == Value::kStringValue ? name->second.string_value() : "";
      request.Thing.Id = 0;
    }
    auto tech = dependencies::technologies::GetTechnology(request.Thing.Type);
    if (!tech) return Fail(CodedError(Code::INVALID_ARGUMENT, tech.error().Text()));
    request.Technology = *tech;
    return Ok();
  }

  Status Execute(CommandRequest& request) override {
    const ::cmd::Command& command = request.Command;
    auto made = p_.factory(request);
    if (!made) {
      p_.logger.Info("error transforming command to events", {F("error", made.error())});
      return Fail(CodedError(Code::INTERNAL, made.error().Text()));
    }
    std::vector<event::Event>& events = *made;

    api::Metadata metadata = command.metadata();
    metadata.set_timestamp(utils::UnixMilli());
    const uint64_t version = request.Thing.Version;
    for (size_t i = 0; i < events.size(); ++i) {
      event::CoreEvent* core = events[i].MutableCore();
      core->set_command_id(command.command_id());
      *core->mutable_metadata() = metadata;
      core->set_last_event(i + 1 == events.size());
      core->set_version(version + i + 1);
      if (auto s = request.Thing.Apply(events[i]); !s) {
        p_.logger.Info("error applying command events",
                       {F("error", s.error()), F("command type", TypeName(command.type())),
                        F("command id", IdText(command.id()))});
        Code code = Code::INTERNAL;
        if (s.error().Is(wot::kErrNotFound)) {
          code = Code::NOT_FOUND;
        } else if (s.error().Is(wot::kErrAlreadyExists)) {
          code = Code::ALREADY_EXISTS;
        } else if (s.error().Is(wot::kErrMalformedName)) {
          code = Code::INVALID_ARGUMENT;
        }
        return Fail(CodedError(code, s.error().Text()));
      }
    }

    if (auto s = p_.validator(request); !s) {
      p_.logger.Info("command validation failed",
                     {F("error", s.error()), F("command type", TypeName(command.type())),
                      F("command id", IdText(command.id()))});
      Code code = s.error().Is(wot::kErrNotFound) ? Code::NOT_FOUND : Code::INVALID_ARGUMENT;
      return Fail(CodedError(code, s.error().Text()));
    }

    if (auto s = p_.database(request, events); !s) {
      if (s.error().Text() == kErrAlreadyFound.Text()) {
        return Fail(CodedError(Code::ALREADY_EXISTS, s.error().Text()));
      }
      if (s.error().Is(kErrNotFound)) return Fail(CodedError(Code::NOT_FOUND, s.error().Text()));
      p_.logger.Error("error persisting changes",
                      {F("error", s.error()), F("command type", TypeName(command.type())),
                       F("command id", IdText(command.id()))});
      return Fail(CodedError(Code::INTERNAL, s.error().Text()));
    }

    for (auto& e : events) {
      VEYRA_TRY(event::EncodePayload(e.GetPayload(), *e.MutableCore()));
      if (auto s = p_.publisher(e.CorePtr()); !s) {
        p_.logger.Error("error publishing changes",
                        {F("error", s.error()), F("command type", TypeName(command.type())),
                         F("command id", IdText(command.id()))});
        return Fail(CodedError(Code::INTERNAL, s.error().Text()));
      }
      // The commander's own view follows what was published; a refusal there changes nothing
      // that was stored.
      if (p_.cache) (void)p_.cache->ApplyEvent(e);
    }
    return Ok();
  }

 private:
  ExecutorParts p_;
};

}  // namespace

Status ParsePayload(CommandRequest& request) {
  const std::string& bytes = request.Command.command();
  switch (KindOf(request.Command.type())) {
    case PayloadKind::kStruct: {
      Struct s;
      VEYRA_TRY(protobuf::Decode(bytes, s));
      request.Payload = internal::Payload(std::move(s));
      return Ok();
    }
    case PayloadKind::kValue: {
      Value v;
      VEYRA_TRY(protobuf::Decode(bytes, v));
      request.Payload = internal::Payload(std::move(v));
      return Ok();
    }
    case PayloadKind::kNone:
      request.Payload = internal::Payload();
      return Ok();
  }
  return Ok();
}

std::unique_ptr<Executor> NewExecutor(ExecutorParts parts) {
  return std::make_unique<CommandExecutor>(std::move(parts));
}

}  // namespace veyra::module::commander::internal
