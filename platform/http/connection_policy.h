// The rules by which the server shares its connections and its body budget: which connections
// count against the cap and for whom, which one makes room for a new one, the WebSockets one
// address or user may hold, and who gives back budget when it is spent. Plain records in, choices
// out: no sockets, no threads (the caller locks), and the time from the clock it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/duration.h"

namespace veyra::http {

using PolicyClock = std::chrono::steady_clock;

// An open connection as the policy sees it when it decides.
struct ConnectionRecord {
  uint64_t id = 0;
  // The client's address: what connections and the budget are shared by.
  std::string address;
  // When its peer last sent something.
  PolicyClock::time_point heard{};
  // Since when it has held a request it has not completed: the head or body of a request not
  // all read (from its accept, while it has completed none), or, for a connection handed over,
  // no whole frame sent yet. Unset while its requests are complete.
  std::optional<PolicyClock::time_point> unfinished;
  // It may be closed to make room without cutting a request short: it waits for (the rest of) a
  // request or lingers, or it is no longer read here and the kernel tells when its peer sent.
  bool evictable = false;
  // Closed to make room and not yet let go: it still counts for its address, and is never chosen
  // again.
  bool closing = false;
  // The bytes of the body budget it holds.
  uint64_t held = 0;
  // The descriptors it holds: what the cap counts.
  size_t descriptors = 1;
};

// Where a new connection finds room under the cap.
struct Room {
  enum class Kind {
    kFree,   // under the cap: it is served
    kEvict,  // `victims` are closed for it; it is served once they are gone
    kNone,   // nothing may make room: it is refused
  };
  Kind kind = Kind::kNone;
  std::vector<uint64_t> victims;
  // Some victim's request is under way and is cut.
  bool force = false;
};

// Room for a new connection from `address` that needs `need` descriptors, beside `open` under
// `cap` descriptors. The cap is shared by client address: an address's fair share is the cap
// divided by the addresses that hold some of it, the asking one included, and its count is the
// descriptors its connections hold (closing ones too). At the cap:
// - a new connection from an address that holds more than its share gets room only from the
//   unfinished connections of the addresses over their share (its own included), the one
//   unfinished the longest first, else it is refused;
// - otherwise room comes first from the unfinished connections of the addresses over their share
//   and of the asking address, the one unfinished the longest first; then, from the addresses
//   over their share, the heaviest first, their connections that completed their requests and
//   may make room, the quietest (that sent last the longest ago) first; then, so that no address
//   keeps the cap from the others, whatever their connections do.
// - When no address is over its share, the addresses that hold the most (the asking one
//   included; another only when it holds at least as many as the asking one will) take the place
//   of those over their share, from connections that may make room only.
// So a connection that completes its requests is closed only once no connection of the
// addresses concerned holds an unfinished one, and never for an address that holds more than
// its share, which gets room from slow requests only. Victims are taken in that order until
// they free what is missing.
Room FindRoom(const std::vector<ConnectionRecord>& open, std::string_view address, size_t cap,
              size_t need = 1);

// The connections of `from` that give back `more` bytes of the budget: those evictable that hold
// some, the quietest first, until they free it; none when they cannot.
std::vector<uint64_t> BudgetRoom(const std::vector<ConnectionRecord>& open, std::string_view from,
                                 uint64_t more);

// The bytes of request bodies held, in all and by client address, against a limit.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}

  struct Take {
    bool taken = false;
    // Not taken: the address that may give room (it holds more than the asking address would
    // after the take); empty when none may.
    std::string from;
  };
  // Takes `more` bytes for `address` when the budget has them.
  Take TryTake(const std::string& address, uint64_t more);
  // Takes them whatever the budget holds: room is being made for them.
  void Force(const std::string& address, uint64_t more);
  void Return(const std::string& address, uint64_t bytes);
  uint64_t Held() const { return held_; }

 private:
  const uint64_t limit_;
  uint64_t held_ = 0;
  std::unordered_map<std::string, uint64_t> by_address_;
};

// The connections counted against the cap that the server no longer reads itself: WebSockets
// taken over, which hold one descriptor (their stream's socket), and connections handed over to
// another server, which hold two (the other server's and one the server keeps to watch it). The
// caller adds a connection when it is taken over and removes it when it is gone (see
// `server_impl.h` for when that is). Ids are never given twice, and have the top bit set, so that
// they never meet the ids of the connections the server reads itself.
class Adoptions {
 public:
  struct Limits {
    // WebSockets open at once from one client address and of one user; zero: no limit.
    size_t per_address = 0;
    size_t per_user = 0;
  };
  // Tells how long ago the peer of a connection last sent; nothing when the kernel does not know.
  using SinceHeard = std::function<std::optional<Duration>(uint64_t id)>;

  Adoptions(Limits limits, std::function<PolicyClock::time_point()> now)
      : limits_(limits), now_(std::move(now)) {}

  // Counts a WebSocket of `address` and `user` (empty: counted per address only); 0 when either
  // holds its limit of open ones.
  uint64_t AddWebSocket(const std::string& address, const std::string& user);
  uint64_t AddHandedOver(const std::string& address);
  // Closed to make room: counted until removed, never chosen again. False when it was already, or
  // is not counted.
  bool MarkClosing(uint64_t id);
  bool Closing(uint64_t id) const;
  bool Counted(uint64_t id) const { return entries_.count(id) != 0; }
  void Remove(uint64_t id);

  // The records of the connections counted, as `FindRoom` takes them: evictable when their peer's
  // activity is known and they are not closing.
  std::vector<ConnectionRecord> Records(const SinceHeard& since) const;

  size_t WebSockets() const { return websockets_; }
  size_t HandedOver() const { return handed_; }
  size_t Descriptors() const { return websockets_ + 2 * handed_; }

 private:
  struct Entry {
    std::string address;
    std::string user;
    bool websocket = false;
    bool closing = false;
  };

  const Limits limits_;
  const std::function<PolicyClock::time_point()> now_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<std::string, size_t> by_address_;
  std::unordered_map<std::string, size_t> by_user_;
  size_t websockets_ = 0;
  size_t handed_ = 0;
  uint64_t next_ = uint64_t{1} << 63;
};

}  // namespace veyra::http
