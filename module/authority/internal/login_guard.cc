/*
 * Counts failed logins in three bounded tables, keyed by account with client, by client and by
 * account, and decides from them whether another login may be checked. Begin asks the tables and
 * takes a place in the in-progress count; Failed, Succeeded and Abandoned give the place back, and
 * Failed also records the failure. One mutex covers the tables and the count. The client is part
 * of the keys, so a login must end with the same client text it began with; LoginClient derives
 * that text from the peer and the forwarded header.
 */
#include "module/authority/internal/login_guard.h"

#include <algorithm>
#include <cstddef>

#include "common/utils/strings.h"
#include "platform/base/address.h"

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

// An e-mail key and a client key cannot hold a line feed where they are cut to size.
std::string PairKey(const std::string& email, const std::string& client) {
  return email + "\n" + client;
}

// An address as it stands in X-Forwarded-For: a bracketed IPv6 address or one with a port
// loses them.
std::string ForwardedAddress(std::string_view text) {
  std::string item = utils::TrimSpace(text);
  if (!item.empty() && item.front() == '[') return ClientAddress(item);
  // A single colon means a port follows, because a bare IPv6 address has at least two: "::1" is
  // kept whole.
  if (std::count(item.begin(), item.end(), ':') == 1) return ClientAddress(item);
  return item;
}

}  // namespace

std::string ClientAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 are taken:
    // "::1".
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

std::string LoginClient(std::string_view remote, std::string_view forwarded,
                        const std::vector<std::string>& trusted) {
  std::string client = ClientAddress(remote);
  // By the address each names, however it is written ("::ffff:10.0.0.1" is "10.0.0.1").
  auto is_trusted = [&trusted](const std::string& a) {
    const auto address = ParseIpAddress(a);
    // An address that does not parse is never trusted, whatever the list holds.
    return address && std::any_of(trusted.begin(), trusted.end(), [&](const std::string& t) {
             return ParseIpAddress(t) == address;
           });
  };
  if (trusted.empty() || !is_trusted(client)) return client;
  // From the nearest hop outwards: the first address that no trusted proxy wrote.
  size_t end = forwarded.size();
  // Say P and Q are trusted, P is the peer and the header reads "A, B, Q". The first round takes
  // Q, the second takes B and stops, so A, which B may have made up, is not read. If every hop is
  // trusted, the leftmost one that is not empty remains.
  while (end > 0) {
    size_t comma = forwarded.rfind(',', end - 1);
    size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    std::string hop = ForwardedAddress(forwarded.substr(begin, end - begin));
    if (!hop.empty()) {
      client = hop;
      if (!is_trusted(hop)) break;
    }
    if (comma == std::string_view::npos) break;
    end = comma;
  }
  return client;
}

LoginGuard::Table::Entry& LoginGuard::Table::Touch(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Splicing moves the list node without invalidating the iterator that the entry keeps.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second;
  }
  if (entries_.size() >= capacity_) {
    // The map entry goes first, because its key is read from the list node that the next line
    // destroys. The list is not empty here: Failed calls Touch only when the capacity is above
    // zero.
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(key);
  return entries_.emplace(key, Entry{{}, {}, recency_.begin()}).first->second;
}

void LoginGuard::Table::Prune(Entry& e, utils::TimePoint now, Duration window) {
  const auto since = now - window;
  // With a window of 60 seconds, at second 100 a failure from second 40 is dropped and one from 41
  // stays.
  e.failures.erase(e.failures.begin(), std::find_if(e.failures.begin(), e.failures.end(),
                                                    [&](utils::TimePoint t) { return t > since; }));
}

bool LoginGuard::Table::Admits(const std::string& key, utils::TimePoint now, Duration window) {
  if (!Active()) return true;
  // A plain look-up instead of Touch: asking about a key neither adds it nor protects it from
  // being dropped.
  auto it = entries_.find(key);
  if (it == entries_.end()) return true;
  Entry& e = it->second;
  if (now < e.refused_until) return false;
  Prune(e, now, window);
  return static_cast<int64_t>(e.failures.size()) < limit_;
}

bool LoginGuard::Table::Failing(const std::string& key, utils::TimePoint now, Duration window) {
  if (!Active()) return false;
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  // Must be asked before the list, which Failed empties when it starts a cooling period.
  if (now < e.refused_until) return true;
  Prune(e, now, window);
  return !e.failures.empty();
}

void LoginGuard::Table::Failed(const std::string& key, utils::TimePoint now,
                               const LoginLimits& limits) {
  if (!Active()) return;
  Entry& e = Touch(key);
  Prune(e, now, limits.window);
  e.failures.push_back(now);
  // With a limit of 5, the fifth failure starts the cooling and empties the list, so counting
  // begins again from zero. Logins already being checked may still fail during the cooling and
  // count towards the new list.
  if (static_cast<int64_t>(e.failures.size()) >= limit_) {
    e.refused_until = now + limits.cooling;
    e.failures.clear();
  }
}

void LoginGuard::Table::Forget(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The list node goes first, since the iterator to it lives in the entry erased next.
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

LoginGuard::LoginGuard(LoginLimits limits)
    : limits_(limits),
      pairs_(limits.email_failures, limits.tracked),
      clients_(limits.client_failures, limits.tracked),
      accounts_(limits.account_failures, limits.tracked) {}

bool LoginGuard::Begin(std::string_view email, std::string_view client) {
  const auto now = utils::Now();
  const std::string e = EmailKey(email), c = ClientKey(client);
  std::lock_guard lock(mu_);
  if (auto it = in_progress_.find(c);
      it != in_progress_.end() && it->second >= kMaxLoginsInProgress) {
    return false;
  }
  if (!pairs_.Admits(PairKey(e, c), now, limits_.window) ||
      !clients_.Admits(c, now, limits_.window)) {
    return false;
  }
  // The backstop spares a client address that has not failed: guesses from elsewhere never
  // keep the right password from a clean address.
  if (!accounts_.Admits(e, now, limits_.window) && clients_.Failing(c, now, limits_.window)) {
    return false;
  }
  // Refused logins return before this and hold no place. Ending one anyway would release the place
  // of another login from the same client.
  ++in_progress_[c];
  return true;
}

// Expects the caller to hold mu_. An entry that reaches zero is erased, so the map holds only
// clients with logins running.
void LoginGuard::Ended(const std::string& client) {
  auto it = in_progress_.find(client);
  if (it == in_progress_.end()) return;
  if (--it->second <= 0) in_progress_.erase(it);
}

void LoginGuard::Failed(std::string_view email, std::string_view client) {
  const auto now = utils::Now();
  const std::string e = EmailKey(email), c = ClientKey(client);
  std::lock_guard lock(mu_);
  Ended(c);
  pairs_.Failed(PairKey(e, c), now, limits_);
  clients_.Failed(c, now, limits_);
  accounts_.Failed(e, now, limits_);
}

void LoginGuard::Succeeded(std::string_view email, std::string_view client) {
  const std::string e = EmailKey(email), c = ClientKey(client);
  std::lock_guard lock(mu_);
  Ended(c);
  // Clearing the client's count too would let a client with one valid account reset it between
  // guesses at others.
  pairs_.Forget(PairKey(e, c));
}

void LoginGuard::Abandoned(std::string_view, std::string_view client) {
  const std::string c = ClientKey(client);
  std::lock_guard lock(mu_);
  Ended(c);
}

size_t LoginGuard::TrackedEmails() {
  std::lock_guard lock(mu_);
  // Keys whose failures have aged out still count until they are dropped for room.
  return accounts_.Size();
}

size_t LoginGuard::TrackedClients() {
  std::lock_guard lock(mu_);
  return clients_.Size();
}

}  // namespace veyra::module::authority::internal
