/*
 * Carries permission questions and password requests to the authority and turns its answers into
 * HTTP guards. A guarded request passes through the middleware, which builds a question and hands
 * it to the client; that client picks the in-process authority or the gRPC one anew for each call.
 * The gRPC client looks up and dials on first use and repeats a call once when the authority is
 * unavailable and a new address turns up. Failures from either path go through `CallError`, so the
 * middleware tells them apart by error identity alone. The granted answer travels to the handler
 * in the request's values.
 */
#include "common/authorization/authorize.h"

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "authorization/authorization.grpc.pb.h"
#include "common/boot/registry/names.h"
#include "common/boot/registry/secret.h"
#include "common/rest/rest_error.h"
#include "common/utils/single_flight.h"
#include "platform/base/in_process_slot.h"
#include "platform/grpc/decoded.h"
#include "platform/grpc/server.h"

namespace veyra::authorization {
namespace {

using boot::F;
using Stub = ::authorization::Authority::Stub;

// The status a call over gRPC ends with once the caller's context has ended (its end cancels the
// call, whatever ended it), or nothing while the context runs.
std::optional<::grpc::Status> EndedCall(const Context& ctx) {
  // Tested before the deadline, so a context that its own timer has already ended reports
  // CANCELLED. Both statuses become kErrCallFailed in `CallError` and differ only in their text.
  if (ctx.Done()) return ::grpc::Status(::grpc::StatusCode::CANCELLED, "CANCELLED");
  // A deadline that passed before its timer ended the context: gRPC's own deadline on the call.
  if (auto deadline = ctx.Deadline(); deadline && *deadline <= Context::Clock::now()) {
    return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  return std::nullopt;
}

// Holds one lazily made connection for all callers. Calls take a shared reference to the stub and
// run without a lock, while set-up, recovery and closing swap the stub under `mu_`. Two contexts
// are in play: `ctx_` bounds the life of the connection, the `ctx` passed to a method bounds that
// one call.
class RecoveryClientImpl final : public RecoveryClient,
                                 public std::enable_shared_from_this<RecoveryClientImpl> {
 public:
  RecoveryClientImpl(boot::ServiceQuery query, const Context& ctx, boot::Logger logger,
                     Duration limit)
      : query_(std::move(query)), ctx_(ctx), logger_(std::move(logger)), limit_(limit) {}

  ~RecoveryClientImpl() override {
    // Takes the registration out of the context, which may outlive this client. The callback holds
    // only a weak reference, so one that runs after the client is gone finds nothing to close.
    std::lock_guard lock(close_mu_);
    if (close_id_) ctx_.RemoveOnDone(*close_id_);
  }

  Result<AuthResponse> Request(const Context& ctx, const AuthRequest& request) override {
    return WithStub<AuthResponse>(ctx,
                                  [&](Stub& stub, ::grpc::ClientContext* call, AuthResponse* out) {
                                    return stub.SendAuthorizationRequest(call, request, out);
                                  });
  }

  Result<PasswordAck> SendPassword(const Context& ctx, const PasswordRequest& request) override {
    return WithStub<PasswordAck>(ctx,
                                 [&](Stub& stub, ::grpc::ClientContext* call, PasswordAck* out) {
                                   return stub.SendCreatePassword(call, request, out);
                                 });
  }

 private:
  // The shape of the generated blocking stub methods. It lets both questions share the set-up,
  // retry and error mapping of `WithStub`.
  template <typename T>
  using Rpc = std::function<::grpc::Status(Stub&, ::grpc::ClientContext*, T*)>;

  template <typename T>
  Result<T> WithStub(const Context& ctx, const Rpc<T>& rpc) {
    // This local reference keeps the stub alive through the call even if another thread replaces
    // or closes it meanwhile.
    std::shared_ptr<Stub> stub = Current();
    if (!stub) {
      stub = SetUp();
      if (!stub) return Fail(kErrInitializingFailed);
    }
    Result<T> first = Call<T>(*stub, ctx, rpc);
    // Only UNAVAILABLE leads to a second attempt. A refused token, a passed deadline or a
    // cancelled call goes straight back to the caller.
    if (first || !first.error().SameAs(kErrUnavailable)) return first;
    // `Recover` must come first, since `Connect` dials the address it stores. For example, a call
    // to address A fails as unavailable: if the lookup gives A again, the first failure is
    // returned; if it gives B, B is dialled and asked once, and that second result stands whatever
    // it is.
    if (!Recover(false) || !Connect()) return first;
    stub = Current();
    // The closing callback can empty the stub after `Connect` stored it; the first failure is then
    // the answer.
    if (!stub) return first;
    return Call<T>(*stub, ctx, rpc);
  }

  template <typename T>
  Result<T> Call(Stub& stub, const Context& ctx, const Rpc<T>& rpc) {
    // A caller that has gone already gets at once what the call would end with.
    if (auto ended = EndedCall(ctx)) return Fail(CallError(*ended));
    ::grpc::ClientContext call;
    // A gRPC ClientContext serves a single call, so the secret, the deadline and the cancel hook
    // are set afresh here for the retry as well.
    call.AddMetadata(grpc::kSecretKey, boot::InternalSecret());
    if (auto deadline = ctx.Deadline()) {
      // gRPC gets a system clock time here, so only the time remaining is carried over from the
      // context's clock: a deadline 3 s ahead there becomes system now plus 3 s.
      call.set_deadline(std::chrono::system_clock::now() + (*deadline - Context::Clock::now()));
    }
    // A caller that goes away cancels its question.
    uint64_t cancel = ctx.OnDone([&call] { call.TryCancel(); });
    T out;
    ::grpc::Status status = rpc(stub, &call, &out);
    // Must happen before `call` goes out of scope, because the callback refers to it.
    ctx.RemoveOnDone(cancel);
    if (!status.ok()) return Fail(CallError(status));
    return out;
  }

  std::shared_ptr<Stub> Current() {
    // Many calls may read the stub at once; the copy made under the lock adds the reference that
    // lets the caller go on without it.
    std::shared_lock lock(mu_);
    return stub_;
  }

  // The stub to call: taken before the closing callback is armed, which closes at once when the
  // context has already ended, so that this call still goes out.
  std::shared_ptr<Stub> SetUp() {
    // Without a stub the address found is dialled even when it did not change: a connection
    // that was closed, or never came up, must be able to come back.
    if (!Recover(true) || !Connect()) {
      std::unique_lock lock(mu_);
      stub_.reset();
      channel_.reset();
      return nullptr;
    }
    std::shared_ptr<Stub> stub = Current();
    // Needs `mu_` to be free, since the closing callback may run right here and takes that lock.
    // After `ctx_` has ended, every call finds no stub, dials, keeps its own reference and sees
    // the shared one closed again.
    ArmClose();
    return stub;
  }

  bool Recover(bool accept_same) {
    return flight_.Do("recover", [&] {
      // The lookup can take up to `limit_`, so it runs before `mu_` is taken and calls on the
      // current stub go on meanwhile.
      auto url = query_.RunFor(limit_);
      if (!url) {
        logger_.Debug("authorization url not recovered", {F("error", url.error())});
        return false;
      }
      logger_.Debug("trying to recover authorization url");
      std::unique_lock lock(mu_);
      if (*url == url_ && !(accept_same && !stub_)) {
        logger_.Debug("authorization url still the same. not recoverable", {F("url", *url)});
        return false;
      }
      url_ = *url;
      logger_.Debug("new authorization url recovered", {F("url", *url)});
      return true;
    });
  }

  bool Connect() {
    return flight_.Do("connect", [&] {
      std::string url;
      {
        // The address is copied out so that dialling happens without the lock.
        std::shared_lock lock(mu_);
        url = url_;
      }
      auto channel = grpc::Dial(url);
      if (!channel) {
        logger_.Debug("grpc connection to authority failed",
                      {F("error", std::string("no channel to ") + url)});
        return false;
      }
      auto stub = std::make_shared<Stub>(channel);
      // Calls still running on the replaced channel keep it until they end.
      std::unique_lock lock(mu_);
      channel_ = std::move(channel);
      stub_ = std::move(stub);
      return true;
    });
  }

  // One closing callback at a time: while the context runs the stub is only ever replaced, so
  // the callback registered at the first set-up closes whatever connection is current then.
  void ArmClose() {
    std::lock_guard lock(close_mu_);
    // A live registration is kept, so reconnecting adds no further callbacks. Once the context has
    // ended, the old one has been used up and a new one is needed to close the connection just
    // made.
    if (close_id_ && !ctx_.Done()) return;
    std::weak_ptr<RecoveryClientImpl> self = weak_from_this();
    close_id_ = ctx_.OnDone([self] {
      if (auto me = self.lock()) {
        std::unique_lock lock(me->mu_);
        me->stub_.reset();
        me->channel_.reset();
      }
    });
  }

  boot::ServiceQuery query_;
  // The context whose end closes the connection, not that of any caller.
  Context ctx_;
  boot::Logger logger_;
  Duration limit_;
  // Joins callers that recover or connect at the same time; the keys "recover" and "connect" keep
  // the two steps apart.
  utils::SingleFlight<bool> flight_;
  // Guards `url_`, `channel_` and `stub_`; shared for reading, exclusive for changing.
  std::shared_mutex mu_;
  // The last address accepted from the lookup. It survives a close, which is why set-up has to
  // accept an unchanged address.
  std::string url_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<Stub> stub_;
  // Guards `close_id_`. It is separate from `mu_` because the callback may run inside `ArmClose`,
  // while this lock is held, and takes `mu_` itself.
  std::mutex close_mu_;
  std::optional<uint64_t> close_id_;
};

// Built on first use, so setting or asking for the authority does not depend on the order in which
// static objects are initialised.
InProcessSlot<RecoveryClient>& Slot() {
  static InProcessSlot<RecoveryClient> slot;
  return slot;
}

// Reads the slot on each call and stores no choice, so traffic moves between the local authority
// and the remote one as the slot is set and cleared, with no change to existing copies of the
// client.
class PreferInProcessClient final : public RecoveryClient {
 public:
  explicit PreferInProcessClient(std::shared_ptr<RecoveryClient> remote)
      : remote_(std::move(remote)) {}

  Result<AuthResponse> Request(const Context& ctx, const AuthRequest& request) override {
    if (std::shared_ptr<RecoveryClient> local = InProcessAuthority()) {
      return Bounded<AuthResponse>(ctx, [&] { return local->Request(ctx, request); });
    }
    // A null remote is allowed and matters only while no authority is set in this process.
    if (!remote_) return Fail(kErrInitializingFailed);
    return remote_->Request(ctx, request);
  }

  Result<PasswordAck> SendPassword(const Context& ctx, const PasswordRequest& request) override {
    if (std::shared_ptr<RecoveryClient> local = InProcessAuthority()) {
      return Bounded<PasswordAck>(ctx, [&] { return local->SendPassword(ctx, request); });
    }
    if (!remote_) return Fail(kErrInitializingFailed);
    return remote_->SendPassword(ctx, request);
  }

 private:
  // The caller's context bounds the call as far as a call on its own thread can be bounded: a
  // context that has ended is not asked for, and an answer that comes after its end is dropped
  // as gRPC drops a late one. Inside, the database's own time limit holds.
  template <typename T, typename Ask>
  static Result<T> Bounded(const Context& ctx, const Ask& ask) {
    if (auto ended = EndedCall(ctx)) return Fail(CallError(*ended));
    Result<T> answer = ask();
    if (auto ended = EndedCall(ctx)) return Fail(CallError(*ended));
    return answer;
  }

  std::shared_ptr<RecoveryClient> remote_;
};

}  // namespace

// The second header serves browsers, whose WebSocket API cannot set "Authorization" but can name
// subprotocols. The value is taken whole, so any scheme prefix stays part of the token. The result
// is a view into the request and must not outlive it.
std::string_view TokenOf(const http::Request& req) {
  std::string_view token = req.Header("Authorization");
  if (token.empty()) token = req.Header("Sec-WebSocket-Protocol");
  return token;
}

// Meant for failed statuses: OK would fall into the default branch too, so callers test the status
// first. The kErrUnavailable identity is what `WithStub` retries on, so a status mapped to it here
// becomes one that is repeated.
Error CallError(const ::grpc::Status& status) {
  switch (status.error_code()) {
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return Error::WithText(kErrInvalidArgument, status.error_message());
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return Error::WithText(kErrUnauthenticated, status.error_message());
    case ::grpc::StatusCode::UNAVAILABLE:
      return Error::WithText(kErrUnavailable, status.error_message());
    default:
      return Error::WithText(kErrCallFailed, status.error_message());
  }
}

void SetInProcessAuthority(std::shared_ptr<RecoveryClient> authority) {
  Slot().Set(std::move(authority));
}

void ClearInProcessAuthority(const RecoveryClient* authority) { Slot().Clear(authority); }

std::shared_ptr<RecoveryClient> InProcessAuthority() { return Slot().Get(); }

std::shared_ptr<RecoveryClient> PreferInProcess(std::shared_ptr<RecoveryClient> remote) {
  return std::make_shared<PreferInProcessClient>(std::move(remote));
}

::grpc::Status GrpcStatus(const Error& err) {
  if (err.SameAs(kErrInvalidArgument)) {
    return {::grpc::StatusCode::INVALID_ARGUMENT, err.Text()};
  }
  if (err.SameAs(kErrUnauthenticated)) {
    return {::grpc::StatusCode::UNAUTHENTICATED, err.Text()};
  }
  // The error's own text is left out, so lookup and transport details do not reach the remote
  // caller.
  return {::grpc::StatusCode::INTERNAL, kErrInternal.Text()};
}

std::shared_ptr<RecoveryClient> NewRecoveryClient(boot::ServiceQuery query, const Context& ctx,
                                                  boot::Logger logger, Duration lookup_limit) {
  // Has to be owned by a shared_ptr: `ArmClose` relies on `weak_from_this`, which is empty
  // otherwise, and the connection would then not be closed with the context.
  return std::make_shared<RecoveryClientImpl>(std::move(query), ctx, std::move(logger),
                                              lookup_limit);
}

DefinitionFunc Privileged(Privilege privilege) {
  return [privilege](const http::Request&) -> Result<Definition> {
    Definition def;
    def.set_privilege(privilege);
    return def;
  };
}

DefinitionFunc PathResource(Privilege privilege, std::string param) {
  // The parameter's name is fixed when the route is built and its value is read per request: with
  // `param` "id", a request whose id is 42 asks about the resource "42".
  return [privilege, param = std::move(param)](const http::Request& req) -> Result<Definition> {
    Definition def;
    def.set_privilege(privilege);
    def.add_parameters(req.Param(param));
    return def;
  };
}

Authorize::Authorize(std::shared_ptr<RecoveryClient> client, boot::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

Authorize Authorize::SetScope(Scope scope) const {
  Authorize copy = *this;
  copy.scope_ = scope;
  return copy;
}

http::Middleware Authorize::GivenScope(DefinitionFunc callback) const {
  // Captures a copy of this client, so the middleware does not depend on the object it was made
  // from. The handler below copies again, because one middleware may wrap several handlers.
  return [self = *this, callback = std::move(callback)](http::Handler next) -> http::Handler {
    return [self, callback, next = std::move(next)](http::Request& req, http::Response& res) {
      if (self.scope_ == ::authorization::NOSCOPE) {
        // A module that forgot to bind its scope: a programming error, answered as the router
        // answers a failed handler.
        self.logger_.Error("missing scope on authorization request",
                           {F("uri", std::string(req.Path()))});
        res.SetHeader("Content-Type", "text/plain; charset=utf-8");
        res.WriteHeader(500);
        res.Write("Internal Server Error");
        return;
      }
      std::string_view token = TokenOf(req);
      if (token.empty()) {
        rest::Response({kErrTokenMissing.Text(), 401}, res);
        return;
      }
      // An empty callback counts as a failed definition and is answered 400, before the authority
      // is asked.
      Result<Definition> definition =
          callback ? callback(req) : Fail(Error::New("no definition for the route"));
      if (!definition) {
        rest::Response({definition.error().Text(), 400}, res);
        return;
      }
      AuthRequest ask;
      ask.set_token(std::string(token));
      *ask.mutable_definition() = std::move(*definition);
      ask.set_scope(self.scope_);
      Result<AuthResponse> answer =
          self.client_ ? self.client_->Request(req.Ctx(), ask) : Fail(kErrInitializingFailed);
      if (!answer) {
        const Error& err = answer.error();
        if (err.SameAs(kErrInvalidArgument)) {
          rest::Response({err.Text(), 400}, res);
        } else if (err.SameAs(kErrUnauthenticated)) {
          res.WriteHeader(401);
        } else {
          // Covers an authority not found, still unavailable after the retry, or too late. The
          // cause goes to the log only; the body's error text stays empty.
          self.logger_.Debug("authorization grpc request failed", {F("error", err)});
          rest::Response({"", 500}, res);
        }
        return;
      }
      // The three granting values pass alike. A handler that must tell PARTIAL from ALL has to
      // read the visibility from the granted answer.
      switch (answer->authorization().visibility()) {
        case ::authorization::PARTIAL:
        case ::authorization::ALL:
        case ::authorization::ADMIN:
          break;
        default:
          // NONE, NOREF and anything the enumeration does not know grant nothing.
          res.WriteHeader(403);
          return;
      }
      // Stored before `next` runs, since the handler reads it through `Granted`. The type has to
      // match the one `Granted` asks for, a shared_ptr to a const AuthResponse.
      req.SetValue(kGrantedAuthorization, std::make_shared<const AuthResponse>(std::move(*answer)));
      req.SetAuthenticated();
      next(req, res);
    };
  };
}

http::Middleware Authorize::GivenTenantAdmin(Scope admin_scope) const {
  return SetScope(admin_scope).GivenScope(Privileged(::authorization::CREATE));
}

Result<AuthResponse> Authorize::AuthorizeRequest(const Context& ctx,
                                                 const AuthRequest& request) const {
  Result<AuthResponse> answer =
      client_ ? client_->Request(ctx, request) : Fail(kErrInitializingFailed);
  if (answer) return answer;
  const Error& err = answer.error();
  if (err.SameAs(kErrInvalidArgument) || err.SameAs(kErrUnauthenticated)) return answer;
  logger_.Debug("authorization grpc request failed", {F("error", err)});
  // An unavailable authority, for instance, arrives as kErrUnavailable and leaves as kErrInternal,
  // which `GrpcStatus` turns into INTERNAL with the text "internal error".
  return Fail(kErrInternal);
}

Result<std::string> Authorize::HashPassword(const Context& ctx,
                                            const PasswordRequest& request) const {
  Result<PasswordAck> ack =
      client_ ? client_->SendPassword(ctx, request) : Fail(kErrInitializingFailed);
  if (!ack) return Fail(ack.error());
  // A call that went through can still carry a refusal in its acknowledgement, so the hash is used
  // only on SUCCESS.
  if (ack->ack().status() == ::api::SUCCESS) return ack->hash();
  return Fail(Error::WithText(kErrPasswordRefused, ack->ack().msg()));
}

Authorize NewAuthorizator(const Context& ctx, boot::Logger root) {
  return Authorize(
      PreferInProcess(NewRecoveryClient(
          boot::ServiceRegistry().FindService(boot::kAuthorityService, boot::kStandardInterval),
          ctx, root)),
      root);
}

const AuthResponse* Granted(const http::Request& req) {
  auto* grant = req.Value<std::shared_ptr<const AuthResponse>>(kGrantedAuthorization);
  // The pointer is borrowed from the request's values; copy what must last longer than the
  // request.
  return grant ? grant->get() : nullptr;
}

uint64_t GrantedTenant(const http::Request& req) {
  const AuthResponse* grant = Granted(req);
  // An answer whose tenant field is unset gives 0 as well, so 0 does not prove that the route was
  // unguarded.
  return grant == nullptr ? 0 : grant->information().tenant();
}

}  // namespace veyra::authorization
