#include "module/authority/internal/login_guard.h"

#include <gtest/gtest.h>

#include "common/utils/clock.h"

namespace veyra::module::authority::internal {
namespace {

constexpr int64_t kT = 1700000000;

class LoginGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { At(kT); }
  void TearDown() override { utils::SetNow(nullptr); }
  static void At(int64_t unix) {
    utils::SetNow([unix] { return utils::TimePoint(std::chrono::seconds(unix)); });
  }
  static LoginLimits Limits(int64_t email, int64_t client, size_t tracked = 100) {
    return {.email_failures = email,
            .client_failures = client,
            .window = std::chrono::seconds(60),
            .cooling = std::chrono::seconds(300),
            .tracked = tracked};
  }
};

TEST_F(LoginGuardTest, AnAddressIsRefusedForTheCoolingPeriodAfterTheLimitWithinTheWindow) {
  LoginGuard guard(Limits(3, 100));
  // Two failures, the first of which leaves the window before the third.
  guard.Failed("alice@example.com", "c1");
  At(kT + 30);
  guard.Failed("ALICE@example.com", "c2");
  At(kT + 60);
  guard.Failed("alice@EXAMPLE.com", "c3");
  EXPECT_FALSE(guard.Refused("alice@example.com", "c4"));
  At(kT + 61);
  guard.Failed("alice@example.com", "c5");
  // Any client, any letter case; other addresses are not touched.
  EXPECT_TRUE(guard.Refused("Alice@Example.com", "c9"));
  EXPECT_FALSE(guard.Refused("bob@example.com", "c9"));
  At(kT + 61 + 299);
  EXPECT_TRUE(guard.Refused("alice@example.com", "c9"));
  At(kT + 61 + 300);
  EXPECT_FALSE(guard.Refused("alice@example.com", "c9"));
  // The count starts anew after the cooling period.
  guard.Failed("alice@example.com", "c9");
  EXPECT_FALSE(guard.Refused("alice@example.com", "c9"));
}

TEST_F(LoginGuardTest, ASuccessForgetsTheAddressButNotTheClient) {
  LoginGuard guard(Limits(3, 4));
  guard.Failed("alice@example.com", "c1");
  guard.Failed("alice@example.com", "c1");
  guard.Succeeded("ALICE@example.com");
  guard.Failed("alice@example.com", "c1");
  guard.Failed("alice@example.com", "c2");
  EXPECT_FALSE(guard.Refused("alice@example.com", "c2"));
  // The client's fourth failure, whatever the addresses.
  guard.Failed("bob@example.com", "c1");
  EXPECT_TRUE(guard.Refused("carol@example.com", "c1"));
  EXPECT_FALSE(guard.Refused("carol@example.com", "c2"));
}

TEST_F(LoginGuardTest, NoLimitCountsNothing) {
  LoginGuard guard(Limits(0, 0));
  for (int i = 0; i < 50; ++i) guard.Failed("alice@example.com", "c1");
  EXPECT_FALSE(guard.Refused("alice@example.com", "c1"));
  EXPECT_EQ(guard.TrackedEmails() + guard.TrackedClients(), 0u);
}

TEST_F(LoginGuardTest, AFloodOfDistinctAddressesForgetsTheLeastRecentOnes) {
  LoginGuard guard(Limits(2, 2, /*tracked=*/3));
  guard.Failed("alice@example.com", "c0");
  for (int i = 0; i < 1000; ++i) {
    guard.Failed("flood" + std::to_string(i) + "@example.com" + std::string(1000, 'x'),
                 "c" + std::to_string(i));
  }
  EXPECT_EQ(guard.TrackedEmails(), 3u);
  EXPECT_EQ(guard.TrackedClients(), 3u);
  // alice's one failure was forgotten; the most recent addresses are still counted.
  guard.Failed("alice@example.com", "c1000");
  EXPECT_FALSE(guard.Refused("alice@example.com", "c1001"));
  guard.Failed("flood999@example.com" + std::string(1000, 'x'), "c1002");
  EXPECT_TRUE(guard.Refused("flood999@example.com" + std::string(1000, 'x'), "c1003"));
}

TEST(ClientAddress, DropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"192.0.2.7", "192.0.2.7"},
      {"", ""},
  };
  for (const auto& [remote, want] : cases) EXPECT_EQ(ClientAddress(remote), want) << remote;
}

}  // namespace
}  // namespace veyra::module::authority::internal
