// The authorization client shared by every module: one permission question to the authority per
// guarded request, password hashing for the modules that create users, and the middleware that
// guards REST routes with the answer.
//
// The process entry makes one client (`NewAuthorizator`); a module binds a copy to the scope of
// its resources (`SetScope`) and puts one middleware per route in front of the route's handler
// (`GivenScope`), with a function that tells which privilege and resources the request asks for.
// The middleware refuses what the authority refuses and hands the granted answer to the handler
// in the request's values under "GrantedAuthorization" (read it with `Granted`).
//
// When the authority runs in this process it is asked directly (see `SetInProcessAuthority`);
// otherwise it is found in the service registry under "authority.grpc" on the first call, and
// again when a call finds it unavailable; every copy shares one connection.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "authorization/authorization.pb.h"
#include "common/authorization/scopes.h"
#include "common/boot/logger/logger.h"
#include "common/boot/registry/registry.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/http/handler.h"

namespace veyra::authorization {

using ::authorization::AuthRequest;
using ::authorization::AuthResponse;
using ::authorization::Definition;
using ::authorization::PasswordAck;
using ::authorization::PasswordRequest;
using ::authorization::Privilege;
using ::authorization::Scope;
using ::authorization::Visibility;

// The request value under which the middleware leaves the granted answer.
inline constexpr const char* kGrantedAuthorization = "GrantedAuthorization";

inline const Error kErrTokenMissing = Error::New("authorization header missing");
inline const Error kErrInitializingFailed = Error::New("initializing grpc client failed");

// Failures of a call to the authority, by gRPC status; the text is the status message.
inline const Error kErrInvalidArgument = Error::New("invalid argument");
inline const Error kErrUnauthenticated = Error::New("unauthenticated");
inline const Error kErrUnavailable = Error::New("authority unavailable");
// Any other status, or a transport failure.
inline const Error kErrCallFailed = Error::New("authorization call failed");
// What `AuthorizeRequest` makes of every failure but a refused token.
inline const Error kErrInternal = Error::New("internal error");
// A password that the authority did not hash; the text is the authority's reason. Callers answer
// it as a REST error with status 400 (`kPasswordRefusedStatus`) and that text.
inline const Error kErrPasswordRefused = Error::New("password refused");
inline constexpr int kPasswordRefusedStatus = 400;

// The gRPC status an `AuthorizeRequest` failure stands for, for callers that answer over gRPC.
::grpc::Status GrpcStatus(const Error& err);

// The transport to the authority. Failures carry the identities above (kErrInitializingFailed
// when the authority could not be found or dialled).
class RecoveryClient {
 public:
  virtual ~RecoveryClient() = default;
  virtual Result<AuthResponse> Request(const Context& ctx, const AuthRequest& request) = 0;
  virtual Result<PasswordAck> SendPassword(const Context& ctx, const PasswordRequest& request) = 0;
};

// The failure a call to the authority that ended with `status` reports. An in-process transport
// maps the authority's status through it too, so that a question fails alike on either path.
Error CallError(const ::grpc::Status& status);

// The authority serving in this process, if any. While one is set, the client made by
// `NewAuthorizator` asks it directly on the caller's thread instead of going through gRPC, which
// costs several times the question itself. The authority module sets it when it starts and clears
// it when it stops; a call that took it before the clearing finishes on it, since the slot only
// shares ownership. The transport set here need not watch the caller's context: the client checks
// it before and after the call, as a gRPC deadline would.
void SetInProcessAuthority(std::shared_ptr<RecoveryClient> authority);
// Empties the slot when it still holds `authority`, so that an instance that stops late never
// clears the one that replaced it.
void ClearInProcessAuthority(const RecoveryClient* authority);
std::shared_ptr<RecoveryClient> InProcessAuthority();

// A client that asks the in-process authority while one is set and `remote` otherwise.
std::shared_ptr<RecoveryClient> PreferInProcess(std::shared_ptr<RecoveryClient> remote);

// A client over `query` that looks up and dials nothing until its first call. When `ctx` ends the
// connection is closed; a later call sets it up again. Log lines go to `logger` at debug level.
std::shared_ptr<RecoveryClient> NewRecoveryClient(boot::ServiceQuery query, const Context& ctx,
                                                  boot::Logger logger = {},
                                                  Duration lookup_limit = boot::kStandardInterval);

// Turns a request into the permission it asks for: privilege, the resources it names (name or
// decimal id) and references. A failure is answered 400 with its text.
using DefinitionFunc = std::function<Result<Definition>(const http::Request& req)>;

// A definition without resources.
DefinitionFunc Privileged(Privilege privilege);
// A definition naming the path parameter `param` as its one resource.
DefinitionFunc PathResource(Privilege privilege, std::string param);

// The authorization client: an immutable value; copies share the transport.
class Authorize {
 public:
  // A client without transport: every question fails as "initializing grpc client failed".
  Authorize() = default;
  explicit Authorize(std::shared_ptr<RecoveryClient> client, boot::Logger logger = {});

  // A copy bound to `scope`; this one stays as it is.
  Authorize SetScope(Scope scope) const;
  Scope BoundScope() const { return scope_; }

  // The guard of a route of the bound scope. For each request: the token from "Authorization",
  // else "Sec-WebSocket-Protocol" (401 {"error":"authorization header missing"} without one);
  // the definition from `callback` (400 with its text when it fails); then the authority's
  // answer: InvalidArgument 400 with its message, Unauthenticated 401 without a body, any other
  // failure 500 {"error":""}, visibility NONE or NOREF 403 without a body; otherwise the next
  // handler runs with the answer under "GrantedAuthorization". A copy without scope answers
  // every request 500.
  http::Middleware GivenScope(DefinitionFunc callback) const;

  // The guard of a write on a resource of scope GENERAL, which every valid token may read: the
  // caller must hold, in the own tenant, the administrator rights that the tenant's first
  // administrator role holds for `admin_scope` (the module's scope). Asked as the authority's
  // admin check (privilege CREATE in `admin_scope`, granted only to an administrator role of
  // the caller's tenant); refusals are answered as `GivenScope` answers them. An app token gets
  // what its user gets. Works on any copy, whatever scope it is bound to.
  http::Middleware GivenTenantAdmin(Scope admin_scope) const;

  // The authority's answer to a request the caller filled in whole (scope included). Failures
  // are kErrInvalidArgument and kErrUnauthenticated with the authority's message, and
  // kErrInternal "internal error" for everything else.
  Result<AuthResponse> AuthorizeRequest(const Context& ctx, const AuthRequest& request) const;

  // The bcrypt hash of the password. A refused password fails with kErrPasswordRefused and the
  // authority's reason; transport failures come back unchanged.
  Result<std::string> HashPassword(const Context& ctx, const PasswordRequest& request) const;

 private:
  std::shared_ptr<RecoveryClient> client_;
  boot::Logger logger_;
  Scope scope_ = ::authorization::NOSCOPE;
};

// The process's client: the in-process authority while one is set, otherwise a recovery client
// over the registry's "authority.grpc" with the standard interval, closed when `ctx` ends, logging
// on `root`. Cannot fail; nothing is looked up yet.
Authorize NewAuthorizator(const Context& ctx, boot::Logger root = {});

// The token a request presents: "Authorization", else "Sec-WebSocket-Protocol"; empty without.
std::string_view TokenOf(const http::Request& req);

// The answer the middleware granted the request; null outside a guarded route.
const AuthResponse* Granted(const http::Request& req);
// The tenant of the user the middleware granted the request; 0 outside a guarded route.
uint64_t GrantedTenant(const http::Request& req);

}  // namespace veyra::authorization
