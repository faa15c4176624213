// The permission check: may the caller use a privilege in a scope on the resources a request
// names, and on which of them? Answered from the caller's roles (direct and through groups),
// their role scopes with the admin flag, and the per-resource grants, one read transaction per
// question.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authorization/authorization.pb.h"
#include "common/authorization/credentials/token.h"
#include "module/authority/internal/answer_cache.h"
#include "module/authority/internal/resource_index.h"
#include "module/authority/internal/store.h"
#include "platform/base/error.h"

namespace veyra::module::authority::internal {

namespace pb = ::authorization;
namespace credentials = ::veyra::authorization::credentials;

inline const Error kErrUndefinedScope = Error::New("undefined scope");
// A privilege that has no grant column in the scope's grant table.
inline const Error kErrNoGrantColumn = Error::New("privilege has no grant in this scope");

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual Result<pb::Authorization> VerifyPermissions(const credentials::Information& caller,
                                                      pb::Scope scope,
                                                      const pb::Definition& definition) const = 0;
};

// Answers are remembered for `max_age` at most and only while the permission generation (by
// default the process's, see common/database/models/identity_writes.h) stays where it was; a
// zero age asks the database every time. Under the same rules it remembers, per caller and
// scope, the caller's roles and whether one of them is admin of the scope: a question about
// named resources that is not remembered then reads only those resources (and the grants of
// the caller's roles on them), not the caller's roles once more; named things are found in an
// index of every thing (resource_index.h), so that an admin's question reads nothing.
class Authorizer : public PermissionChecker {
 public:
  // `now` ages the remembered answers (the steady clock when null).
  explicit Authorizer(Store store, Duration max_age = {},
                      AnswerCache<pb::Authorization>::Generation generation = nullptr,
                      AnswerCache<pb::Authorization>::Now now = nullptr);

  Result<pb::Authorization> VerifyPermissions(const credentials::Information& caller,
                                              pb::Scope scope,
                                              const pb::Definition& definition) const override;

  // One question as the query builder sees it.
  struct Question {
    uint64_t user = 0;
    uint64_t tenant = 0;
    pb::Privilege privilege = pb::EMPTY;
    pb::Scope scope = pb::NOSCOPE;
    std::vector<std::string> names;  // as the client wrote them; duplicates kept
  };
  Result<pb::Authorization> Verify(const Question& q) const;

  // Reads ahead what the first questions would otherwise wait for: the index of things, which
  // takes a while with many things (0.2 s for 100,000). Questions may come meanwhile; they wait
  // for the read under way as they would for their own.
  Status Prepare() const;
  // The number of answers remembered (for tests and measurements).
  size_t remembered() const;
  // The SQL statement (text and bound values) that answers `q` (for an open read the first of
  // two), for measuring it on its own.
  static Result<std::pair<std::string, sql::Params>> StatementOf(const Question& q);
  // The statement that reads the named resources of `q` that one of `roles` holds the
  // privilege's grant on, as a question is answered from the caller's remembered roles.
  static Result<std::pair<std::string, sql::Params>> GrantedStatementOf(
      const Question& q, const std::vector<uint64_t>& roles);

 private:
  // The caller's roles in the own tenant, each once and in order, and whether one of them is
  // admin of the question's scope.
  struct Roles {
    std::vector<uint64_t> ids;
    bool admin = false;
  };

  // How an answer was come by: whether it needed a read of the database, and the time of its
  // oldest input (the caller sets the time its read begins; remembered roles may be older).
  struct Reading {
    bool read = false;
    AnswerCache<Roles>::Clock::time_point born = AnswerCache<Roles>::Clock::time_point::max();
  };
  Result<pb::Authorization> Read(const Question& q, Reading* reading) const;
  // The answer judged from the caller's remembered roles and a read of the named resources;
  // nothing when the question is not one answered this way.
  std::optional<Result<pb::Authorization>> ReadByRoles(const Question& q, Reading* reading) const;

  Store store_;
  AnswerCache<pb::Authorization> cache_;
  AnswerCache<Roles> roles_;
  // The things of every tenant by id and by name, while answers are remembered.
  std::unique_ptr<ResourceIndex> things_;
};

// The lower-case name of a scope, as role scopes store it and as the resource tables are named.
std::string ScopeName(pb::Scope scope);

}  // namespace veyra::module::authority::internal
