#include "platform/http/connection_policy.h"

#include <algorithm>
#include <map>

namespace veyra::http {

Room FindRoom(const std::vector<ConnectionRecord>& open, std::string_view address, size_t cap) {
  size_t descriptors = 0;
  for (const auto& c : open) descriptors += c.descriptors;
  if (descriptors < cap) return {.kind = Room::Kind::kFree};
  // By client address (ordered, so that ties go the same way every time): its connections, its
  // quietest one that may make room, and its quietest one not already closing.
  struct Share {
    size_t count = 0;
    const ConnectionRecord* quiet = nullptr;
    const ConnectionRecord* any = nullptr;
  };
  std::map<std::string_view, Share> shares;
  const ConnectionRecord* quietest = nullptr;
  auto quieter = [](const ConnectionRecord* a, const ConnectionRecord& b) {
    return a == nullptr || b.heard < a->heard;
  };
  for (const auto& c : open) {
    Share& share = shares[c.address];
    ++share.count;
    if (c.closing) continue;
    if (quieter(share.any, c)) share.any = &c;
    if (!c.evictable) continue;
    if (quieter(share.quiet, c)) share.quiet = &c;
    if (quieter(quietest, c)) quietest = &c;
  }
  auto own = shares.find(address);
  const size_t own_count = own == shares.end() ? 0 : own->second.count;
  const Share* heaviest = nullptr;
  for (const auto& [addr, share] : shares) {
    if (addr != address && (heaviest == nullptr || share.count > heaviest->count)) {
      heaviest = &share;
    }
  }
  const size_t most = heaviest == nullptr ? 0 : heaviest->count;
  const ConnectionRecord* chosen = quietest;
  bool force = false;
  if (heaviest != nullptr && most > own_count + 1) {
    // An address that holds more than one beyond the asking one gives room from its own, never
    // from the asking one's, however quiet; whatever its connection does when none waits.
    chosen = heaviest->quiet;
    if (chosen == nullptr) {
      chosen = heaviest->any;
      force = chosen != nullptr;
    }
  } else if (own_count > most + 1) {
    chosen = own->second.quiet;
  }
  if (chosen == nullptr) return {.kind = Room::Kind::kNone};
  return {.kind = Room::Kind::kEvict, .victim = chosen->id, .force = force};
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
  auto own = by_address_.find(address);
  const uint64_t own_bytes = own == by_address_.end() ? 0 : own->second;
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
  if (it != by_address_.end() && (it->second -= bytes) == 0) by_address_.erase(it);
}

uint64_t Adoptions::AddWebSocket(const std::string& address, const std::string& user) {
  auto over = [](const std::unordered_map<std::string, size_t>& counts, const std::string& key,
                 size_t limit) {
    if (limit == 0) return false;
    auto it = counts.find(key);
    return it != counts.end() && it->second >= limit;
  };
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
    r.descriptors = 2;
    if (e.closing) continue;
    if (auto ago = since(id)) {
      r.heard = now - *ago;
      r.evictable = true;
    }
  }
  return out;
}

}  // namespace veyra::http
