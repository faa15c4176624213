#include "platform/http/connection_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veyra::http {
namespace {

using namespace std::chrono_literals;

// A connection of `address` whose peer last sent `ago` before the decision; `busy`: its request
// is under way; `closing`: closed for room and not yet let go; `unfinished`: how long it has held
// a request not all read (unset: its requests are complete).
struct Conn {
  uint64_t id;
  std::string address;
  Duration ago;
  bool busy = false;
  bool closing = false;
  size_t descriptors = 1;
  uint64_t held = 0;
  std::optional<Duration> unfinished = std::nullopt;
};

std::vector<ConnectionRecord> Records(const std::vector<Conn>& conns) {
  const PolicyClock::time_point now{1h};
  std::vector<ConnectionRecord> out;
  for (const auto& c : conns) {
    out.push_back({.id = c.id,
                   .address = c.address,
                   .heard = now - c.ago,
                   .unfinished = c.unfinished ? std::optional(now - *c.unfinished) : std::nullopt,
                   .evictable = !c.busy && !c.closing,
                   .closing = c.closing,
                   .held = c.held,
                   .descriptors = c.descriptors});
  }
  return out;
}

TEST(ConnectionPolicyTest, FindsRoomAtTheCap) {
  struct Case {
    const char* name;
    std::vector<Conn> open;
    std::string asking;
    size_t cap;
    Room::Kind kind;
    std::vector<uint64_t> victims = {};
    bool force = false;
    size_t need = 1;
  };
  const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", d = "10.0.0.4";
  const std::string light = "10.0.0.9";
  // An evenly spread crowd: two addresses of three quiet connections each (the quietest sent
  // 3 s ago), beside a light client whose one kept-alive connection is quieter still.
  const std::vector<Conn> crowd = {{1, light, 60s}, {2, b, 1s}, {3, b, 2s}, {4, b, 3s},
                                   {5, c, 1s},      {6, c, 2s}, {7, c, 3s}};
  const std::vector<Case> cases = {
      {"under the cap", {{1, a, 5s}}, a, 2, Room::Kind::kFree},
      {"the quietest waiting one makes room",
       {{1, a, 5s}, {2, a, 9s}},
       a,
       2,
       Room::Kind::kEvict,
       {2}},
      {"busy ones within their share make no room",
       {{1, a, 5s, true}, {2, a, 9s, true}},
       a,
       2,
       Room::Kind::kNone},
      {"a busy one is passed over for a waiting one",
       {{1, a, 9s, true}, {2, a, 1s}},
       a,
       2,
       Room::Kind::kEvict,
       {2}},
      {"one closing and not let go still fills the cap, and is not chosen again",
       {{1, a, 9s, false, true}, {2, a, 1s}},
       a,
       2,
       Room::Kind::kEvict,
       {2}},
      // A connection handed over holds two descriptors (a WebSocket one): it fills a cap of two
      // alone, and one that needs two waits for as many to go.
      {"a connection handed over holds two descriptors",
       {{1, a, 1s, false, false, 2}},
       b,
       2,
       Room::Kind::kEvict,
       {1}},
      {"a connection that needs two descriptors waits for two to go",
       {{1, a, 5s}, {2, a, 9s}, {3, b, 1s}},
       c,
       3,
       Room::Kind::kEvict,
       {2, 1},
       false,
       2},
      {"the evenly spread crowd gives room, the light client's quiet connection stays",
       crowd,
       d,
       7,
       Room::Kind::kEvict,
       {4}},
      {"the light client gets room from the crowd", crowd, light, 7, Room::Kind::kEvict, {4}},
      {"an address over its share gets no room", crowd, b, 7, Room::Kind::kNone},
      {"its connections closed but not let go count for it",
       {{1, a, 60s}, {2, b, 1s, false, true}, {3, b, 2s, false, true}, {4, b, 3s}},
       a,
       4,
       Room::Kind::kEvict,
       {4}},
      {"none of those over their share waits: the quietest of the heaviest is cut whatever it does",
       {{1, c, 60s}, {2, b, 1s, true}, {3, b, 2s, true}, {4, b, 3s, true}},
       c,
       4,
       Room::Kind::kEvict,
       {4},
       true},
      // The heaviest is busy; the quiet connection of an address within its share stays.
      {"a connection within its share is never closed while another address is over its share",
       {{1, light, 60s},
        {2, b, 1s, true},
        {3, b, 2s, true},
        {4, b, 3s, true},
        {5, c, 1s},
        {6, c, 9s}},
       light,
       6,
       Room::Kind::kEvict,
       {4},
       true},
      {"the heaviest has only connections closing: nothing more is taken",
       {{1, c, 60s}, {2, b, 1s, false, true}, {3, b, 2s, false, true}, {4, b, 3s, false, true}},
       c,
       4,
       Room::Kind::kNone},
      {"all within their share: the asking address among the heaviest makes room from its own",
       {{1, c, 60s}, {2, b, 1s}, {3, b, 2s}, {4, c, 50s}},
       b,
       4,
       Room::Kind::kEvict,
       {3}},
      {"all within their share, the asking address's own all busy: refused",
       {{1, c, 60s}, {2, b, 1s, true}, {3, b, 2s, true}, {4, c, 50s}},
       b,
       4,
       Room::Kind::kNone},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Room room = FindRoom(Records(tc.open), tc.asking, tc.cap, tc.need);
    EXPECT_EQ(room.kind, tc.kind);
    EXPECT_EQ(room.victims, tc.victims);
    EXPECT_EQ(room.force, tc.force);
  }
}

// Connections that hold an unfinished request go before those that completed theirs, the longest
// unfinished first however recently they sent, whatever address the crowd comes from; an address
// over its share gets room from them, and never from connections that completed their requests.
TEST(ConnectionPolicyTest, UnfinishedRequestsMakeRoomFirst) {
  struct Case {
    const char* name;
    std::vector<Conn> open;
    std::string asking;
    Room::Kind kind;
    std::vector<uint64_t> victims = {};
    size_t need = 1;
  };
  const std::string client = "127.0.0.1", b = "10.0.0.2", c = "10.0.0.3", d = "10.0.0.4";
  auto slow = [](uint64_t id, const std::string& address, Duration ago, Duration unfinished) {
    return Conn{id, address, ago, false, false, 1, 0, unfinished};
  };
  // A client of three connections that completed their requests (the quietest kept alive for a
  // minute, one busy) beside a crowd of slow requests: `b` over its share like the client, `c`
  // within it. At a cap of 7, a new address's share is 1.
  const std::vector<Conn> crowd = {
      {1, client, 60s},   {2, client, 1s, true}, {3, client, 2s},       slow(4, b, 500ms, 9s),
      slow(5, b, 5s, 3s), slow(6, b, 100ms, 1s), slow(7, c, 500ms, 20s)};
  auto closing = crowd;
  for (auto& conn : closing) conn.closing = conn.unfinished.has_value() && conn.address == b;
  const std::vector<Case> cases = {
      {"the longest unfinished of an address over its share goes, not the quietest",
       crowd,
       d,
       Room::Kind::kEvict,
       {4}},
      {"two descriptors: the two longest unfinished", crowd, d, Room::Kind::kEvict, {4, 5}, 2},
      {"the asking address's own unfinished ones are among them",
       crowd,
       c,
       Room::Kind::kEvict,
       {7}},
      {"an address over its share trades its own unfinished one",
       crowd,
       b,
       Room::Kind::kEvict,
       {4}},
      // The client's requests are complete: the crowd's slow requests make room for it, those of
      // an address over its share only (not the longer one of `c`).
      {"an address over its share gets the longest unfinished of another over its share",
       crowd,
       client,
       Room::Kind::kEvict,
       {4}},
      {"an address over its share is refused once only addresses within theirs hold unfinished",
       closing, client, Room::Kind::kNone},
      {"none unfinished left over the shares: the quietest that completed its requests goes",
       closing,
       d,
       Room::Kind::kEvict,
       {1}},
      {"the crowd on the client's own address: its slow requests go, its completed stay",
       {{1, client, 60s},
        {2, client, 1s, true},
        slow(3, client, 100ms, 4s),
        slow(4, client, 2s, 8s),
        slow(5, client, 100ms, 1s),
        slow(6, client, 100ms, 500ms),
        {7, client, 3s}},
       client,
       Room::Kind::kEvict,
       {4, 3},
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Room room = FindRoom(Records(tc.open), tc.asking, 7, tc.need);
    EXPECT_EQ(room.kind, tc.kind);
    EXPECT_EQ(room.victims, tc.victims);
    EXPECT_FALSE(room.force);
  }
}

TEST(ConnectionPolicyTest, TheBudgetIsGivenBackByTheAddressHoldingMost) {
  BodyBudget budget(100000);
  const std::string quiet = "10.0.0.2", other = "10.0.0.1";
  ASSERT_TRUE(budget.TryTake(quiet, 45000).taken);
  ASSERT_TRUE(budget.TryTake(quiet, 45000).taken);
  // The address that holds the most may not take from itself.
  auto same = budget.TryTake(quiet, 40000);
  EXPECT_FALSE(same.taken);
  EXPECT_EQ(same.from, "");
  auto asked = budget.TryTake(other, 40000);
  EXPECT_FALSE(asked.taken);
  EXPECT_EQ(asked.from, quiet);
  // Its quietest holders that wait, until they free what is asked; busy ones never.
  const std::vector<Conn> holders = {{1, quiet, 9s, false, false, 1, 45000},
                                     {2, quiet, 5s, false, false, 1, 45000},
                                     {3, quiet, 20s, true, false, 1, 45000},
                                     {4, other, 60s, false, false, 1, 45000}};
  EXPECT_EQ(BudgetRoom(Records(holders), quiet, 40000), std::vector<uint64_t>{1});
  EXPECT_EQ(BudgetRoom(Records(holders), quiet, 50000), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(BudgetRoom(Records(holders), quiet, 100000).empty());
  budget.Force(other, 40000);
  EXPECT_EQ(budget.Held(), 130000u);
  budget.Return(quiet, 45000);
  // The quiet address holds the most, but not more than the other would with the new body.
  EXPECT_EQ(budget.TryTake(other, 20000).from, "");
  EXPECT_FALSE(budget.TryTake(quiet, 20000).taken);
  budget.Return(quiet, 45000);
  budget.Return(other, 40000);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_TRUE(budget.TryTake(other, 100000).taken);
}

// WebSockets count per address and per user from their upgrade until they are removed, in any
// order of opens, refusals, closings for room and removals; ids are never given twice.
TEST(ConnectionPolicyTest, WebSocketCountsHoldUnderAnyInterleaving) {
  PolicyClock::time_point now{1h};
  Adoptions adoptions({.per_address = 3, .per_user = 2}, [&] { return now; });
  std::vector<uint64_t> ids;
  auto open = [&](const std::string& address, const std::string& user) {
    uint64_t id = adoptions.AddWebSocket(address, user);
    if (id != 0) ids.push_back(id);
    return id != 0;
  };
  EXPECT_TRUE(open("a", "ann"));
  EXPECT_TRUE(open("a", "ann"));
  EXPECT_FALSE(open("b", "ann"));  // the user's limit
  EXPECT_TRUE(open("a", ""));
  EXPECT_FALSE(open("a", "bob"));  // the address's limit
  EXPECT_EQ(adoptions.WebSockets(), 3u);
  // Closed for room: still counted, for the address and the user, until removed.
  EXPECT_TRUE(adoptions.MarkClosing(ids[0]));
  EXPECT_FALSE(adoptions.MarkClosing(ids[0]));
  EXPECT_FALSE(open("b", "ann"));
  adoptions.Remove(ids[0]);
  adoptions.Remove(ids[0]);  // a second removal changes nothing
  EXPECT_EQ(adoptions.WebSockets(), 2u);
  EXPECT_TRUE(open("b", "ann"));
  EXPECT_FALSE(open("c", "ann"));
  EXPECT_TRUE(open("a", "cy"));
  EXPECT_FALSE(open("a", "dan"));
  const uint64_t handed = adoptions.AddHandedOver("a");
  // A WebSocket holds one descriptor, a connection handed over two.
  EXPECT_EQ(adoptions.Descriptors(), 4u + 2);
  // Records: evictable when the kernel tells when the peer last sent, heard by the clock given.
  auto records = adoptions.Records([&](uint64_t id) -> std::optional<Duration> {
    if (id == handed) return std::nullopt;
    return Duration(3s);
  });
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.descriptors, r.id == handed ? 2u : 1u);
    EXPECT_EQ(r.evictable, r.id != handed);
    if (r.id != handed) {
      EXPECT_EQ(r.heard, now - 3s);
    }
  }
  for (size_t i = 1; i < ids.size(); ++i) adoptions.Remove(ids[i]);
  adoptions.Remove(handed);
  EXPECT_EQ(adoptions.WebSockets(), 0u);
  EXPECT_EQ(adoptions.HandedOver(), 0u);
  EXPECT_EQ(adoptions.Descriptors(), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(open("b", "ann"));
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t k = i + 1; k < ids.size(); ++k) EXPECT_NE(ids[i], ids[k]);
  }
}

}  // namespace
}  // namespace veyra::http
