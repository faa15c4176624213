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
  static LoginLimits Limits(int64_t pair, int64_t client, int64_t account = 1000,
                            size_t tracked = 100) {
    return {.email_failures = pair,
            .client_failures = client,
            .account_failures = account,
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

TEST_F(LoginGuardTest, AnAccountIsRefusedToTheGuessingClientForTheCoolingPeriod) {
  LoginGuard guard(Limits(3, 100));
  // Two failures, the first of which leaves the window before the third.
  EXPECT_EQ(Try(guard, "alice@example.com", "c1"), "failed");
  At(kGuardNow + 30);
  EXPECT_EQ(Try(guard, "ALICE@example.com", "c1"), "failed");
  At(kGuardNow + 60);
  EXPECT_EQ(Try(guard, "alice@EXAMPLE.com", "c1"), "failed");
  At(kGuardNow + 61);
  EXPECT_EQ(Try(guard, "alice@example.com", "c1"), "failed");
  // From that client, any letter case, the right password too; the account from any other
  // client, and other accounts from that client, are not touched.
  EXPECT_EQ(Try(guard, "Alice@Example.com", "c1", true), "refused");
  EXPECT_EQ(Try(guard, "alice@example.com", "c2", true), "ok");
  EXPECT_EQ(Try(guard, "bob@example.com", "c1", true), "ok");
  At(kGuardNow + 61 + 299);
  EXPECT_EQ(Try(guard, "alice@example.com", "c1", true), "refused");
  At(kGuardNow + 61 + 300);
  // The count starts anew after the cooling period.
  EXPECT_EQ(Try(guard, "alice@example.com", "c1"), "failed");
  EXPECT_EQ(Try(guard, "alice@example.com", "c1", true), "ok");
}

TEST_F(LoginGuardTest, AClientIsRefusedAfterItsLimitWhateverTheAccounts) {
  LoginGuard guard(Limits(3, 4));
  Try(guard, "alice@example.com", "c1");
  Try(guard, "alice@example.com", "c1");
  EXPECT_EQ(Try(guard, "ALICE@example.com", "c1", true), "ok");
  // The success forgot the pair's failures, not the client's.
  EXPECT_EQ(Try(guard, "alice@example.com", "c1"), "failed");
  EXPECT_EQ(Try(guard, "bob@example.com", "c1"), "failed");
  EXPECT_EQ(Try(guard, "carol@example.com", "c1", true), "refused");
  EXPECT_EQ(Try(guard, "carol@example.com", "c2", true), "ok");
}

TEST_F(LoginGuardTest, TheAccountBackstopSparesClientsWithoutFailures) {
  LoginGuard guard(Limits(3, 100, /*account=*/4));
  // Guesses spread over four clients, one each: below every client's limits.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(Try(guard, "alice@example.com", "c" + std::to_string(i)), "failed");
  }
  // The account is refused to the guessing clients, the right password included...
  EXPECT_EQ(Try(guard, "alice@example.com", "c1", true), "refused");
  // ...but a client that has not failed logs in, and so do other accounts from the guessers.
  EXPECT_EQ(Try(guard, "alice@example.com", "c9", true), "ok");
  EXPECT_EQ(Try(guard, "bob@example.com", "c1", true), "ok");
  // A clean client's wrong password makes it a guesser too.
  EXPECT_EQ(Try(guard, "alice@example.com", "c8"), "failed");
  EXPECT_EQ(Try(guard, "alice@example.com", "c8", true), "refused");
}

TEST_F(LoginGuardTest, LoginsBeingCheckedAreNoFailures) {
  LoginGuard guard(Limits(3, 5, 5));
  // Many correct logins of one user from one client at once all pass.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(guard.Begin("alice@example.com", "c1")) << i;
  for (int i = 0; i < 30; ++i) guard.Succeeded("alice@example.com", "c1");
  EXPECT_EQ(Try(guard, "alice@example.com", "c1", true), "ok");
}

TEST_F(LoginGuardTest, AClientHasAtMostTheCapOfLoginsInProgress) {
  using End = void (LoginGuard::*)(std::string_view, std::string_view);
  const std::pair<const char*, End> endings[] = {
      {"failed", &LoginGuard::Failed},
      {"succeeded", &LoginGuard::Succeeded},
      {"abandoned", &LoginGuard::Abandoned},
  };
  for (const auto& [name, end] : endings) {
    LoginGuard guard(Limits(1000, 1000, 1000));
    for (int64_t i = 0; i < kMaxLoginsInProgress; ++i) {
      EXPECT_TRUE(guard.Begin("user" + std::to_string(i) + "@example.com", "c1")) << name << i;
    }
    // Full: refused for any account, and a refusal takes no place; other clients are not touched.
    EXPECT_FALSE(guard.Begin("alice@example.com", "c1")) << name;
    EXPECT_FALSE(guard.Begin("alice@example.com", "c1")) << name;
    EXPECT_TRUE(guard.Begin("alice@example.com", "c2")) << name;
    // Each way a login ends makes room for exactly one more.
    (guard.*end)("user0@example.com", "c1");
    EXPECT_TRUE(guard.Begin("alice@example.com", "c1")) << name;
    EXPECT_FALSE(guard.Begin("alice@example.com", "c1")) << name;
  }
}

TEST_F(LoginGuardTest, NoLimitCountsNothing) {
  LoginGuard guard(Limits(0, 0, 0));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Try(guard, "alice@example.com", "c1"), "failed");
  EXPECT_EQ(guard.TrackedEmails() + guard.TrackedClients(), 0u);
}

TEST_F(LoginGuardTest, AFloodOfDistinctAddressesForgetsTheLeastRecentOnes) {
  LoginGuard guard(Limits(2, 2, 2, /*tracked=*/3));
  const std::string padding(1000, 'x');
  Try(guard, "alice@example.com", "c0");
  for (int i = 0; i < 1000; ++i) {
    Try(guard, "flood" + std::to_string(i) + "@example.com" + padding, "c" + std::to_string(i));
  }
  EXPECT_EQ(guard.TrackedEmails(), 3u);
  EXPECT_EQ(guard.TrackedClients(), 3u);
  // alice's one failure was forgotten; the most recent addresses are still counted.
  EXPECT_EQ(Try(guard, "alice@example.com", "c0"), "failed");
  EXPECT_EQ(Try(guard, "alice@example.com", "c0", true), "ok");
  EXPECT_EQ(Try(guard, "flood999@example.com" + padding, "c999"), "failed");
  EXPECT_EQ(Try(guard, "flood999@example.com" + padding, "c999", true), "refused");
}

TEST(LoginClient, TakesTheForwardedAddressOnlyFromTrustedProxies) {
  const std::vector<std::string> proxies = {"10.0.0.1", "::1"};
  struct Case {
    const char* remote;
    const char* forwarded;
    std::vector<std::string> trusted;
    const char* want;
  } cases[] = {
      {"192.0.2.7:5000", "198.51.100.1", proxies, "192.0.2.7"},
      {"192.0.2.7:5000", "198.51.100.1", {}, "192.0.2.7"},
      {"10.0.0.1:5000", "198.51.100.1", proxies, "198.51.100.1"},
      {"10.0.0.1:5000", "", proxies, "10.0.0.1"},
      {"[::1]:5000", "203.0.113.9, 198.51.100.1", proxies, "198.51.100.1"},
      {"10.0.0.1:5000", "203.0.113.9, 198.51.100.1:4000, ::1", proxies, "198.51.100.1"},
      {"10.0.0.1:5000", "[2001:db8::5]:80", proxies, "2001:db8::5"},
      {"10.0.0.1:5000", "2001:db8::5", proxies, "2001:db8::5"},
      {"10.0.0.1:5000", " , ", proxies, "10.0.0.1"},
      // A proxy is known by the address it names, however it is written.
      {"10.0.0.1:5000", "198.51.100.1", {"::ffff:10.0.0.1"}, "198.51.100.1"},
      {"[::1]:5000", "198.51.100.1", {"0:0:0:0:0:0:0:1"}, "198.51.100.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginClient(c.remote, c.forwarded, c.trusted), c.want)
        << c.remote << " " << c.forwarded;
  }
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
