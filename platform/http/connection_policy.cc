/*
 * Decides who gives way when connections or body bytes run out, as bookkeeping over records and
 * counters that closes nothing itself. FindRoom and BudgetRoom change no state: each ranks the
 * open connections, picks victims until enough is freed and returns their ids for the caller to
 * act on. BodyBudget keeps a total and sums by address that must move together, so bytes taken
 * have to come back through Return under the same address. Adoptions counts connections by id, and
 * its Records have the form FindRoom weighs.
 */
#include "platform/http/connection_policy.h"

#include <algorithm>
#include <unordered_map>

namespace veyra::http {

Room FindRoom(const std::vector<ConnectionRecord>& open, std::string_view address, size_t cap,
              size_t need) {
  size_t descriptors = 0;
  for (const auto& c : open) descriptors += c.descriptors;
  if (descriptors + need <= cap) return {.kind = Room::Kind::kFree};
  const size_t missing = descriptors + need - cap;
  // The descriptors held by client address, the asking one included.
  std::unordered_map<std::string_view, size_t> held;
  // Enters the asking address with zero when it holds nothing yet, so that it counts in the
  // division below and the divisor is never zero.
  held[address];
  for (const auto& c : open) held[c.address] += c.descriptors;
  // Example: with a cap of 10, A holds 7, B holds 3 and C asks for 1. Three addresses make the
  // share 3, so only A is over it and only A's connections may give way.
  const size_t fair = cap / held.size();
  const size_t own = held[address];
  // Over its share, an address gets room only from unfinished requests, never from connections
  // that completed theirs.
  const bool asker_over = own > fair;
  size_t most = 0;
  for (const auto& [addr, count] : held) most = std::max(most, count);
  const bool over = most > fair;
  // Whether `addr`'s connections that completed their requests may make room.
  auto gives = [&](std::string_view addr) {
    if (asker_over) return false;
    const size_t count = held[addr];
    if (over) return count > fair;
    // Example: with a cap of 4, A and B hold 2 each and A asks for 1. Both hold the most, but B
    // would have to hold 3 to give, so A can only replace a connection of its own.
    return count == most && (addr == address || count >= own + need);
  };
  // The candidates in the order they go: unfinished ones, the longest unfinished first; then
  // those that completed their requests and may make room; then, from addresses over their
  // share, the rest. Within the last two, the heaviest address first and the quietest first;
  // ties by address and id, so that they go the same way every time.
  enum Tier { kUnfinished, kCompleted, kCut, kNot };
  auto tier = [&](const ConnectionRecord& c) {
    if (c.closing) return kNot;
    const bool giving = gives(c.address);
    if (c.evictable && c.unfinished && (giving || held[c.address] > fair || c.address == address)) {
      return kUnfinished;
    }
    if (!giving) return kNot;
    if (c.evictable) return kCompleted;
    return over ? kCut : kNot;
  };
  std::vector<std::pair<Tier, const ConnectionRecord*>> candidates;
  for (const auto& c : open) {
    if (Tier t = tier(c); t != kNot) candidates.emplace_back(t, &c);
  }
  std::sort(candidates.begin(), candidates.end(), [&](const auto& x, const auto& y) {
    const auto& [ta, a] = x;
    const auto& [tb, b] = y;
    if (ta != tb) return ta < tb;
    // Reading the optional relies on `tier` giving kUnfinished only to records that have it set.
    if (ta == kUnfinished && *a->unfinished != *b->unfinished) {
      return *a->unfinished < *b->unfinished;
    }
    if (ta != kUnfinished && held[a->address] != held[b->address]) {
      return held[a->address] > held[b->address];
    }
    if (a->heard != b->heard) return a->heard < b->heard;
    if (a->address != b->address) return a->address < b->address;
    return a->id < b->id;
  });
  Room room{.kind = Room::Kind::kEvict};
  size_t freed = 0;
  for (const auto& [t, c] : candidates) {
    // Victims go whole, so more may be freed than is missing: a connection with 2 descriptors can
    // go when 1 is needed.
    if (freed >= missing) break;
    room.victims.push_back(c->id);
    // Only a victim really taken sets this, not a kCut candidate left further down the list.
    room.force = room.force || t == kCut;
    freed += c->descriptors;
  }
  // A default Room is kNone and drops the victims gathered so far, so no connection is closed when
  // even all of them would not be enough.
  if (freed < missing) return Room{};
  return room;
}

std::vector<uint64_t> BudgetRoom(const std::vector<ConnectionRecord>& open, std::string_view from,
                                 uint64_t more) {
  std::vector<const ConnectionRecord*> holders;
  for (const auto& c : open) {
    if (c.address == from && c.evictable && !c.closing && c.held > 0) holders.push_back(&c);
  }
  std::sort(holders.begin(), holders.end(),
            [](const auto* a, const auto* b) { return a->heard < b->heard; });
  std::vector<uint64_t> out;
  uint64_t freed = 0;
  for (const auto* c : holders) {
    if (freed >= more) break;
    freed += c->held;
    out.push_back(c->id);
  }
  if (freed < more) out.clear();
  return out;
}

BodyBudget::Take BodyBudget::TryTake(const std::string& address, uint64_t more) {
  if (held_ + more <= limit_) {
    Force(address, more);
    return {.taken = true};
  }
  const std::string* heaviest = nullptr;
  uint64_t most = 0;
  for (const auto& [addr, bytes] : by_address_) {
    if (bytes > most) {
      most = bytes;
      heaviest = &addr;
    }
  }
  // Uses `find` so that an address that is refused leaves no zero entry behind.
  auto own = by_address_.find(address);
  const uint64_t own_bytes = own == by_address_.end() ? 0 : own->second;
  // Example: with a limit of 100, A holds 60, B holds 30 and B asks for 20. B would reach 50, less
  // than 60, so A is named; had B asked for 40 it would reach 70 and no address is named.
  if (heaviest == nullptr || *heaviest == address || most <= own_bytes + more) return {};
  return {.from = *heaviest};
}

void BodyBudget::Force(const std::string& address, uint64_t more) {
  held_ += more;
  by_address_[address] += more;
}

void BodyBudget::Return(const std::string& address, uint64_t bytes) {
  held_ -= bytes;
  auto it = by_address_.find(address);
  // An address that falls to zero is erased, so the map does not grow with every client ever seen.
  if (it != by_address_.end() && (it->second -= bytes) == 0) by_address_.erase(it);
}

uint64_t Adoptions::AddWebSocket(const std::string& address, const std::string& user) {
  auto over = [](const std::unordered_map<std::string, size_t>& counts, const std::string& key,
                 size_t limit) {
    if (limit == 0) return false;
    auto it = counts.find(key);
    return it != counts.end() && it->second >= limit;
  };
  // Both limits are tested before anything is counted, so a refusal has nothing to undo. With a
  // limit of 3 the third WebSocket is let in and the fourth gets 0.
  if (over(by_address_, address, limits_.per_address) ||
      (!user.empty() && over(by_user_, user, limits_.per_user))) {
    return 0;
  }
  const uint64_t id = next_++;
  entries_[id] = Entry{.address = address, .user = user, .websocket = true};
  ++websockets_;
  ++by_address_[address];
  if (!user.empty()) ++by_user_[user];
  return id;
}

uint64_t Adoptions::AddHandedOver(const std::string& address) {
  const uint64_t id = next_++;
  entries_[id] = Entry{.address = address};
  ++handed_;
  return id;
}

bool Adoptions::MarkClosing(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closing) return false;
  it->second.closing = true;
  return true;
}

bool Adoptions::Closing(uint64_t id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.closing;
}

void Adoptions::Remove(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  if (e.websocket) {
    --websockets_;
    auto drop = [](std::unordered_map<std::string, size_t>& counts, const std::string& key) {
      auto at = counts.find(key);
      if (at != counts.end() && --at->second == 0) counts.erase(at);
    };
    drop(by_address_, e.address);
    if (!e.user.empty()) drop(by_user_, e.user);
  } else {
    --handed_;
  }
  // Has to come last, because `e` refers into the entry erased here.
  entries_.erase(it);
}

std::vector<ConnectionRecord> Adoptions::Records(const SinceHeard& since) const {
  const auto now = now_();
  std::vector<ConnectionRecord> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) {
    ConnectionRecord& r = out.emplace_back();
    r.id = id;
    r.address = e.address;
    r.closing = e.closing;
    r.descriptors = e.websocket ? 1 : 2;
    // A closing entry still reports its descriptors, but it stays not evictable and `since` is not
    // asked about it.
    if (e.closing) continue;
    if (auto ago = since(id)) {
      r.heard = now - *ago;
      r.evictable = true;
    }
  }
  return out;
}

}  // namespace veyra::http
