// The authority's gRPC service: token verification, the permission check and password hashes
// for the other modules. It takes no credentials and is served on the loopback interface only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "authorization/authorization.grpc.pb.h"
#include "common/authorization/authorize.h"
#include "common/authorization/credentials/token.h"
#include "common/boot/logger/logger.h"
#include "module/authority/internal/store.h"
#include "module/authority/internal/verification.h"
#include "platform/base/worker_pool.h"
#include "platform/grpc/backstop.h"
#include "platform/grpc/decoded.h"

namespace veyra::module::authority::internal {

inline const Error kErrWrongTokenType = Error::New("wrong type of token");
inline const Error kErrUserGone = Error::New("the token's user does not exist");
inline const Error kErrMissingDefinition =
    Error::New("missing definition on authorization request");

// Whether an app token is still stored for its user, and whether a token's user still exists.
class TokenChecker {
 public:
  virtual ~TokenChecker() = default;
  // `sql::kErrNotFound` when no stored app token matches.
  virtual Status VerifyAppToken(const credentials::ParsedToken& token) const = 0;
  // `sql::kErrNotFound` when no user has the id, or the user was made after the token was
  // issued (`issued_at`, Unix seconds; 0 when unknown): the tokens of a deleted user count no
  // more, however long they would still be valid, not even for a user who holds its id later
  // (a database of an older release may have given the id again).
  virtual Status VerifyUser(uint64_t id, int64_t issued_at) const = 0;
  // True when `VerifyUser` would answer without reading the database.
  virtual bool KnowsUser(uint64_t id, int64_t issued_at) const = 0;
};

// Found tokens and users are remembered like permission answers (see Authorizer); refusals are
// not. Deleting a user moves the permission generation, so a remembered user is never used after.
class AppTokenChecker : public TokenChecker {
 public:
  explicit AppTokenChecker(Store store, Duration max_age = {},
                           AnswerCache<bool>::Generation generation = nullptr);
  Status VerifyAppToken(const credentials::ParsedToken& token) const override;
  Status VerifyUser(uint64_t id, int64_t issued_at) const override;
  bool KnowsUser(uint64_t id, int64_t issued_at) const override;

 private:
  // Ok when `query` finds its row, remembered under `key`; `query` runs only when no answer is
  // remembered.
  Status Found(const std::string& key, const Store::Work& query) const;

  Store store_;
  AnswerCache<bool> cache_;
};

// The two calls as plain functions of the request.
class Authority {
 public:
  Authority(std::shared_ptr<const PermissionChecker> auth,
            std::shared_ptr<const TokenChecker> checker, boot::Logger logger)
      : auth_(std::move(auth)), checker_(std::move(checker)), logger_(std::move(logger)) {}

  ::grpc::Status SendAuthorizationRequest(const pb::AuthRequest* request,
                                          pb::AuthResponse* response) const;
  // Never fails as a call: refusals are answered inside the acknowledgement.
  ::grpc::Status SendCreatePassword(const pb::PasswordRequest* request,
                                    pb::PasswordAck* response) const;

  // The answer when it needs no database (scope GENERAL, a refused token, an undefined scope);
  // nothing, with `response` untouched, when it may wait for one (a question about resources,
  // an app token, which counts only while its row exists, a user not remembered as existing).
  std::optional<::grpc::Status> AnswerAtOnce(const pb::AuthRequest* request,
                                             pb::AuthResponse* response) const;

  // The verified token of a request, or the status that refuses it.
  Result<credentials::ParsedToken> VerifyToken(const std::string& text,
                                               ::grpc::Status* refusal) const;

 private:
  Result<credentials::ParsedToken> Verified(Result<credentials::ParsedToken> token,
                                            ::grpc::Status* refusal) const;
  ::grpc::Status Answer(Result<credentials::ParsedToken> token, const pb::AuthRequest* request,
                        pb::AuthResponse* response) const;
  // Logs an exception that escaped a call as `message`.
  grpc::Report Report(std::string_view message) const;

  std::shared_ptr<const PermissionChecker> auth_;
  std::shared_ptr<const TokenChecker> checker_;
  boot::Logger logger_;
};

// The authority as this process's authorization client asks it while both run here: the calls of
// the gRPC service on the caller's thread, each status turned into the failure the client makes
// of the same status over gRPC. The caller's context is the client's to watch.
class InProcessClient final : public authorization::RecoveryClient {
 public:
  explicit InProcessClient(Authority authority) : authority_(std::move(authority)) {}

  Result<pb::AuthResponse> Request(const Context& ctx, const pb::AuthRequest& request) override;
  Result<pb::PasswordAck> SendPassword(const Context& ctx,
                                       const pb::PasswordRequest& request) override;

 private:
  Authority authority_;
};

// The gRPC service. Calls that wait for the database or for bcrypt run on a pool of worker
// threads of their own rather than on gRPC's threads; the pool keeps its threads between calls.
// Permission questions that need no database are answered on gRPC's thread: the hand-over to a
// worker would cost more than the answer.
class AuthorityService final : public grpc::DecodingService<pb::Authority::CallbackService> {
 public:
  // `secret`, when not empty, must come with every call.
  AuthorityService(std::shared_ptr<const PermissionChecker> auth,
                   std::shared_ptr<const TokenChecker> checker, boot::Logger logger,
                   std::string secret = {});
  ~AuthorityService() override;

  ::grpc::ServerUnaryReactor* SendAuthorizationRequest(::grpc::CallbackServerContext* ctx,
                                                       const pb::AuthRequest* request,
                                                       pb::AuthResponse* response) override;
  ::grpc::ServerUnaryReactor* SendCreatePassword(::grpc::CallbackServerContext* ctx,
                                                 const pb::PasswordRequest* request,
                                                 pb::PasswordAck* response) override;

  const Authority& authority() const { return authority_; }

 private:
  ::grpc::ServerUnaryReactor* Dispatch(::grpc::CallbackServerContext* ctx,
                                       std::function<::grpc::Status()> call);

  Authority authority_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace veyra::module::authority::internal
