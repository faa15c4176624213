#include "module/commander/internal/executor.h"

#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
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
    // A thing that an earlier command of the running group changed is taken as that command
    // left it: the repository follows only once the group is stored and published.
    if (auto staged = group_view_.find(thing_id); staged != group_view_.end()) {
      if (!staged->second) return Fail(CodedError(Code::NOT_FOUND, wot::kErrNotFound.Text()));
      request.Thing = *staged->second;
    } else {
      auto thing = p_.cache->Get(thing_id);
      if (!thing) return Fail(CodedError(Code::NOT_FOUND, thing.error().Text()));
      request.Thing = std::move(*thing);
    }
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
    std::vector<event::Event> events;
    VEYRA_TRY(InGroup([&] { return Stage(request, events); }));
    std::optional<Error> failure = Encode(request, events);
    if (!failure) failure = Publish({&events});
    if (failure) return Fail(*failure);
    Follow(std::move(events));
    return Ok();
  }

  // The group's commands are prepared and stored in one transaction, each in a savepoint of its
  // own; once that transaction is committed, the events of the stored ones are published in
  // arrival order. A group whose commit fails fails every command that was stored in it.
  std::vector<std::optional<Error>> RunGroup(const std::vector<CommandRequest*>& group) override {
    std::vector<std::optional<Error>> out(group.size());
    std::vector<std::vector<event::Event>> events(group.size());
    group_view_.clear();
    Status stored = InGroup([&]() -> Status {
      for (size_t i = 0; i < group.size(); ++i) {
        out[i] = Guarded([&]() -> Status {
          CommandRequest& request = *group[i];
          if (auto s = Prepare(request); !s) {
            p_.logger.Debug("error during command preparation", {F("error", s.error())});
            return s;
          }
          VEYRA_TRY(Stage(request, events[i]));
          const bool deleted = request.Command.type() == ::cmd::DeleteThingType;
          group_view_.insert_or_assign(request.Thing.Id,
                                       deleted ? std::nullopt : std::optional(request.Thing));
          return Ok();
        });
      }
      return Ok();
    });
    group_view_.clear();
    if (!stored) {
      persist_errors_.Error(p_.logger, "error persisting changes", {F("error", stored.error())},
                            stored.error().Text());
    }
    // The stored commands' events go to the bus in one hand-over, in arrival order.
    std::vector<size_t> stored_ones;
    std::vector<const std::vector<event::Event>*> batch;
    for (size_t i = 0; i < group.size(); ++i) {
      if (out[i]) continue;
      if (!stored) {
        out[i] = CodedError(Code::INTERNAL, stored.error().Text());
        continue;
      }
      out[i] = Guarded([&]() -> Status {
        if (auto failure = Encode(*group[i], events[i])) return Fail(*failure);
        return Ok();
      });
      if (out[i]) continue;
      stored_ones.push_back(i);
      batch.push_back(&events[i]);
    }
    if (batch.empty()) return out;
    if (auto failure = Publish(batch)) {
      for (size_t i : stored_ones) out[i] = failure;
      return out;
    }
    std::vector<event::Event> published;
    for (size_t i : stored_ones) {
      std::move(events[i].begin(), events[i].end(), std::back_inserter(published));
    }
    Follow(std::move(published));
    return out;
  }

 private:
  Status InGroup(const std::function<Status()>& body) { return p_.group ? p_.group(body) : body(); }

  // `fn`'s failure; an exception is a failure of this command alone.
  std::optional<Error> Guarded(const std::function<Status()>& fn) {
    try {
      Status s = fn();
      if (s) return std::nullopt;
      return s.error();
    } catch (const std::exception& ex) {
      p_.logger.Error("command failed unexpectedly", {F("error", std::string(ex.what()))});
      return CodedError(Code::INTERNAL, ex.what());
    } catch (...) {
      p_.logger.Error("command failed unexpectedly");
      return CodedError(Code::INTERNAL, "internal error");
    }
  }

  // Events, apply, validate, store.
  Status Stage(CommandRequest& request, std::vector<event::Event>& out) {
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
        } else if (s.error().Is(wot::kErrMalformedName) ||
                   s.error().Is(wot::kErrActionItemClosed)) {
          // A result or cancellation for an item that is closed already is the caller's
          // mistake, answered with the thing model's text.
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
      persist_errors_.Error(p_.logger, "error persisting changes",
                            {F("error", s.error()), F("command type", TypeName(command.type())),
                             F("command id", IdText(command.id()))},
                            s.error().Text());
      return Fail(CodedError(Code::INTERNAL, s.error().Text()));
    }
    out = std::move(events);
    return Ok();
  }

  // Writes each event's payload into its core, ready for the bus.
  std::optional<Error> Encode(const CommandRequest& request, std::vector<event::Event>& events) {
    for (auto& e : events) {
      if (auto s = event::EncodePayload(e.GetPayload(), *e.MutableCore()); !s) {
        const ::cmd::Command& command = request.Command;
        p_.logger.Error("error publishing changes",
                        {F("error", s.error()), F("command type", TypeName(command.type())),
                         F("command id", IdText(command.id()))});
        return CodedError(Code::INTERNAL, s.error().Text());
      }
    }
    return std::nullopt;
  }

  // Publishes the events of the given commands, in order, with one call of the publisher.
  std::optional<Error> Publish(const std::vector<const std::vector<event::Event>*>& commands) {
    std::vector<std::shared_ptr<const event::CoreEvent>> cores;
    for (const auto* events : commands) {
      for (const auto& e : *events) cores.push_back(e.CorePtr());
    }
    try {
      if (auto s = p_.publisher(cores); !s) {
        p_.logger.Error("error publishing changes", {F("error", s.error())});
        return CodedError(Code::INTERNAL, s.error().Text());
      }
    } catch (const std::exception& ex) {
      p_.logger.Error("command failed unexpectedly", {F("error", std::string(ex.what()))});
      return CodedError(Code::INTERNAL, ex.what());
    }
    return std::nullopt;
  }

  // The commander's own view follows what was published, in one hand-over per group rather
  // than a wait on the repository's thread per event; a refusal there changes nothing that
  // was stored.
  void Follow(std::vector<event::Event> published) {
    if (p_.cache && !published.empty())
      (void)p_.cache->ApplyEvents(std::move(published));  // nothing stored changes
  }

  ExecutorParts p_;
  // A database that cannot be written (an outage, a lost claim) fails every command at the
  // clients' rate: each cause is logged once, then counted once a minute.
  boot::RateLimited persist_errors_{std::chrono::minutes(1)};
  // Things changed by the running group's stored commands; none for a deleted thing.
  std::unordered_map<uint64_t, std::optional<wot::Thing>> group_view_;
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
