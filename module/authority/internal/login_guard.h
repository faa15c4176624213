// Refuses logins that guess: failures are counted per account and client address, per client
// address, and per account as a backstop; a limit reached refuses for a cooling period. Logins
// still being checked are no failures, but one client address has at most
// `kMaxLoginsInProgress` of them at once, so that a burst of guesses sent together neither
// passes before the first failure is counted nor keeps that many bcrypt runs going. Only counts
// and compares: nothing waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/utils/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::authority::internal {

inline const Error kErrTooManyLogins = Error::New("too many login attempts");

// Logins one client address may have being checked at once, whatever the accounts; more are
// refused until one ends. Well above what a person or an app logs in with at once, and small
// enough that one client cannot keep the server busy with bcrypt.
constexpr int64_t kMaxLoginsInProgress = 32;

struct LoginLimits {
  // Failed logins of one e-mail address from one client address within `window` after which
  // that address's logins for it are refused; 0 or less: no limit.
  int64_t email_failures = 5;
  // The same for all logins from one client address, whatever the account.
  int64_t client_failures = 20;
  // The backstop against guesses spread over many client addresses: failed logins of one
  // e-mail address from any client within `window`, after which it is refused to every client
  // address that has failures of its own; a client address without failures still logs in.
  int64_t account_failures = 50;
  Duration window = std::chrono::minutes(1);
  // How long logins are refused once a limit is reached.
  Duration cooling = std::chrono::minutes(5);
  // How many keys each table follows at most; beyond that the one that failed longest ago is
  // forgotten.
  size_t tracked = 10000;
};

// The client part of a peer written "address:port" or "[address]:port".
std::string ClientAddress(std::string_view remote);

// The address a login comes from: the direct peer's address (`remote` as "address:port"), or,
// when that peer is one of the `trusted` proxies, the nearest address of `forwarded` (an
// X-Forwarded-For value) that is no trusted proxy itself. Without trusted proxies the header
// is never read.
std::string LoginClient(std::string_view remote, std::string_view forwarded,
                        const std::vector<std::string>& trusted);

// Thread-safe; time from the server's clock (`utils::Now`). A login is checked between `Begin`
// and exactly one of `Failed`, `Succeeded` or `Abandoned`. Logins being checked are no failures:
// many correct logins at once all pass, up to `kMaxLoginsInProgress` per client address.
class LoginGuard {
 public:
  explicit LoginGuard(LoginLimits limits = {});

  // False while logins for `email` (any letter case) from `client` are refused: the pair or the
  // client reached its limit, the account reached its backstop and the client has failures, or
  // the client has `kMaxLoginsInProgress` logins being checked. True counts the login as in
  // progress until it ends.
  bool Begin(std::string_view email, std::string_view client);
  // The login failed: counts a failure for the pair, the client and the account.
  void Failed(std::string_view email, std::string_view client);
  // The login succeeded: the pair's failures are forgotten (the client's and account's are not).
  void Succeeded(std::string_view email, std::string_view client);
  // The login could not be checked (the database failed): it ends without counting a failure.
  void Abandoned(std::string_view email, std::string_view client);

  // How many accounts, and how many client addresses, are followed now.
  size_t TrackedEmails();
  size_t TrackedClients();

 private:
  // Recent failures per key; when full, the key that failed least recently is dropped.
  class Table {
   public:
    Table(int64_t limit, size_t capacity) : limit_(limit), capacity_(capacity) {}
    // False while the key is refused or its failures reach the limit.
    bool Admits(const std::string& key, utils::TimePoint now, Duration window);
    // Whether the key has failures within the window, or is refused.
    bool Failing(const std::string& key, utils::TimePoint now, Duration window);
    void Failed(const std::string& key, utils::TimePoint now, const LoginLimits& limits);
    void Forget(const std::string& key);
    size_t Size() const { return entries_.size(); }

   private:
    struct Entry {
      // The failures within the window, oldest first; never more than the limit.
      std::vector<utils::TimePoint> failures;
      utils::TimePoint refused_until{};
      std::list<std::string>::iterator recency;
    };
    bool Active() const { return limit_ > 0 && capacity_ > 0; }
    // The key's entry, made if missing, now the most recent.
    Entry& Touch(const std::string& key);
    static void Prune(Entry& e, utils::TimePoint now, Duration window);

    int64_t limit_;
    size_t capacity_;
    std::unordered_map<std::string, Entry> entries_;
    // Most recent first.
    std::list<std::string> recency_;
  };

  // A login of `client` (a client key) ended.
  void Ended(const std::string& client);

  const LoginLimits limits_;
  std::mutex mu_;
  Table pairs_;
  Table clients_;
  Table accounts_;
  // Logins being checked per client key, only for clients with some: never dropped while one
  // runs, and no more entries than logins running at once, which the server's connections bound.
  std::unordered_map<std::string, int64_t> in_progress_;
};

}  // namespace veyra::module::authority::internal
