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

LoginGuard::Table::Entry& LoginGuard::Table::Touch(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(key);
  return entries_.emplace(key, Entry{{}, {}, 0, recency_.begin()}).first->second;
}

void LoginGuard::Table::Prune(Entry& e, utils::TimePoint now, Duration window) {
  const auto since = now - window;
  e.failures.erase(e.failures.begin(), std::find_if(e.failures.begin(), e.failures.end(),
                                                    [&](utils::TimePoint t) { return t > since; }));
}

bool LoginGuard::Table::Admits(const std::string& key, utils::TimePoint now, Duration window) {
  if (!Active()) return true;
  auto it = entries_.find(key);
  if (it == entries_.end()) return true;
  Entry& e = it->second;
  if (now < e.refused_until) return false;
  Prune(e, now, window);
  return static_cast<int64_t>(e.failures.size()) + e.checking < limit_;
}

void LoginGuard::Table::Begin(const std::string& key) {
  if (Active()) ++Touch(key).checking;
}

void LoginGuard::Table::Failed(const std::string& key, utils::TimePoint now,
                               const LoginLimits& limits) {
  if (!Active()) return;
  // Made anew if it was dropped while the login was checked.
  Entry& e = Touch(key);
  if (e.checking > 0) --e.checking;
  Prune(e, now, limits.window);
  e.failures.push_back(now);
  if (static_cast<int64_t>(e.failures.size()) >= limit_) {
    e.refused_until = now + limits.cooling;
    e.failures.clear();
  }
}

void LoginGuard::Table::Succeeded(const std::string& key, bool forget_failures) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.checking > 0) --e.checking;
  if (forget_failures) {
    e.failures.clear();
    e.refused_until = {};
  }
  if (e.checking == 0 && e.failures.empty() && e.refused_until == utils::TimePoint{}) {
    recency_.erase(e.recency);
    entries_.erase(it);
  }
}

LoginGuard::LoginGuard(LoginLimits limits)
    : limits_(limits),
      emails_(limits.email_failures, limits.tracked),
      clients_(limits.client_failures, limits.tracked) {}

bool LoginGuard::Begin(std::string_view email, std::string_view client) {
  const auto now = utils::Now();
  const std::string e = EmailKey(email), c = ClientKey(client);
  std::lock_guard lock(mu_);
  if (!emails_.Admits(e, now, limits_.window) || !clients_.Admits(c, now, limits_.window)) {
    return false;
  }
  emails_.Begin(e);
  clients_.Begin(c);
  return true;
}

void LoginGuard::Failed(std::string_view email, std::string_view client) {
  const auto now = utils::Now();
  const std::string e = EmailKey(email), c = ClientKey(client);
  std::lock_guard lock(mu_);
  emails_.Failed(e, now, limits_);
  clients_.Failed(c, now, limits_);
}

void LoginGuard::Succeeded(std::string_view email, std::string_view client) {
  const std::string e = EmailKey(email), c = ClientKey(client);
  std::lock_guard lock(mu_);
  emails_.Succeeded(e, /*forget_failures=*/true);
  clients_.Succeeded(c, /*forget_failures=*/false);
}

void LoginGuard::Abandoned(std::string_view email, std::string_view client) {
  const std::string e = EmailKey(email), c = ClientKey(client);
  std::lock_guard lock(mu_);
  emails_.Succeeded(e, /*forget_failures=*/false);
  clients_.Succeeded(c, /*forget_failures=*/false);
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
