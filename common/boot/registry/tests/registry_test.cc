/*
 * Tests that a registration publishes a port under a service name, that a later one replaces it,
 * and that a query finds it at once, at a later tick, or gives up at its time limit. Each test
 * builds its own registry, so no names carry over.
 */
#include "common/boot/registry/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace veyra::boot {
namespace {

using namespace std::chrono_literals;

TEST(Registry, RegisterReplaceDeregister) {
  Registry registry;
  auto a = registry.NewRegistration("commander.grpc");
  a.SetPort(4000).SetRoute({"x"}).SetPriority(3);
  ASSERT_TRUE(a.Register(Context::Background()));
  EXPECT_EQ(registry.Lookup("commander.grpc"), ":4000");
  auto b = registry.NewRegistration("commander.grpc");
  ASSERT_TRUE(b.SetPort(4001).Register(Context::Background()));
  EXPECT_EQ(registry.Lookup("commander.grpc"), ":4001");
  // Removal goes by name: the replaced handle `a` still takes out the entry that `b` made.
  a.Deregister();
  EXPECT_FALSE(registry.Lookup("commander.grpc"));
  b.Deregister();  // not there: nothing happens
}

TEST(Registry, RegisterWithEndedContextStoresNothing) {
  Registry registry;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto reg = registry.NewRegistration("email.internal");
  auto status = reg.SetPort(1).Register(ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrCanceled));
  EXPECT_FALSE(registry.Lookup("email.internal"));
}

TEST(Registry, QueryFindsAtOnceAtATickOrFails) {
  Registry registry;
  ASSERT_TRUE(registry.NewRegistration("a").SetPort(7).Register(Context::Background()));

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(*registry.FindService("a", 10ms).Run(ended), ":7") << "one check even when ended";

  auto missing = registry.FindService("b", 10ms).RunFor(50ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "service not found");

  std::thread later([&] {
    // Delays the entry past the query's first checks, so that a later 5ms tick has to find it.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(registry.NewRegistration("c").SetPort(9).Register(Context::Background()));
  });
  auto found = registry.FindService("c", 5ms).RunFor(10s);
  // Joined before the result is checked, since the thread uses the registry by reference and must
  // end before it is destroyed.
  later.join();
  EXPECT_EQ(*found, ":9");
}

}  // namespace
}  // namespace veyra::boot
