// The authority's gRPC service: token verification, the permission check and password hashes
// for the other modules. It takes no credentials and is served on the loopback interface only.
#pragma once

#include <memory>

#include "authorization/authorization.grpc.pb.h"
#include "common/authorization/credentials/token.h"
#include "common/boot/logger/logger.h"
#include "module/authority/internal/store.h"
#include "module/authority/internal/verification.h"

namespace veyra::module::authority::internal {

inline const Error kErrWrongTokenType = Error::New("wrong type of token");
inline const Error kErrMissingDefinition =
    Error::New("missing definition on authorization request");

// Whether an app token is still stored for its user.
class TokenChecker {
 public:
  virtual ~TokenChecker() = default;
  // `sql::kErrNotFound` when no stored app token matches.
  virtual Status VerifyAppToken(const credentials::ParsedToken& token) const = 0;
};

class AppTokenChecker : public TokenChecker {
 public:
  explicit AppTokenChecker(Store store) : store_(std::move(store)) {}
  Status VerifyAppToken(const credentials::ParsedToken& token) const override;

 private:
  Store store_;
};

class AuthorityService final : public ::authorization::Authority::Service {
 public:
  AuthorityService(std::shared_ptr<const PermissionChecker> auth,
                   std::shared_ptr<const TokenChecker> checker, boot::Logger logger)
      : auth_(std::move(auth)), checker_(std::move(checker)), logger_(std::move(logger)) {}

  ::grpc::Status SendAuthorizationRequest(::grpc::ServerContext* ctx,
                                          const ::authorization::AuthRequest* request,
                                          ::authorization::AuthResponse* response) override;
  ::grpc::Status SendCreatePassword(::grpc::ServerContext* ctx,
                                    const ::authorization::PasswordRequest* request,
                                    ::authorization::PasswordAck* response) override;

  // The verified token of a request, or the status that refuses it.
  Result<credentials::ParsedToken> VerifyToken(const std::string& text,
                                               ::grpc::Status* refusal) const;

 private:
  std::shared_ptr<const PermissionChecker> auth_;
  std::shared_ptr<const TokenChecker> checker_;
  boot::Logger logger_;
};

}  // namespace veyra::module::authority::internal
