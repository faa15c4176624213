#include "module/authority/internal/login_guard.h"

#include <algorithm>

#include "common/utils/strings.h"

namespace veyra::module::authority::internal {
namespace {

// Longer texts are cut, so that a flood of huge addresses costs no more memory than short ones.
constexpr size_t kMaxKeyBytes = 256;

std::string EmailKey(std::string_view email) {
  return utils::ToLower(email.substr(0, kMaxKeyBytes));
}

std::string ClientKey(std::string_view client) {
  return std::string(client.substr(0, kMaxKeyBytes));
}

}  // namespace

std::string ClientAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

bool LoginGuard::Table::Refused(const std::string& key, utils::TimePoint now) const {
  auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.refused_until;
}

void LoginGuard::Table::Failed(const std::string& key, utils::TimePoint now,
                               const LoginLimits& limits) {
  if (limit_ <= 0 || capacity_ == 0) return;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(key);
    it = entries_.emplace(key, Entry{{}, {}, recency_.begin()}).first;
  } else {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
  }
  Entry& e = it->second;
  const auto since = now - limits.window;
  e.failures.erase(e.failures.begin(), std::find_if(e.failures.begin(), e.failures.end(),
                                                    [&](utils::TimePoint t) { return t > since; }));
  e.failures.push_back(now);
  if (static_cast<int64_t>(e.failures.size()) >= limit_) {
    e.refused_until = now + limits.cooling;
    e.failures.clear();
  }
}

void LoginGuard::Table::Forget(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

LoginGuard::LoginGuard(LoginLimits limits)
    : limits_(limits),
      emails_(limits.email_failures, limits.tracked),
      clients_(limits.client_failures, limits.tracked) {}

bool LoginGuard::Refused(std::string_view email, std::string_view client) {
  const auto now = utils::Now();
  std::lock_guard lock(mu_);
  return emails_.Refused(EmailKey(email), now) || clients_.Refused(ClientKey(client), now);
}

void LoginGuard::Failed(std::string_view email, std::string_view client) {
  const auto now = utils::Now();
  std::lock_guard lock(mu_);
  emails_.Failed(EmailKey(email), now, limits_);
  clients_.Failed(ClientKey(client), now, limits_);
}

void LoginGuard::Succeeded(std::string_view email) {
  std::lock_guard lock(mu_);
  emails_.Forget(EmailKey(email));
}

size_t LoginGuard::TrackedEmails() {
  std::lock_guard lock(mu_);
  return emails_.Size();
}

size_t LoginGuard::TrackedClients() {
  std::lock_guard lock(mu_);
  return clients_.Size();
}

}  // namespace veyra::module::authority::internal
