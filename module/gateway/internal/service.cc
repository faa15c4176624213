/*
 * Serves the agents' gRPC calls, turning reports into stored and published events and change
 * requests into commands. A call is first authenticated against the registry and the database; its
 * handler then works with the agent found. Reports run on the calling gRPC thread, while command
 * requests go to the worker pool because they wait for the commander. A synchronous request also
 * subscribes to its command's last event before the command is sent, and its stream is ended by
 * whichever comes first: that event, a failure, the time bound or a cancel. Authentication
 * failures become gRPC statuses; most later refusals travel inside an Ack or an ERROR status
 * command.
 */
#include "module/gateway/internal/service.h"

#include <grpcpp/alarm.h>
#include <openssl/crypto.h>

#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "common/event/event.h"
#include "common/utils/clock.h"
#include "common/utils/multi_error.h"
#include "common/utils/random.h"
#include "module/gateway/internal/commands.h"
#include "module/gateway/internal/errors.h"
#include "platform/grpc/backstop.h"
#include "platform/protobuf/decode.h"

namespace veyra::module::gateway::internal {

using ::gateway::CommandRequest;

namespace {

// A version: up to four numbers and whether a pre-release suffix follows them.
struct Version {
  // ParseVersion pads this to exactly four entries, which Compare relies on when it indexes 0 to
  // 3.
  std::vector<uint64_t> numbers;
  bool pre_release = false;
};

// Accepts alpha, beta, rc or dev in any letter case, then an optional dot and optional digits.
// "RC1", "rc.1" and "beta" pass; "rc.1.2" and "rcx" do not.
bool PreReleaseWord(std::string_view suffix) {
  std::string lower;
  for (char c : suffix) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"alpha", "beta", "rc", "dev"}) {
    if (lower.rfind(word, 0) != 0) continue;
    std::string_view rest = std::string_view(lower).substr(word.size());
    if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    bool digits = true;
    for (char c : rest) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return false;
}

// Reads an optional v, then dot-separated numbers, and cuts off a pre-release suffix at the first
// dash. "v2.1-rc.1" gives {2, 1, 0, 0} with pre_release set; an unknown suffix makes the whole
// text invalid.
std::optional<Version> ParseVersion(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!PreReleaseWord(text.substr(dash + 1))) return std::nullopt;
    v.pre_release = true;
    text = text.substr(0, dash);
  }
  while (true) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // An empty piece, as in "2..1" or after a trailing dot, and a number too large for 64 bits
    // both end here.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    v.numbers.push_back(n);
    text.remove_prefix(end - text.data());
    if (text.empty()) break;
    // Text left after a number must be a dot, and after the fourth number nothing may follow.
    if (text.front() != '.' || v.numbers.size() == 4) return std::nullopt;
    text.remove_prefix(1);
  }
  v.numbers.resize(4, 0);
  return v;
}

// Negative, zero or positive as a is below, equal to or above b.
int Compare(const Version& a, const Version& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (a.numbers[i] != b.numbers[i]) return a.numbers[i] < b.numbers[i] ? -1 : 1;
  }
  // With equal numbers a pre-release sorts below its release: 2.2.0-rc1 is below 2.2.0. Two
  // pre-releases of the same numbers compare as equal, since the suffix itself is not kept.
  if (a.pre_release != b.pre_release) return a.pre_release ? -1 : 1;
  return 0;
}

// The sizes must match first because CRYPTO_memcmp reads the same length from both buffers; its
// running time does not depend on where the contents differ.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

::grpc::Status Refuse(::grpc::StatusCode code, const Error& err) {
  return ::grpc::Status(code, err.Text());
}

std::optional<std::string> First(const ::grpc::CallbackServerContext& ctx, const char* key) {
  const auto& md = ctx.client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
  // Metadata values are not null-terminated, so the length is passed on; the copy outlives the
  // call's context.
  return std::string(it->second.data(), it->second.size());
}

api::Metadata MetadataOf(const Identity& agent) {
  api::Metadata md;
  md.set_timestamp(utils::UnixMilli());
  md.set_senderid("gateway");
  md.set_agentid(agent.id);
  md.set_tenantid(agent.tenant);
  return md;
}

api::Ack AckOf(api::ResponseStatus status, const std::string& msg = "") {
  api::Ack ack;
  ack.set_status(status);
  ack.set_msg(msg);
  return ack;
}

// A command request the worker refused.
::grpc::Status Busy() {
  return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "gateway busy");
}

std::string NotAllowed(uint64_t thing) {
  return kErrAgentMissingPermission.Text() + " " + std::to_string(thing);
}

std::string Unsupported(int type) {
  return kErrReqTypeUnsupported.Text() + ": " + std::to_string(type);
}

// The answer stream of a synchronous request: writes what it is given in order, then ends with
// OK. It owns itself until gRPC is done with it.
class SyncAnswer final : public ::grpc::ServerWriteReactor<::gateway::AgentCommand>,
                         public std::enable_shared_from_this<SyncAnswer> {
 public:
  explicit SyncAnswer(std::function<void()> done) : done_(std::move(done)) {}
  // Takes the reference that keeps the stream alive until OnDone. It needs an existing shared_ptr
  // owner, so it cannot be done in the constructor.
  void Begin() { self_ = shared_from_this(); }

  // Writes the commands and ends the stream; false when it has ended already.
  bool Answer(std::vector<::gateway::AgentCommand> commands) {
    {
      std::lock_guard lock(mu_);
      // The first caller of Answer or End wins; a late event, alarm or cancel changes nothing.
      // This is what keeps the stream to one sequence of writes and one Finish.
      if (answered_) return false;
      answered_ = true;
      pending_.assign(commands.begin(), commands.end());
    }
    // Called after the lock is released, as Next takes the same non-recursive mutex.
    Next();
    return true;
  }
  void End(const ::grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (answered_) return;
      answered_ = true;
    }
    Finish(status);
  }
  // The stream's time bound; the alarm lives as long as the stream.
  void Bound(Duration limit) {
    // The alarm holds only a weak reference, so a pending time bound does not keep an ended stream
    // alive. A cancelled alarm calls back with fired false and is ignored.
    alarm_.Set(std::chrono::system_clock::now() + limit, [weak = weak_from_this()](bool fired) {
      if (!fired) return;
      if (auto self = weak.lock()) {
        self->Answer(
            {StatusCommand(::gateway::ComState::ERROR, "command result did not arrive in time")});
      }
    });
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      // Finishes directly instead of through End: a write is only started after Answer has set
      // answered_, so End would return without finishing the stream.
      Finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "agent stream closed"));
      return;
    }
    Next();
  }
  void OnCancel() override {
    // Finishes the stream only if nothing was answered yet. Once an answer is under way, the chain
    // of writes does the Finish, either after the last command or when a write fails.
    End(::grpc::Status(::grpc::StatusCode::CANCELLED, "context canceled"));
  }
  void OnDone() override {
    alarm_.Cancel();
    done_();
    // Moves the self-reference into a local so that the object, if this was the last owner, is
    // destroyed only as the function returns, after its members were last used.
    auto keep = std::move(self_);
  }

 private:
  void Next() {
    std::unique_lock lock(mu_);
    // An empty queue means all commands are written, or that there were none, and the stream ends
    // with OK.
    if (pending_.empty()) {
      lock.unlock();
      Finish(::grpc::Status::OK);
      return;
    }
    // gRPC reads the message until OnWriteDone, so it is kept in a member rather than a local. The
    // next command replaces it only after the previous write is done.
    current_ = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    StartWrite(&current_);
  }

  std::function<void()> done_;
  std::shared_ptr<SyncAnswer> self_;
  std::mutex mu_;
  // Guarded by mu_ and never reset: it says that the stream's outcome is decided, not that it has
  // been written.
  bool answered_ = false;
  std::deque<::gateway::AgentCommand> pending_;
  ::gateway::AgentCommand current_;
  ::grpc::Alarm alarm_;
};

// What a synchronous request answers once its command's last event is applied.
std::vector<::gateway::AgentCommand> SyncResult(::cmd::CommandType type, const event::Event& e,
                                                const model::wot::Thing& thing) {
  // Stays empty for a type without a result, or when the named property is not in the thing; the
  // caller then sends just the opening and closing status commands.
  std::vector<::gateway::AgentCommand> out;
  switch (type) {
    case ::cmd::CreateThingType:
    case ::cmd::CloneThingType:
      out = CompleteThing(thing, utils::UnixMilli());
      break;
    case ::cmd::ChangeConfigPropertiesType:
    case ::cmd::CreatePropertyType:
      // A configuration change whose event names no property concerns the whole thing, so the
      // whole thing is returned; otherwise only the named property is.
      if (type == ::cmd::ChangeConfigPropertiesType && e.Name().empty()) {
        out.push_back(ThingCommand(thing));
      } else if (auto p = thing.Property(e.Name())) {
        // Works on a copy, because the thing is const and the property needs its ThingId filled in
        // for the answer.
        model::wot::Property property = **p;
        property.ThingId = thing.Id;
        out.push_back(PropertyCommand(property));
      }
      break;
    case ::cmd::DeleteThingType:
    case ::cmd::DeletePropertyType:
      out.push_back(DeleteCommand(e.Id()));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

// Pre-releases shift both edges of the window: "2.1.0-rc1" sorts below the lower bound and is
// refused, while "2.2.0-beta" sorts below the upper bound and is accepted. "2.1" is padded and
// accepted.
Status CheckProtocolVersion(std::string_view text) {
  auto version = ParseVersion(text);
  if (!version) return Fail(kErrMissingVersionInfo);
  static const Version kLow = *ParseVersion("v2.1.0");
  static const Version kHigh = *ParseVersion("v2.2.0");
  if (Compare(*version, kLow) < 0 || Compare(*version, kHigh) >= 0) {
    return Fail(kErrVersionUnsupported);
  }
  return Ok();
}

Credentials Credentials::Of(const ::grpc::CallbackServerContext& ctx) {
  Credentials c;
  c.none = ctx.client_metadata().empty();
  c.version = First(ctx, "protocol_version");
  c.token = First(ctx, "token");
  c.type = First(ctx, "type");
  c.id = First(ctx, "id");
  c.controller = First(ctx, "controller-id");
  c.secret = First(ctx, "controller-secret");
  return c;
}

// Checks go from cheap to costly: presence of the fields, then the registry's identity, then the
// controller pair, and last the database query. The first failure decides the status, so the order
// also fixes which error an agent sees.
std::variant<std::shared_ptr<Agent>, ::grpc::Status> GrpcServer::Authenticate(
    const Credentials& call, bool with_version) const {
  using Code = ::grpc::StatusCode;
  if (with_version) {
    if (!call.version) return Refuse(Code::FAILED_PRECONDITION, kErrMissingVersionInfo);
    if (auto st = CheckProtocolVersion(*call.version); !st) {
      return Refuse(Code::FAILED_PRECONDITION, st.error());
    }
  }
  // When the version is required, a call without metadata has already been refused above for its
  // missing version.
  if (call.none) return Refuse(Code::FAILED_PRECONDITION, kErrMissingMetadata);
  const auto& token = call.token;
  if (!token) return Refuse(Code::FAILED_PRECONDITION, kErrAgentTokenMissing);
  const auto& type = call.type;
  if (!type) return Refuse(Code::FAILED_PRECONDITION, kErrAgentTypeNotFound);
  const auto& id = call.id;
  if (!id) return Refuse(Code::FAILED_PRECONDITION, kErrAgentIdMissing);
  auto agent = deps_.registry->FindResponsible(*id);
  if (!agent) return Refuse(Code::NOT_FOUND, kErrAgentNotFound);
  // One copy of the identity serves all the checks below, so they judge the same state even if the
  // registry changes the agent meanwhile.
  Identity who = (*agent)->Get();
  if (who.type != *type) return Refuse(Code::FAILED_PRECONDITION, kErrAgentTypeNotMatch);
  if (!who.enabled) return Refuse(Code::FAILED_PRECONDITION, kErrAgentDisabled);
  if (!SameSecret(who.token, *token))
    return Refuse(Code::FAILED_PRECONDITION, kErrAgentTokenMismatch);
  // Controller id and secret are demanded only of an agent that has a controller; an empty id,
  // which Store::Load sets for an agent without one, skips both.
  if (!who.controller.empty()) {
    const auto& controller = call.controller;
    if (!controller) return Refuse(Code::FAILED_PRECONDITION, kErrAgentControllerMissing);
    const auto& secret = call.secret;
    if (!secret) return Refuse(Code::FAILED_PRECONDITION, kErrAgentSecretMissing);
    if (!SameSecret(who.controller, *controller)) {
      return Refuse(Code::FAILED_PRECONDITION, kErrAgentControllerMismatch);
    }
    if (!SameSecret(who.secret, *secret)) {
      return Refuse(Code::FAILED_PRECONDITION, kErrAgentSecretMismatch);
    }
  }
  // The registry follows the agency's events; the database has the last word, so that an agent
  // whose tenant is gone is refused (and loses its stream) even when an event went missing.
  auto stored = deps_.database->AgentExists(who.id);
  // A failed query says nothing about the agent, so the call is turned away as UNAVAILABLE and the
  // registry entry stays.
  if (!stored) return ::grpc::Status(Code::UNAVAILABLE, stored.error().Text());
  if (!*stored) {
    (void)deps_.registry->Delete(who.id);  // gone already when an event came in between
    return Refuse(Code::NOT_FOUND, kErrAgentNotFound);
  }
  return *agent;
}

grpc::Report GrpcServer::Reporter() const {
  // Captures the logger rather than the server, so the report does not depend on the server's
  // lifetime.
  return [logger = deps_.logger](std::string_view what) {
    logger.Error("agent call failed", {boot::F("error", std::string(what))});
  };
}

GrpcServer::GrpcServer(Deps deps) : DecodingService("gateway.Gateway"), deps_(std::move(deps)) {
  Bidi("ReceiveCommand", &GrpcServer::CommandStream);
  // The base class must be named here, as GrpcServer's own Unary hides the one that registers a
  // method.
  DecodingService::Unary("SendValueUpdate", &GrpcServer::SendValueUpdate);
  DecodingService::Unary("SendActionResponse", &GrpcServer::SendActionResponse);
  DecodingService::Unary("SendEventTrigger", &GrpcServer::SendEventTrigger);
  ServerStream("SendSyncCommandRequest", &GrpcServer::SendSyncCommandRequest);
  DecodingService::Unary("SendAsyncCommandRequest", &GrpcServer::SendAsyncCommandRequest);
}

::grpc::ServerBidiReactor<AckIn, ::gateway::AgentCommand>* GrpcServer::CommandStream(
    ::grpc::CallbackServerContext* ctx) {
  ::grpc::ServerBidiReactor<AckIn, ::gateway::AgentCommand>* reactor = nullptr;
  ::grpc::Status status = grpc::Backstop(Reporter(), [&]() -> ::grpc::Status {
    // This is the one call that must state a protocol version; the others authenticate without it.
    auto auth = Authenticate(Credentials::Of(*ctx), true);
    if (auto* refused = std::get_if<::grpc::Status>(&auth)) return *refused;
    auto connected = std::get<std::shared_ptr<Agent>>(auth)->Connect(ctx);
    if (!connected) {
      if (connected.error().Is(kErrAgentAlreadyExists)) {
        return Refuse(::grpc::StatusCode::ALREADY_EXISTS, kErrAgentAlreadyExists);
      }
      return Refuse(::grpc::StatusCode::INTERNAL, kErrAgentTerminated);
    }
    reactor = *connected;
    return ::grpc::Status::OK;
  });
  // A null reactor means the call was refused or its setup failed, and status says why. gRPC still
  // needs a reactor, so one that ends with this status is returned.
  if (reactor) return reactor;
  return new grpc::EndedBidi<AckIn, ::gateway::AgentCommand>(status);
}

::grpc::Status GrpcServer::Run(const ::grpc::CallbackServerContext& ctx, api::Ack& response,
                               const Body& body) {
  return grpc::Backstop(Reporter(), [&]() -> ::grpc::Status {
    auto auth = Authenticate(Credentials::Of(ctx), false);
    if (auto* refused = std::get_if<::grpc::Status>(&auth)) return *refused;
    // The shared_ptr held in auth keeps the agent alive while the body runs, even if the registry
    // drops it in between.
    return body(*std::get<std::shared_ptr<Agent>>(auth), response);
  });
}

::grpc::ServerUnaryReactor* GrpcServer::Unary(::grpc::CallbackServerContext* ctx,
                                              api::Ack* response, const Body& body) {
  auto* reactor = ctx->DefaultReactor();
  // The body runs to its end before this returns, which is why the handlers may capture the
  // request by reference.
  reactor->Finish(Run(*ctx, *response, body));
  return reactor;
}

::grpc::ServerUnaryReactor* GrpcServer::SendValueUpdate(::grpc::CallbackServerContext* ctx,
                                                        const ::gateway::Update* request,
                                                        api::Ack* response) {
  return Unary(ctx, response, [&](Agent& agent, api::Ack& ack) {
    ack = ValueUpdate(agent, *request);
    return ::grpc::Status::OK;
  });
}

// Handles each delta on its own: the accepted ones are published even when others fail. With three
// deltas, one for a foreign thing, two events go out and the ack is REJECTED with that one
// failure's text.
api::Ack GrpcServer::ValueUpdate(Agent& agent, const ::gateway::Update& update) {
  auto md = MetadataOf(agent.Get());
  // Reported only if something failed. Refused deltas leave it at REJECTED; a storage or
  // publishing error or an unknown delta type raises it to FAILURE.
  auto status = api::REJECTED;
  utils::MultiError failures;
  std::set<uint64_t> allowed;
  // Each value is decoded once, here, and published with its event for the receivers.
  struct Decoded {
    std::unique_ptr<::event::Event> core;
    api::ValueUpdated value;
  };
  std::vector<Decoded> events;
  events.reserve(static_cast<size_t>(update.deltas_size()));
  for (const auto& delta : update.deltas()) {
    uint64_t thing = delta.id().thingid();
    // A thing is checked once and then remembered. Refused things are not remembered, so each of
    // their deltas adds its own failure.
    if (!allowed.count(thing)) {
      if (!agent.IsResponsible(thing)) {
        failures.Append(Error::WithText(kErrAgentMissingPermission, NotAllowed(thing)));
        continue;
      }
      allowed.insert(thing);
    }
    if (delta.value().empty()) {
      failures.Append(kErrMissingPayload);
      continue;
    }
    // A value that a receiver could not read (nested deeper than the limit, or not a value at
    // all) is refused here rather than taken and dropped further on.
    api::ValueUpdated value;
    if (Status readable = protobuf::Decode(delta.value(), value); !readable) {
      failures.Append(readable.error());
      continue;
    }
    auto e = std::make_unique<::event::Event>();
    *e->mutable_metadata() = md;
    *e->mutable_id() = delta.id();
    e->set_event(delta.value());
    if (delta.type() == ::gateway::Delta::READ) {
      // A read value is only published; nothing is stored for it here.
      e->set_type(::event::PropertyUpdatedType);
    } else if (delta.type() == ::gateway::Delta::WROTE) {
      e->set_type(::event::PropertyWroteType);
      // Stored before it is published: a write that could not be saved is left out of the batch.
      if (auto st = deps_.database->SavePropertyWrote(*e); !st) {
        failures.Append(st.error());
        status = api::FAILURE;
        continue;
      }
    } else {
      failures.Append(Error::WithText(kErrReqTypeUnsupported, Unsupported(delta.type())));
      status = api::FAILURE;
      continue;
    }
    events.push_back({std::move(e), std::move(value)});
  }
  std::vector<std::shared_ptr<const ::event::Event>> published;
  published.reserve(events.size());
  for (auto& [core, value] : events) {
    // The total counts the accepted events, so it can be set only after the loop: five deltas with
    // two refused give 3 on each event.
    core->set_total_number(events.size());
    published.push_back(event::WithDecodedPayload(std::move(core), std::move(value)));
  }
  // The batch goes out in one call, which is also made with an empty list when every delta was
  // refused.
  if (auto st = deps_.publisher->Events(published); !st) {
    failures.Append(st.error());
    status = api::FAILURE;
  }
  if (failures.Empty()) return AckOf(api::SUCCESS);
  return AckOf(status, failures.Text());
}

// Shared by action results and thing events: checks the right to the thing, then the payload,
// stores the event and publishes it last. If publishing fails the agent gets FAILURE, but the
// stored record remains.
api::Ack GrpcServer::Report(Agent& agent, const api::ID& id, const std::string& bytes,
                            ::event::EventType type, bool need_payload) {
  if (!agent.IsResponsible(id.thingid())) return AckOf(api::REJECTED, NotAllowed(id.thingid()));
  if (need_payload && bytes.empty()) return AckOf(api::FAILURE, kErrMissingPayload.Text());
  auto e = std::make_shared<::event::Event>();
  *e->mutable_metadata() = MetadataOf(agent.Get());
  *e->mutable_id() = id;
  e->set_type(type);
  e->set_event(bytes);
  auto saved = type == ::event::ActionExecutedType ? deps_.database->SaveActionExecution(*e)
                                                   : deps_.database->SaveThingEvent(*e);
  if (!saved) return AckOf(api::FAILURE, saved.error().Text());
  if (auto st = deps_.publisher->Event(e); !st) return AckOf(api::FAILURE, st.error().Text());
  return AckOf(api::SUCCESS);
}

::grpc::ServerUnaryReactor* GrpcServer::SendActionResponse(::grpc::CallbackServerContext* ctx,
                                                           const ::gateway::ActionResponse* request,
                                                           api::Ack* response) {
  return Unary(ctx, response, [&](Agent& agent, api::Ack& ack) {
    ack =
        Report(agent, request->id(), request->actionexecuted(), ::event::ActionExecutedType, true);
    return ::grpc::Status::OK;
  });
}

::grpc::ServerUnaryReactor* GrpcServer::SendEventTrigger(::grpc::CallbackServerContext* ctx,
                                                         const ::gateway::Trigger* request,
                                                         api::Ack* response) {
  return Unary(ctx, response, [&](Agent& agent, api::Ack& ack) {
    // A thing event may come without a value, so an empty payload is accepted, unlike for an
    // action result.
    ack = Report(agent, request->id(), request->value(), ::event::ThingEventType, false);
    return ::grpc::Status::OK;
  });
}

std::variant<::cmd::Command, api::Ack> GrpcServer::CommandOf(Agent& agent,
                                                             const CommandRequest& request) {
  Identity who = agent.Get();
  auto type = request.type();
  uint64_t thing = request.id().thingid();
  // A thing that is still to be created cannot be among the agent's things yet, so only creation
  // skips this check.
  if (type != CommandRequest::CREATE_THING && !agent.IsResponsible(thing)) {
    return AckOf(api::REJECTED, NotAllowed(thing));
  }
  // The two deletions need nothing but the id; every other request must carry a payload.
  if (type != CommandRequest::DELETE_THING && type != CommandRequest::DELETE_PROPERTY &&
      request.payload().empty()) {
    return AckOf(api::REJECTED, kErrMissingPayload.Text());
  }
  // The ban covers creating and deleting things; updates and property changes remain open to such
  // an agent.
  if ((type == CommandRequest::CREATE_THING || type == CommandRequest::DELETE_THING) &&
      who.deny_thing) {
    return AckOf(api::REJECTED, kErrAgentRejectThing.Text());
  }
  ::cmd::Command command;
  switch (type) {
    case CommandRequest::CREATE_THING:
      command.set_type(::cmd::CreateThingType);
      break;
    case CommandRequest::DELETE_THING:
      command.set_type(::cmd::DeleteThingType);
      break;
    // Both updates map to one command type; SyncResult later tells them apart by whether the event
    // names a property.
    case CommandRequest::UPDATE_THING:
    case CommandRequest::UPDATE_PROPERTY:
      command.set_type(::cmd::ChangeConfigPropertiesType);
      break;
    case CommandRequest::CREATE_PROPERTY:
      command.set_type(::cmd::CreatePropertyType);
      break;
    case CommandRequest::DELETE_PROPERTY:
      command.set_type(::cmd::DeletePropertyType);
      break;
    default:
      return AckOf(api::REJECTED, Unsupported(type));
  }
  *command.mutable_metadata() = MetadataOf(who);
  *command.mutable_id() = request.id();
  // The payload is passed on as bytes, undecoded.
  command.set_command(request.payload());
  return command;
}

::grpc::ServerWriteReactor<::gateway::AgentCommand>* GrpcServer::SendSyncCommandRequest(
    ::grpc::CallbackServerContext* ctx, const CommandRequest* request) {
  // Copied out so that the stream's end can unsubscribe without reaching into the server.
  auto interceptor = deps_.interceptor;
  // The request's registration with the interceptor, which ends with the stream: the stream may
  // end (a cancel) before the task registers, or while it does.
  struct Registration {
    // Guards both fields, so either the stream's end sees the registered id and unsubscribes it,
    // or the task sees ended and never subscribes.
    std::mutex mu;
    std::string command_id;
    bool ended = false;
  };
  auto registration = std::make_shared<Registration>();
  auto answer = std::make_shared<SyncAnswer>([interceptor, registration] {
    std::lock_guard lock(registration->mu);
    registration->ended = true;
    if (!registration->command_id.empty()) interceptor->Unsubscribe(registration->command_id);
  });
  answer->Begin();
  // A cancel may end the call before the task runs: the task works on copies of what it reads
  // from the call, and the stream it keeps refuses answers once ended.
  bool queued = deps_.worker->Submit([self = shared_from_this(), call = Credentials::Of(*ctx),
                                      request = *request, answer, registration] {
    ::grpc::Status status = grpc::Backstop(self->Reporter(), [&]() -> ::grpc::Status {
      auto auth = self->Authenticate(call, false);
      if (auto* refused = std::get_if<::grpc::Status>(&auth)) return *refused;
      auto converted = self->CommandOf(*std::get<std::shared_ptr<Agent>>(auth), request);
      if (auto* refused = std::get_if<api::Ack>(&converted)) {
        // A refused command is reported inside the stream, which then ends with OK, whereas failed
        // authentication ends it with a gRPC error status.
        answer->Answer({StatusCommand(::gateway::ComState::ERROR, refused->msg())});
        return ::grpc::Status::OK;
      }
      auto& command = std::get<::cmd::Command>(converted);
      auto id = utils::Uuid();
      if (!id) return ::grpc::Status(::grpc::StatusCode::INTERNAL, id.error().Text());
      command.set_command_id(*id);
      auto type = command.type();
      auto& interceptor = *self->deps_.interceptor;
      {
        std::lock_guard lock(registration->mu);
        if (registration->ended) return ::grpc::Status::OK;  // nobody waits for the answer
        registration->command_id = *id;
        // Subscribes before the command is sent, so its last event cannot arrive unheard. The weak
        // pointer keeps the subscription from prolonging the stream's life.
        interceptor.Subscribe(*id, [weak = std::weak_ptr(answer), type](
                                       const event::Event& e, const model::wot::Thing& thing) {
          auto stream = weak.lock();
          if (!stream) return Status(Fail(kErrAgentTerminated));
          std::vector<::gateway::AgentCommand> out;
          out.push_back(StatusCommand(::gateway::ComState::INITIALIZE));
          for (auto& c : SyncResult(type, e, thing)) out.push_back(std::move(c));
          out.push_back(StatusCommand(::gateway::ComState::TERMINATED));
          // False when the time bound, a cancel or a failure ended the stream first; the
          // interceptor is then told that nobody took the result.
          if (!stream->Answer(std::move(out))) return Status(Fail(kErrAgentTerminated));
          return Ok();
        });
      }
      // Set before the command is sent, so the time spent waiting for the commander counts towards
      // the limit.
      answer->Bound(self->deps_.sync_limit);
      // Success here only means the commander took the command; the stream stays open until the
      // subscription or the alarm answers it.
      auto result = self->deps_.command(command);
      if (!result) {
        // The id stays in the registration, so the stream's end unsubscribes it a second time.
        interceptor.Unsubscribe(*id);
        return ::grpc::Status(::grpc::StatusCode::UNKNOWN, result.error().Text());
      }
      if (result->status() != api::SUCCESS) {
        interceptor.Unsubscribe(*id);
        answer->Answer({StatusCommand(::gateway::ComState::ERROR, result->msg())});
      }
      return ::grpc::Status::OK;
    });
    // An OK status means the answer was given or is still to come, so only a failure ends the
    // stream here.
    if (!status.ok()) answer->End(status);
  });
  if (!queued) answer->End(Busy());
  // The raw pointer stays valid through the self-reference taken by Begin, not through the local
  // shared_ptr.
  return answer.get();
}

::grpc::ServerUnaryReactor* GrpcServer::SendAsyncCommandRequest(::grpc::CallbackServerContext* ctx,
                                                                const CommandRequest* request,
                                                                api::Ack* response) {
  auto* reactor = ctx->DefaultReactor();
  // The call's context, request and response live until the reactor finishes.
  bool queued = deps_.worker->Submit([self = shared_from_this(), ctx, request, response, reactor] {
    // Authentication runs on the worker too, since it queries the database. The reactor is
    // finished exactly once: by this task, or below if the task was not queued.
    reactor->Finish(self->Run(*ctx, *response, [&](Agent& agent, api::Ack& ack) -> ::grpc::Status {
      auto converted = self->CommandOf(agent, *request);
      if (auto* refused = std::get_if<api::Ack>(&converted)) {
        ack = *refused;
        return ::grpc::Status::OK;
      }
      auto answer = self->deps_.command(std::get<::cmd::Command>(converted));
      // Only a transport failure becomes a gRPC error; a FAILURE from the commander is handed to
      // the agent as the ack of an OK call.
      if (!answer) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, answer.error().Text());
      ack = *answer;
      return ::grpc::Status::OK;
    }));
  });
  if (!queued) reactor->Finish(Busy());
  return reactor;
}

}  // namespace veyra::module::gateway::internal
