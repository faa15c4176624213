/*
 * Serves property subscriptions, single property writes and token renewals. A subscription becomes
 * a Client, whose pool job checks access and stored types, sends the states and current values,
 * and only then enters it as a listener for later events. The client and the token store share one
 * delegate, so a renewed token reaches the checks of a stream that is already open. The stream has
 * to be attached before the job is submitted, since the job's messages go through it. A write asks
 * the authority first and sends its command only after a grant.
 */
#include "module/appservice/internal/streams.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/model/wot/data_type.h"
#include "common/utils/clock.h"
#include "module/appservice/internal/errors.h"
#include "platform/grpc/backstop.h"
#include "platform/sql/sql.h"

namespace veyra::module::appservice {

namespace {

using ::property::Notification;

constexpr const char* kSender = "appservice";
// The longest a write waits for the authority and the commander.
constexpr auto kWriteLimit = std::chrono::minutes(1);

// One subscription: its checks, its stream of messages for the client and its end.
class Client : public EventListener, public std::enable_shared_from_this<Client> {
 public:
  Client(const ServerDeps& deps, grpc::StreamSender& sender, ::property::SubscribeRequest request,
         std::shared_ptr<Delegate> delegate)
      : deps_(deps),
        sender_(sender),
        request_(std::move(request)),
        delegate_(std::move(delegate)),
        ctx_(Context::Background()) {
    // This context belongs to the client and not to the gRPC call. End, Done and the first failed
    // send cancel it, and the authority's checks run under it.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  void Attach(std::shared_ptr<grpc::OutStream> stream) { stream_ = std::move(stream); }

  // Hands one message to the stream; never waits for the client.
  Status Schedule(const EncodedNotification& n);
  Status Schedule(const Notification& n) { return Schedule(veyra::grpc::Encode(n)); }
  // Ends the stream once the messages handed over are written.
  void End();

  void UpdateValue(const ::property::Update& update) override {
    Notification n;
    *n.mutable_update() = update;
    UpdateEncodedValue(update, veyra::grpc::Encode(n));
  }
  // A failed send needs only a log entry here, because Schedule has by then cancelled the context
  // and given up the token.
  void UpdateEncodedValue(const ::property::Update&, const EncodedNotification& encoded) override {
    if (auto st = Schedule(encoded); !st) {
      deps_.logger.Debug("sending property update failed", {boot::F("error", st.error())});
    }
  }

  // A changed data model is final for the subscription: the client gets the new state, then
  // TERMINATED, then the end of the stream. TERMINATED is tried only if the state could be handed
  // over, but End runs either way.
  void UpdateDataModel(const ::property::ThingState& state) override {
    Notification n;
    *n.mutable_sub_state()->add_things() = state;
    if (auto st = Schedule(n); !st) {
      deps_.logger.Debug("sending subscription state change failed",
                         {boot::F("error", st.error())});
    } else if (auto st2 = SendComState(::api::ComState::TERMINATED, kErrInvalidDataModel.Text());
               !st2) {
      deps_.logger.Debug("sending communication termination state failed",
                         {boot::F("error", st2.error())});
    }
    End();
  }

  void Initialize();
  // gRPC is done with the stream.
  void Done();

 private:
  Status SendComState(::api::ComState::ComStatus status, const std::string& msg = "") {
    Notification n;
    n.mutable_com_state()->set_status(status);
    n.mutable_com_state()->set_msg(msg);
    return Schedule(n);
  }
  void React(const std::vector<uint64_t>& ids, const std::optional<Error>& err);
  Status Check(std::vector<::property::ThingState>& states,
               std::vector<::property::Update>& updates);
  Status CheckProperties(const ::property::Thing& thing, ::property::ThingState& state,
                         std::vector<::property::Update>& updates);

  // Both references point into the PropertyServer that created the client, so the server has to
  // outlive its clients.
  const ServerDeps& deps_;
  grpc::StreamSender& sender_;
  const ::property::SubscribeRequest request_;
  const std::shared_ptr<Delegate> delegate_;
  Context ctx_;
  CancelFunc cancel_;
  // Written only by the initialization, before the listener is entered.
  std::vector<std::string> things_;
  // Set by a thing or property whose status is not OK, or by a request without any property.
  // Initialize reads it after Check to choose between going on and terminating.
  bool sub_failed_ = false;

  // Set before the stream is handed to gRPC.
  std::shared_ptr<grpc::OutStream> stream_;
  // The stream took its last message: the token is given up once.
  std::atomic<bool> closed_stream_{false};

  // Entering and removing the listener; a listener is never entered after the stream's end.
  std::mutex life_mu_;
  // Set by Done under life_mu_. Initialize tests it under the same lock before it enters the
  // listener.
  bool closed_ = false;
  // Tells Done whether there is a listener to remove.
  bool listening_ = false;
};

// The status every stream ends with: at its end, and when its client falls behind.
const ::grpc::Status& ClosedStatus() {
  static const ::grpc::Status closed(::grpc::StatusCode::CANCELLED, kErrClientClosed.Text());
  return closed;
}

Status Client::Schedule(const EncodedNotification& n) {
  // The limit counts messages waiting for this one client, kStreamQueueLimit unless the deps say
  // otherwise.
  if (sender_.Send(stream_, n, deps_.queue_limit)) return Ok();
  // The stream has ended, or the client does not read and its stream ends instead of holding
  // up the others.
  if (!closed_stream_.exchange(true)) {
    // Events and the initialization may fail to send at the same time; the exchange lets just the
    // first of them in here.
    cancel_();
    deps_.store->DeleteCurrent(delegate_);
  }
  return Fail(kErrClientClosed);
}

// Can run twice for one client: Check ends the stream when the authority fails, and Initialize
// ends it again on the returned error. Each step here therefore has to bear repetition.
void Client::End() {
  cancel_();
  // The token is gone before the client can see the end: a renewal then finds nothing.
  deps_.store->DeleteCurrent(delegate_);
  stream_->End(ClosedStatus());
}

// Runs as the callback given to Open. It also covers a client that left by itself, where neither
// End nor a failed send has given up the token.
void Client::Done() {
  cancel_();
  {
    // The lock leaves two orders. If Initialize came first, listening_ is set and the listener is
    // removed here; if Done came first, closed_ keeps Initialize from adding it. Without the lock
    // a listener could be added after this removal and stay in the handler.
    std::lock_guard lock(life_mu_);
    closed_ = true;
    if (listening_) deps_.handler->Remove(request_.things(), shared_from_this());
    listening_ = false;
  }
  deps_.store->DeleteCurrent(delegate_);
}

// Compares the requested properties of one thing with the stored ones. Only a database or cache
// error is returned as a failure; what the client got wrong goes into the state. With temp stored
// under the requested type and nosuch not stored, the result is OK and one update for temp,
// NOT_FOUND for nosuch, and sub_failed_ set, while the thing's own status stays OK.
Status Client::CheckProperties(const ::property::Thing& thing, ::property::ThingState& state,
                               std::vector<::property::Update>& updates) {
  if (auto found = deps_.db->FindThing(thing.thing_id()); !found) {
    if (found.error().Is(sql::kErrNotFound)) {
      // A missing thing is an answer for the client and not an error. Check sees the status and
      // marks the subscription as failed.
      state.set_status(::property::NOT_FOUND);
      return Ok();
    }
    return Fail(found.error());
  }
  std::vector<std::string> names;
  for (const auto& p : thing.properties()) names.push_back(p.name());
  auto rows = deps_.db->Properties(thing.thing_id(), names);
  if (!rows) return Fail(rows.error());
  struct Stored {
    int32_t type;
    std::optional<::google::protobuf::Value> value;
  };
  std::map<std::string, Stored> stored;
  // The type comes from the database row, the value from the cache. A row the cache does not know
  // fails the whole check, while a known property without a value is kept with an empty optional.
  for (const auto& row : *rows) {
    const auto& types = model::wot::DataTypeFromString();
    auto t = types.find(row.type);
    auto value = deps_.cache->GetValue(row.thing_id, row.name);
    if (!value) return Fail(value.error());
    // A type name without an entry in the table counts as 0 in the comparison below.
    stored[row.name] = {t == types.end() ? 0 : static_cast<int32_t>(t->second), *value};
  }
  for (const auto& p : thing.properties()) {
    auto* ps = state.add_properties();
    ps->set_name(p.name());
    ps->set_type(p.type());
    auto it = stored.find(p.name());
    if (it == stored.end()) {
      ps->set_status(::property::NOT_FOUND);
    } else if (it->second.type == p.type()) {
      ps->set_status(::property::OK);
      ::property::Update u;
      u.mutable_id()->set_thingid(thing.thing_id());
      u.mutable_id()->set_name(p.name());
      // The update is pushed even when there is no value yet; its value field then stays unset.
      if (it->second.value) *u.mutable_value() = *it->second.value;
      updates.push_back(std::move(u));
    } else {
      ps->set_status(::property::WRONG_TYPE);
    }
    // One bad property fails the subscription, but the loop goes on so that the client learns the
    // status of each property it asked for.
    if (ps->status() != ::property::OK) sub_failed_ = true;
  }
  return Ok();
}

// Builds one state per requested thing, in the order of the request, and collects the current
// values. Refusals are recorded in the states and in sub_failed_; a returned failure means that
// the authority, the database or the cache could not answer.
Status Client::Check(std::vector<::property::ThingState>& states,
                     std::vector<::property::Update>& updates) {
  for (const auto& thing : request_.things()) {
    ::property::ThingState state;
    state.set_thing_id(thing.thing_id());
    state.set_write_access(thing.write_access());
    const std::string id = std::to_string(thing.thing_id());
    // Only things with properties are kept for the recurring checks. A thing requested for write
    // access alone is checked once, here.
    if (!thing.properties().empty()) things_.push_back(id);
    std::vector<std::pair<::authorization::Privilege, ::property::Status>> questions;
    // A thing with write access and properties is asked for WRITE and then READ, one with write
    // access alone for WRITE, and the rest for READ. Each question carries the status to report on
    // refusal, and the first one that fails decides.
    if (thing.write_access()) {
      questions.emplace_back(::authorization::WRITE, ::property::WRITE_ACCESS_DENIED);
      if (!thing.properties().empty()) {
        questions.emplace_back(::authorization::READ, ::property::READ_ACCESS_DENIED);
      }
    } else {
      questions.emplace_back(::authorization::READ, ::property::READ_ACCESS_DENIED);
    }
    state.set_status(::property::OK);
    for (const auto& [privilege, refusal] : questions) {
      auto answer = delegate_->Authorize(ctx_, {id}, privilege);
      if (!answer) {
        // The client gets the authority's error text before the end. The returned error then makes
        // Initialize log the failure.
        auto st = SendComState(::api::ComState::TERMINATED, answer.error().Text());
        End();
        return Fail(st ? answer.error() : st.error());
      }
      if (!answer->all) {
        state.set_status(refusal);
        break;
      }
      // An administrator's answer can have all set and still list the thing as missing, so this
      // test is needed besides the one above.
      if (!answer->missing.empty()) {
        state.set_status(::property::NOT_FOUND);
        break;
      }
    }
    // The database is asked only about things the token may use; the state of a refused thing
    // carries no property details.
    if (state.status() == ::property::OK) {
      std::vector<::property::Update> found;
      VEYRA_TRY(CheckProperties(thing, state, found));
      if (state.status() == ::property::OK) {
        for (auto& u : found) updates.push_back(std::move(u));
      }
    }
    if (state.status() != ::property::OK) sub_failed_ = true;
    states.push_back(std::move(state));
  }
  // Without a single property there is nothing to follow, even if every thing was granted.
  if (things_.empty()) sub_failed_ = true;
  return Ok();
}

// Sends INITIALIZE, one message with all states, the current values and READY, in that order. A
// failed subscription gets INITIALIZE, the states and TERMINATED instead, so the client can see
// which thing or property was the cause.
void Client::Initialize() {
  auto run = [&]() -> Status {
    VEYRA_TRY(SendComState(::api::ComState::INITIALIZE));
    std::vector<::property::ThingState> states;
    std::vector<::property::Update> updates;
    VEYRA_TRY(Check(states, updates));
    Notification sub;
    for (auto& s : states) *sub.mutable_sub_state()->add_things() = std::move(s);
    VEYRA_TRY(Schedule(sub));
    if (sub_failed_) {
      // An empty things_ takes precedence: it means that no property was requested at all.
      const Error& reason = things_.empty() ? kErrNoSubscription : kErrInvalidDataModel;
      // A failed send ends the stream all the same.
      (void)SendComState(::api::ComState::TERMINATED, reason.Text());  // ends all the same
      End();
      return Fail(reason);
    }
    for (auto& u : updates) {
      Notification n;
      *n.mutable_update() = std::move(u);
      VEYRA_TRY(Schedule(n));
    }
    VEYRA_TRY(SendComState(::api::ComState::READY));
    {
      std::lock_guard lock(life_mu_);
      // closed_ covers a stream that gRPC has finished with; the context also covers one that a
      // failed send has given up before Done ran.
      if (closed_ || ctx_.Done()) return Fail(kErrClientClosed);
      deps_.handler->Add(request_.things(), shared_from_this());
      listening_ = true;
    }
    // The callback holds a weak pointer because the client owns the delegate: a strong one kept
    // there would tie the two together and neither would be freed.
    delegate_->AutoAuthorize(ctx_, things_,
                             [weak = weak_from_this()](const std::vector<uint64_t>& ids,
                                                       const std::optional<Error>& err) {
                               if (auto self = weak.lock()) self->React(ids, err);
                             });
    return Ok();
  };
  if (auto st = run(); !st) {
    deps_.logger.Error("sending properties during initialization failed",
                       {boot::F("error", st.error())});
    // Needed for the early returns through VEYRA_TRY, which leave the stream open.
    End();
  }
}

// Takes the outcome of a recurring check, either an error or the refused ids. For the ids 4 and 5
// the client gets one message with both things as READ_ACCESS_DENIED, then TERMINATED, then the
// end. Losing one thing ends the whole subscription, including the things still granted.
void Client::React(const std::vector<uint64_t>& ids, const std::optional<Error>& err) {
  Status st;
  if (err) {
    st = SendComState(::api::ComState::TERMINATED, err->Text());
  } else {
    Notification n;
    for (uint64_t id : ids) {
      auto* t = n.mutable_sub_state()->add_things();
      t->set_thing_id(id);
      t->set_status(::property::READ_ACCESS_DENIED);
    }
    if (auto sent = Schedule(n); !sent) {
      deps_.logger.Debug("sending subscription update failed", {boot::F("error", sent.error())});
      End();
      return;
    }
    st = SendComState(::api::ComState::TERMINATED, kErrInvalidDataModel.Text());
  }
  if (!st) {
    deps_.logger.Debug("sending communication termination failed", {boot::F("error", st.error())});
  }
  End();
}

::property::StatusMessage Answer(::property::Status status, std::string msg = "") {
  ::property::StatusMessage m;
  m.set_status(status);
  m.set_msg(std::move(msg));
  return m;
}

}  // namespace

PropertyServer::PropertyServer(ServerDeps deps)
    : DecodingService("property.PropertyUpdates"),
      deps_(std::move(deps)),
      sender_(grpc::SenderOptions{.threads = kWriteGroups, .end_when_full = true}) {
  // The names are those of the service's methods in the protocol. ReceiveUpdates is bound to
  // UpdateStream, which returns a writer of raw buffers so that encoded updates can be shared.
  ServerStream("ReceiveUpdates", &PropertyServer::UpdateStream);
  Unary("SendUpdate", &PropertyServer::SendUpdate);
}

PropertyServer::~PropertyServer() = default;

::grpc::ServerWriteReactor<::grpc::ByteBuffer>* PropertyServer::UpdateStream(
    ::grpc::CallbackServerContext* ctx, const ::property::SubscribeRequest* request) {
  auto token = TokenFromMetadata(ctx->client_metadata());
  if (!token) {
    // A rejected request gets a writer that has already ended; no client is created and the token
    // store is not touched.
    return new grpc::EndedWriter<::grpc::ByteBuffer>(
        ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, token.error().Text()));
  }
  if (request->things().empty()) {
    return new grpc::EndedWriter<::grpc::ByteBuffer>(
        ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, kErrBadRequest.Text()));
  }
  auto delegate = deps_.comm->CreateDelegate(*token, ::authorization::THINGS);
  auto client = std::make_shared<Client>(deps_, sender_, *request, delegate);
  // The token is entered before the stream opens. Done deletes it, and if Done could run before
  // this line, the entry would stay in the store for good.
  deps_.store->Add(*token, delegate);
  auto [stream, out] = sender_.Open(ctx, ClosedStatus(), [client] { client->Done(); });
  // Initialize sends through stream_ as its first step, so this must come before Submit.
  client->Attach(std::move(out));
  if (!deps_.pool->Submit([client, logger = deps_.logger] {
        (void)grpc::Backstop(  // logs its own failure
            [&](std::string_view what) { logger.Error(what); },
            [&] {
              client->Initialize();
              return ::grpc::Status::OK;
            });
      })) {
    // The pool did not take the job, so Initialize will not run and the stream has to be ended
    // here.
    client->End();
  }
  return stream;
}

::grpc::ServerUnaryReactor* PropertyServer::SendUpdate(::grpc::CallbackServerContext* ctx,
                                                       const ::property::Update* request,
                                                       ::property::StatusMessage* response) {
  auto* reactor = ctx->DefaultReactor();
  auto token = TokenFromMetadata(ctx->client_metadata());
  if (!token) {
    reactor->Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, token.error().Text()));
    return reactor;
  }
  if (request == nullptr || !request->has_id() || !request->has_value()) {
    reactor->Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, kErrBadRequest.Text()));
    return reactor;
  }
  // The job runs after this method has returned, so it takes its own copies of the update and the
  // token. The response is written through its pointer, which gRPC keeps valid until the call is
  // finished.
  auto work = [this, reactor, response, update = *request, token = *token] {
    // One deadline covers both steps: time spent on the authority is no longer there for the
    // commander.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWriteLimit);
    auto status = grpc::Backstop(
        [this](std::string_view what) { deps_.logger.Error(what); },
        [&]() -> ::grpc::Status {
          ::authorization::AuthRequest req;
          req.set_token(token);
          req.set_scope(::authorization::THINGS);
          req.mutable_definition()->set_privilege(::authorization::WRITE);
          req.mutable_definition()->add_parameters(std::to_string(update.id().thingid()));
          auto auth = deps_.comm->RequestAuthorization(ctx, req);
          // Refusals and failures of the authority travel in the StatusMessage while the call
          // itself ends with OK. UNKNOWN is used only when the command brings no answer.
          if (!auth) {
            *response = Answer(::property::FAILURE, auth.error().Text());
            return ::grpc::Status::OK;
          }
          const auto& granted = auth->authorization();
          if (granted.visibility() == ::authorization::ADMIN) {
            // An administrator's answer names the thing only when the own tenant has it.
            const auto& allowed = granted.allowed_resources();
            // For a write to thing 7, an administrator's answer that lists 7 goes on to the
            // command; one without it gives NOT_FOUND and not a denial.
            if (std::find(allowed.begin(), allowed.end(), update.id().thingid()) == allowed.end()) {
              *response = Answer(::property::NOT_FOUND, kErrNotFound.Text());
              return ::grpc::Status::OK;
            }
          } else if (granted.visibility() != ::authorization::ALL) {
            *response = Answer(::property::WRITE_ACCESS_DENIED);
            // Any visibility besides ADMIN and ALL ends here, so PARTIAL is refused as well.
            return ::grpc::Status::OK;
          }
          ::cmd::Command command;
          auto* metadata = command.mutable_metadata();
          metadata->set_timestamp(utils::UnixMilli());
          // The user comes from the authority's answer for the token, not from the request.
          metadata->set_userid(std::to_string(auth->information().id()));
          metadata->set_senderid(kSender);
          *command.mutable_id() = update.id();
          command.set_type(::cmd::WritePropertyType);
          (void)update.value().SerializeToString(  // a Value always encodes
              command.mutable_command());
          auto answer = deps_.send_command(ctx, command);
          if (!answer) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, answer.error().Text());
          switch (answer->status()) {
            case ::google::rpc::OK:
              *response = Answer(::property::OK);
              break;
            case ::google::rpc::NOT_FOUND:
              *response = Answer(::property::NOT_FOUND, answer->msg());
              break;
            case ::google::rpc::INTERNAL:
              // The commander's text for an internal error goes to the log only; the client gets a
              // fixed message. Other failures pass their text on.
              deps_.logger.Error("property value update failed", {boot::F("error", answer->msg())});
              *response = Answer(::property::FAILURE, "internal error");
              break;
            default:
              *response = Answer(::property::FAILURE, answer->msg());
          }
          return ::grpc::Status::OK;
        });
    cancel();
    // Must stay last: once the call is finished, the response may no longer be written.
    reactor->Finish(status);
  };
  if (!deps_.pool->Submit(std::move(work))) {
    // The job was not accepted and cannot finish the call, so it is done here. gRPC expects one
    // Finish for each call.
    reactor->Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is busy"));
  }
  return reactor;
}

::grpc::ServerUnaryReactor* TokenService::SendToken(::grpc::CallbackServerContext* ctx,
                                                    const ::token::Token* request,
                                                    ::api::Ack* response) {
  // The metadata carries the token in use, the request body its successor. A refusal is reported
  // as REJECTED in the Ack, while the call ends with OK in every case.
  auto* reactor = ctx->DefaultReactor();
  auto reject = [&](const std::string& msg) {
    response->set_status(::api::REJECTED);
    response->set_msg(msg);
  };
  auto token = TokenFromMetadata(ctx->client_metadata());
  if (!token) {
    reject(token.error().Text());
  } else if (request == nullptr || request->token().empty()) {
    reject(kErrMissingToken.Text());
  } else if (auto st = store_->Replace(*token, request->token()); !st) {
    // Replace refuses an old token that nobody is listed under and a new one that is already
    // listed.
    logger_.Debug("replacing token failed", {boot::F("error", st.error())});
    reject(st.error().Text());
  } else {
    response->set_status(::api::SUCCESS);
  }
  reactor->Finish(::grpc::Status::OK);
  return reactor;
}

}  // namespace veyra::module::appservice
