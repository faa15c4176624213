/*
 * Checks that runs which hang cannot use up the reaction pool, and how a URL is reduced to the
 * target of an owner. Each case floods a pool of eight with a hundred blocked runs that have one
 * part of their owner in common, and then expects a run of another owner to get through. The
 * blocked runs have to be released before the pool is joined.
 */
#include "module/alarming/internal/alarming/reaction_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/testing/wait.h"

namespace veyra::module::alarming {
namespace {

using Owner = ReactionPool::Owner;

TEST(ReactionPool, HangingRunsTakeOnlyTheirOwnersShare) {
  struct Case {
    const char* name;
    std::function<Owner(uint64_t)> hanging;  // the owner of the i-th hanging run
    Owner quick;
    // How many of the hanging runs may be under way at once: 2 for a shared target or alarm, 4
    // when only the tenant is shared.
    int share;
  } cases[] = {
      {"one target",
       [](uint64_t i) {
         return Owner{i, 1, "http://slow.example.com"};
       },
       {999, 1, "http://quick.example.com"},
       2},
      {"one alarm",
       [](uint64_t i) {
         return Owner{1, 1, "http://t" + std::to_string(i)};
       },
       {2, 1, "http://quick.example.com"},
       2},
      {"one tenant",
       [](uint64_t i) {
         return Owner{i, 1, "http://t" + std::to_string(i)};
       },
       {999, 2, "http://quick.example.com"},
       4},
  };
  for (const auto& c : cases) {
    ReactionPool pool(8);
    veyra::testing::Latch hang;
    std::atomic<int> started{0};
    std::atomic<bool> quick{false};
    for (uint64_t i = 1; i <= 100; ++i) {
      pool.Submit(c.hanging(i), [&] {
        ++started;
        hang.Wait();
      });
    }
    pool.Submit(c.quick, [&] { quick = true; });
    EXPECT_TRUE(veyra::testing::WaitUntil([&] { return quick.load(); })) << c.name;
    EXPECT_TRUE(veyra::testing::WaitUntil([&] { return started.load() == c.share; })) << c.name;
    EXPECT_EQ(started.load(), c.share) << c.name;
    hang.Release();
    // The runs refer to locals of this round, so they must be finished before it ends. The join
    // also waits for the 98 or 96 runs still queued.
    pool.Join();
    EXPECT_EQ(started.load(), 100) << c.name;  // the waiting runs all ran, in turn
  }
}

TEST(ReactionPool, TargetIsSchemeHostAndPort) {
  // User, password, path and query are dropped and the host is put in lower case. In the last case
  // the @ comes after the question mark, so what precedes it is not taken for a user.
  struct Case {
    const char* url;
    const char* target;
  } cases[] = {
      {"http://User:pw@Hooks.Example.com:8080/x?y=1", "http://hooks.example.com:8080"},
      {"https://a.example.com/", "https://a.example.com"},
      {"http://a.example.com", "http://a.example.com"},
      {"http://a.example.com?q@x", "http://a.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReactionPool::TargetOf(c.url), c.target) << c.url;
}

}  // namespace
}  // namespace veyra::module::alarming
