/*
 * Hands out short-lived tokens and turns a valid one into a stored controller row; the remaining
 * methods go straight to the database. Open requests live in two maps that must change together
 * under mu_: requests_ finds a token's tenant and expiry, while tenants_ groups the same tokens by
 * tenant so that the limit can be counted. RequestAssociation fills both, and VerifyToken takes
 * the token out of both before it checks the expiry.
 */
#include "module/agency/internal/controller/associator.h"

#include "common/utils/clock.h"
#include "common/utils/random.h"
#include "module/agency/internal/types/errors.h"
#include "platform/sql/sql.h"

namespace veyra::module::agency::controller {
namespace {

// Translates only the SQL not-found error; successes and other failures pass through unchanged.
template <typename T>
Result<T> NotFoundAsController(Result<T> r) {
  if (!r && r.error().Is(sql::kErrNotFound)) return Fail(types::kErrControllerNotFound);
  return r;
}

Status NotFoundAsController(Status st) {
  if (!st && st.error().Is(sql::kErrNotFound)) return Fail(types::kErrControllerNotFound);
  return st;
}

}  // namespace

Result<ControllerToken> Associator::RequestAssociation(std::optional<Duration> duration,
                                                       uint64_t tenant) {
  Duration d = duration.value_or(kDefaultDuration);
  if (d < std::chrono::minutes(1) || d > std::chrono::minutes(60)) {
    return Fail(types::kErrInvalidDuration);
  }
  std::lock_guard lock(mu_);
  auto count = [&] {
    auto it = tenants_.find(tenant);
    return it == tenants_.end() ? size_t{0} : it->second.size();
  };
  // Expired tokens are swept out only once the tenant reaches the limit, and the count is then
  // read again: with 100 entries of which 3 have expired, 97 remain and the request goes through.
  if (count() >= kRequestLimit) {
    PurgeRequests(tenant);
    if (count() >= kRequestLimit) return Fail(types::kErrRequestLimitExceeded);
  }
  VEYRA_TRY_ASSIGN(token, IssueToken());
  const int64_t expiry = utils::UnixPlus(d);
  requests_[token] = {expiry, tenant};
  tenants_[tenant][token] = expiry;
  return ControllerToken{d, token};
}

Result<std::string> Associator::IssueToken() {
  while (true) {
    VEYRA_TRY_ASSIGN(token, utils::RandToken());
    if (!requests_.contains(token)) return token;
    logger_.Warn("generated controller token that already exists");
  }
}

void Associator::PurgeRequests(uint64_t tenant) {
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return;
  const int64_t now = utils::Unix();
  // The boundary matches VerifyToken: a token whose expiry equals the current second is already
  // invalid.
  std::erase_if(it->second, [&](const auto& entry) {
    if (entry.second > now) return false;
    requests_.erase(entry.first);
    return true;
  });
}

void Associator::RemoveRequest(const std::string& token, uint64_t tenant) {
  requests_.erase(token);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return;
  it->second.erase(token);
  if (it->second.empty()) tenants_.erase(it);
}

Status Associator::VerifyToken(const std::string& token, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(token);
  if (it == requests_.end()) return Fail(types::kErrInvalidToken);
  // Copied because RemoveRequest erases the map entry. The token is gone before the expiry check
  // and the insert, so an expired token or a failed CreateController still uses it up.
  const Association request = it->second;
  RemoveRequest(token, request.tenant);
  if (utils::Unix() >= request.expiry) return Fail(types::kErrInvalidToken);
  models::Controllers row;
  row.ID = id;
  row.TenantID = request.tenant;
  return db_->CreateController(row);
}

Result<models::Controllers> Associator::FindController(const std::string& id) {
  return NotFoundAsController(db_->FindController(id));
}

Result<std::vector<models::Controllers>> Associator::GetControllers(uint64_t tenant) {
  return db_->GetControllers(tenant);
}

Status Associator::DeleteController(const std::string& id, uint64_t tenant) {
  models::Controllers row;
  row.ID = id;
  row.TenantID = tenant;
  return db_->DeleteController(row);
}

Status Associator::AssignController(uint64_t agent, const std::string& id) {
  return NotFoundAsController(db_->AddController(agent, id));
}

Status Associator::UnassignController(uint64_t agent) { return db_->RemoveController(agent); }

Result<std::vector<uint64_t>> Associator::GetAssignedAgents(const std::string& id,
                                                            uint64_t tenant) {
  models::Controllers row;
  row.ID = id;
  row.TenantID = tenant;
  return NotFoundAsController(db_->GetAgents(row));
}

}  // namespace veyra::module::agency::controller
