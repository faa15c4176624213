// Refuses logins for an e-mail address, or from a client address, that failed too often within a
// short time, for a cooling period. Only counts and compares: nothing waits.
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

struct LoginLimits {
  // Failed logins of one e-mail address within `window` after which logins for it are refused;
  // 0 or less: no limit.
  int64_t email_failures = 5;
  // The same for all logins from one client address.
  int64_t client_failures = 20;
  Duration window = std::chrono::minutes(1);
  // How long logins are refused once a limit is reached.
  Duration cooling = std::chrono::minutes(5);
  // How many e-mail addresses, and how many client addresses, are followed at most; beyond
  // that the one that failed longest ago is forgotten.
  size_t tracked = 10000;
};

// The client part of a peer written "address:port" or "[address]:port".
std::string ClientAddress(std::string_view remote);

// Thread-safe; time from the server's clock (`utils::Now`). A login is checked between `Begin`
// and one of `Failed`, `Succeeded` or `Abandoned`; logins being checked count against the limits
// like failures, so that guesses sent at once get no further than guesses sent one by one.
class LoginGuard {
 public:
  explicit LoginGuard(LoginLimits limits = {});

  // False while logins for `email` (any letter case) or from `client` are refused, or when
  // their failures and the logins being checked already reach a limit. True otherwise: the
  // login may be checked, and is counted until it ends.
  bool Begin(std::string_view email, std::string_view client);
  // The login failed: counts a failure for both.
  void Failed(std::string_view email, std::string_view client);
  // The login succeeded: the address's failures are forgotten (the client's are not).
  void Succeeded(std::string_view email, std::string_view client);
  // The login could not be checked (the database failed): it ends without counting.
  void Abandoned(std::string_view email, std::string_view client);

  // How many e-mail and client addresses are followed now.
  size_t TrackedEmails();
  size_t TrackedClients();

 private:
  // Recent failures and logins being checked per key; when full, the key that failed or
  // began least recently is dropped.
  class Table {
   public:
    Table(int64_t limit, size_t capacity) : limit_(limit), capacity_(capacity) {}
    bool Admits(const std::string& key, utils::TimePoint now, Duration window);
    void Begin(const std::string& key);
    void Failed(const std::string& key, utils::TimePoint now, const LoginLimits& limits);
    void Succeeded(const std::string& key, bool forget_failures);
    size_t Size() const { return entries_.size(); }

   private:
    struct Entry {
      // The failures within the window, oldest first; never more than the limit.
      std::vector<utils::TimePoint> failures;
      utils::TimePoint refused_until{};
      int64_t checking = 0;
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

  const LoginLimits limits_;
  std::mutex mu_;
  Table emails_;
  Table clients_;
};

}  // namespace veyra::module::authority::internal
