#include "module/authority/internal/login_guard.h"

#include <gtest/gtest.h>

#include "common/utils/clock.h"

namespace veyra::module::authority::internal {
namespace {

constexpr int64_t kGuardNow = 1700000000;

class LoginGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { At(kGuardNow); }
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

// One login through the guard as the login route runs it: "refused", "failed" or "ok".
std::string Try(LoginGuard& guard, const std::string& email, const std::string& client,
                bool right = false) {
  if (!guard.Begin(email, client)) return "refused";
  if (!right) {
    guard.Failed(email, client);
    return "failed";
  }
  guard.Succeeded(email, client);
  return "ok";
}

TEST_F(LoginGuardTest, AnAddressIsRefusedForTheCoolingPeriodAfterTheLimitWithinTheWindow) {
  LoginGuard guard(Limits(3, 100));
  // Two failures, the first of which leaves the window before the third.
  EXPECT_EQ(Try(guard, "alice@example.com", "c1"), "failed");
  At(kGuardNow + 30);
  EXPECT_EQ(Try(guard, "ALICE@example.com", "c2"), "failed");
  At(kGuardNow + 60);
  EXPECT_EQ(Try(guard, "alice@EXAMPLE.com", "c3"), "failed");
  At(kGuardNow + 61);
  EXPECT_EQ(Try(guard, "alice@example.com", "c4"), "failed");
  // Any client, any letter case, the right password too; other addresses are not touched.
  EXPECT_EQ(Try(guard, "Alice@Example.com", "c9", true), "refused");
  EXPECT_EQ(Try(guard, "bob@example.com", "c9", true), "ok");
  At(kGuardNow + 61 + 299);
  EXPECT_EQ(Try(guard, "alice@example.com", "c9", true), "refused");
  At(kGuardNow + 61 + 300);
  // The count starts anew after the cooling period.
  EXPECT_EQ(Try(guard, "alice@example.com", "c9"), "failed");
  EXPECT_EQ(Try(guard, "alice@example.com", "c9", true), "ok");
}

TEST_F(LoginGuardTest, ASuccessForgetsTheAddressButNotTheClient) {
  LoginGuard guard(Limits(3, 4));
  Try(guard, "alice@example.com", "c1");
  Try(guard, "alice@example.com", "c1");
  EXPECT_EQ(Try(guard, "ALICE@example.com", "c1", true), "ok");
  Try(guard, "alice@example.com", "c1");
  EXPECT_EQ(Try(guard, "alice@example.com", "c2"), "failed");
  // The client's fourth failure, whatever the addresses.
  EXPECT_EQ(Try(guard, "bob@example.com", "c1"), "failed");
  EXPECT_EQ(Try(guard, "carol@example.com", "c1", true), "refused");
  EXPECT_EQ(Try(guard, "carol@example.com", "c2", true), "ok");
}

TEST_F(LoginGuardTest, LoginsBeingCheckedCountAgainstTheLimit) {
  LoginGuard guard(Limits(3, 100));
  // Guesses sent at once: only as many as the limit are checked.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(guard.Begin("alice@example.com", "c" + std::to_string(i)));
  EXPECT_FALSE(guard.Begin("alice@example.com", "c9"));
  guard.Succeeded("alice@example.com", "c0");
  EXPECT_TRUE(guard.Begin("alice@example.com", "c3"));
  for (int i = 1; i < 4; ++i) guard.Failed("alice@example.com", "c" + std::to_string(i));
  EXPECT_EQ(Try(guard, "alice@example.com", "c9", true), "refused");
}

TEST_F(LoginGuardTest, NoLimitCountsNothing) {
  LoginGuard guard(Limits(0, 0));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Try(guard, "alice@example.com", "c1"), "failed");
  EXPECT_EQ(guard.TrackedEmails() + guard.TrackedClients(), 0u);
}

TEST_F(LoginGuardTest, AFloodOfDistinctAddressesForgetsTheLeastRecentOnes) {
  LoginGuard guard(Limits(2, 2, /*tracked=*/3));
  const std::string padding(1000, 'x');
  Try(guard, "alice@example.com", "c0");
  for (int i = 0; i < 1000; ++i) {
    Try(guard, "flood" + std::to_string(i) + "@example.com" + padding, "c" + std::to_string(i));
  }
  EXPECT_EQ(guard.TrackedEmails(), 3u);
  EXPECT_EQ(guard.TrackedClients(), 3u);
  // alice's one failure was forgotten; the most recent addresses are still counted.
  EXPECT_EQ(Try(guard, "alice@example.com", "c1000"), "failed");
  EXPECT_EQ(Try(guard, "alice@example.com", "c1001", true), "ok");
  EXPECT_EQ(Try(guard, "flood999@example.com" + padding, "c1002"), "failed");
  EXPECT_EQ(Try(guard, "flood999@example.com" + padding, "c1003", true), "refused");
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
