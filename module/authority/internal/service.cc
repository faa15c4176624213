/*
 * Verifies the tokens of requests, answers their permission questions and hashes passwords, for
 * gRPC callers and for callers in this process. A question passes the parse, the token's type, the
 * stored row of an app token, the user, the definition and then the permission check; the first
 * step that fails decides the status. AuthorityService tries to answer a question on gRPC's thread
 * and hands it to its worker pool when that yields nothing, while InProcessClient runs the same
 * Authority calls on the caller's thread. Found tokens and users share one cache, under keys of
 * different shape.
 */
#include "module/authority/internal/service.h"

#include "common/database/models/identity_writes.h"
#include "module/authority/internal/passwords.h"
#include "platform/grpc/backstop.h"

namespace veyra::module::authority::internal {
namespace {

using boot::F;

// Workers kept between calls, at most, and calls waiting for one.
constexpr size_t kMinWorkers = 8;
constexpr size_t kMaxWorkers = 64;
constexpr size_t kMaxQueue = 4096;

void FillInformation(const credentials::Information& info, pb::Information* out) {
  out->set_id(info.id);
  out->set_username(info.username);
  out->set_claim(info.claim);
  out->set_tenant(info.tenant);
  out->set_tenantname(info.tenantname);
  out->set_useremail(info.useremail);
}

}  // namespace

// Without a generation function from the caller, the cache follows the process-wide permission
// generation.
AppTokenChecker::AppTokenChecker(Store store, Duration max_age,
                                 AnswerCache<bool>::Generation generation)
    : store_(std::move(store)),
      cache_(max_age, generation ? std::move(generation)
                                 : AnswerCache<bool>::Generation(
                                       database::models::writes::PermissionGeneration)) {}

// The key starts with the user's number while those of VerifyUser start with "user/", so the two
// kinds of answer cannot meet in the shared cache. The statement matches user and token together:
// a token stored for another user is not found.
Status AppTokenChecker::VerifyAppToken(const credentials::ParsedToken& token) const {
  return Found(
      std::to_string(token.information.id) + "/" + token.token, [&](sql::Tx& tx) -> Status {
        auto row = tx.QueryOne("SELECT user_id FROM app_tokens WHERE user_id = ? AND token = ?",
                               {token.information.id, token.token});
        if (!row) return Fail(row.error());
        return Ok();
      });
}

namespace {

// The issue time belongs in the key because the answer depends on it. For a user created at 100, a
// token issued at 150 is accepted and one issued at 50 is not; with the id alone, the first answer
// would serve the second token too.
std::string UserKey(uint64_t id, int64_t issued_at) {
  return "user/" + std::to_string(id) + "/" + std::to_string(issued_at);
}

}  // namespace

Status AppTokenChecker::VerifyUser(uint64_t id, int64_t issued_at) const {
  return Found(UserKey(id, issued_at), [&](sql::Tx& tx) -> Status {
    // Only a positive issue time can be compared with the user's creation; otherwise the id alone
    // decides. A token issued in the same second as the creation still passes, hence `<=`.
    auto row = issued_at > 0 ? tx.QueryOne("SELECT id FROM users WHERE id = ? AND created_at <= ?",
                                           {id, issued_at})
                             : tx.QueryOne("SELECT id FROM users WHERE id = ?", {id});
    if (!row) return Fail(row.error());
    return Ok();
  });
}

// The cached value carries no information beyond its presence. When the query fails, its own error
// comes back through the cache call, so callers can still tell a missing row from a database
// failure.
Status AppTokenChecker::Found(const std::string& key, const Store::Work& query) const {
  auto found = cache_.GetOr(key, [&]() -> Result<bool> {
    VEYRA_TRY(store_.Read(query));
    return true;
  });
  if (!found) return Fail(found.error());
  return Ok();
}

// Only looks and never fills the cache. It must build the same key as VerifyUser, or the
// prediction would not match what that call finds.
bool AppTokenChecker::KnowsUser(uint64_t id, int64_t issued_at) const {
  return cache_.Get(UserKey(id, issued_at)).has_value();
}

Result<credentials::ParsedToken> Authority::VerifyToken(const std::string& text,
                                                        ::grpc::Status* refusal) const {
  return Verified(credentials::Parse(text), refusal);
}

// Takes a parse result rather than the text, so that a caller which has already parsed the token
// can pass it on. `refusal` is written on each failing path and left alone on success, so it means
// something only when the result is a failure.
Result<credentials::ParsedToken> Authority::Verified(Result<credentials::ParsedToken> token,
                                                     ::grpc::Status* refusal) const {
  if (!token) {
    *refusal = ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, token.error().Text());
    return token;
  }
  if (token->type == credentials::kAppToken) {
    // App tokens never expire: one counts only while its row exists.
    if (auto st = checker_->VerifyAppToken(*token); !st) {
      *refusal = ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, st.error().Text());
      return Fail(st.error());
    }
  } else if (token->type != credentials::kAccessToken) {
    *refusal = ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, kErrWrongTokenType.Text());
    return Fail(kErrWrongTokenType);
  }
  // A deleted user's tokens are refused at once, not only once they expire.
  if (auto st = checker_->VerifyUser(token->information.id, token->issued_at); !st) {
    // Only a missing row means that the user is gone. Any other error is the database's and
    // becomes INTERNAL, so that a caller does not take a valid token for a refused one during an
    // outage.
    if (!st.error().Is(sql::kErrNotFound)) {
      *refusal = ::grpc::Status(::grpc::StatusCode::INTERNAL, st.error().Text());
      return Fail(st.error());
    }
    *refusal = ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, kErrUserGone.Text());
    return Fail(kErrUserGone);
  }
  return token;
}

::grpc::Status Authority::Answer(Result<credentials::ParsedToken> parsed,
                                 const pb::AuthRequest* request, pb::AuthResponse* response) const {
  ::grpc::Status refusal;
  auto token = Verified(std::move(parsed), &refusal);
  if (!token) return refusal;
  const pb::Scope scope = request->scope();
  // The range relies on the numeric order of the Scope values and must stay the same as the one in
  // AnswerAtOnce. The test follows the token check, so a request with both a bad token and no
  // definition is refused for the token.
  if (!request->has_definition() && scope >= pb::THINGS && scope <= pb::WEB_APPS_TEMPLATES) {
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, kErrMissingDefinition.Text());
  }
  // Outside that range the definition may be absent; protobuf then hands over the default message,
  // not a null.
  auto grant = auth_->VerifyPermissions(token->information, scope, request->definition());
  if (!grant) return ::grpc::Status(::grpc::StatusCode::INTERNAL, grant.error().Text());
  // The response is filled only after the grant succeeded, so no refused or failed question
  // carries user information.
  FillInformation(token->information, response->mutable_information());
  *response->mutable_authorization() = std::move(*grant);
  return ::grpc::Status::OK;
}

::grpc::Status Authority::SendAuthorizationRequest(const pb::AuthRequest* request,
                                                   pb::AuthResponse* response) const {
  return grpc::Backstop(Report("authorization request failed"), [&] {
    return Answer(credentials::Parse(request->token()), request, response);
  });
}

std::optional<::grpc::Status> Authority::AnswerAtOnce(const pb::AuthRequest* request,
                                                      pb::AuthResponse* response) const {
  return grpc::Backstop(
      Report("authorization request failed"), [&]() -> std::optional<::grpc::Status> {
        const pb::Scope scope = request->scope();
        // Tested before the token is parsed, as a question in this range goes to a worker whatever
        // its token is.
        if (scope >= pb::THINGS && scope <= pb::WEB_APPS_TEMPLATES) return std::nullopt;
        auto token = credentials::Parse(request->token());
        if (token && token->type == credentials::kAppToken) return std::nullopt;
        // A token that failed to parse skips this test and the one above: Answer refuses it from
        // the parse error alone, without a statement.
        if (token && !checker_->KnowsUser(token->information.id, token->issued_at)) {
          return std::nullopt;
        }
        // The token parsed above is moved on, so it is not parsed a second time.
        return Answer(std::move(token), request, response);
      });
}

::grpc::Status Authority::SendCreatePassword(const pb::PasswordRequest* request,
                                             pb::PasswordAck* response) const {
  // The call status is OK for a refused password too, so callers must read the acknowledgement:
  // REJECTED comes with the reason in `msg` and no hash, SUCCESS with the hash.
  return grpc::Backstop(Report("password request failed"), [&] {
    auto hash = Hash(request);
    if (!hash) {
      response->mutable_ack()->set_status(::api::REJECTED);
      response->mutable_ack()->set_msg(hash.error().Text());
      return ::grpc::Status::OK;
    }
    response->mutable_ack()->set_status(::api::SUCCESS);
    response->set_hash(*hash);
    return ::grpc::Status::OK;
  });
}

// The message is copied because the returned function may run after the view's text is gone. It
// also captures `this`, so it must not outlive the Authority.
grpc::Report Authority::Report(std::string_view message) const {
  return [this, message = std::string(message)](std::string_view what) {
    logger_.Error(message, {F("error", std::string(what))});
  };
}

Result<pb::AuthResponse> InProcessClient::Request(const Context&, const pb::AuthRequest& request) {
  pb::AuthResponse response;
  ::grpc::Status status = authority_.SendAuthorizationRequest(&request, &response);
  if (!status.ok()) return Fail(authorization::CallError(status));
  return response;
}

// A password that is too weak still returns an acknowledgement here, marked REJECTED; only a call
// status other than OK becomes a failure.
Result<pb::PasswordAck> InProcessClient::SendPassword(const Context&,
                                                      const pb::PasswordRequest& request) {
  pb::PasswordAck ack;
  ::grpc::Status status = authority_.SendCreatePassword(&request, &ack);
  if (!status.ok()) return Fail(authorization::CallError(status));
  return ack;
}

AuthorityService::AuthorityService(std::shared_ptr<const PermissionChecker> auth,
                                   std::shared_ptr<const TokenChecker> checker, boot::Logger logger,
                                   std::string secret)
    : DecodingService("authorization.Authority", std::move(secret)),
      authority_(std::move(auth), std::move(checker), std::move(logger)),
      pool_(std::make_unique<WorkerPool>(WorkerPoolOptions{
          .min_threads = kMinWorkers, .max_threads = kMaxWorkers, .max_queue = kMaxQueue})) {
  Unary("SendAuthorizationRequest", &AuthorityService::SendAuthorizationRequest);
  Unary("SendCreatePassword", &AuthorityService::SendCreatePassword);
}

// Work given to the pool captures `this` and uses authority_, so the pool is stopped before any
// member is destroyed.
AuthorityService::~AuthorityService() { pool_->Stop(); }

::grpc::ServerUnaryReactor* AuthorityService::Dispatch(::grpc::CallbackServerContext* ctx,
                                                       std::function<::grpc::Status()> call) {
  ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  // The reactor must be finished exactly once: by the worker when the call was queued, or below
  // when the pool did not take it. `call` is moved into the task, since Dispatch returns before it
  // need have run.
  bool queued = pool_->Submit([reactor, call = std::move(call)] { reactor->Finish(call()); });
  if (!queued) {
    reactor->Finish(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "authority busy"));
  }
  return reactor;
}

::grpc::ServerUnaryReactor* AuthorityService::SendAuthorizationRequest(
    ::grpc::CallbackServerContext* ctx, const pb::AuthRequest* request,
    pb::AuthResponse* response) {
  // The test is whether there is an answer, not whether it is OK: a refusal is also finished here.
  // With no answer, the worker starts the question afresh on the same request and response.
  if (auto answer = authority_.AnswerAtOnce(request, response)) {
    ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(*answer);
    return reactor;
  }
  return Dispatch(ctx, [this, request, response] {
    return authority_.SendAuthorizationRequest(request, response);
  });
}

::grpc::ServerUnaryReactor* AuthorityService::SendCreatePassword(::grpc::CallbackServerContext* ctx,
                                                                 const pb::PasswordRequest* request,
                                                                 pb::PasswordAck* response) {
  // Every password call goes to the pool, even one that would be refused before any hashing.
  return Dispatch(
      ctx, [this, request, response] { return authority_.SendCreatePassword(request, response); });
}

}  // namespace veyra::module::authority::internal
