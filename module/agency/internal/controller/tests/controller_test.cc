/*
 * Tests the waits on agent states, the association tokens by which a controller is bound to a
 * tenant, and the checks on secrets and platform names. The synchronizer tests use real threads
 * and short real delays, so their bounds leave room for a slow machine. The associator tests run
 * on an sqlite store and move the clock through utils::SetNow instead of sleeping.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/utils/clock.h"
#include "module/agency/internal/controller/associator.h"
#include "module/agency/internal/controller/connected.h"
#include "module/agency/internal/controller/state_sync.h"
#include "module/agency/internal/testing/store.h"
#include "module/agency/internal/types/errors.h"

namespace veyra::module::agency::controller {
namespace {

using namespace std::chrono_literals;

models::Agents AgentWithId(uint64_t id) {
  models::Agents a;
  a.ID = id;
  a.ControllerID = "ctl";
  return a;
}

TEST(StateSynchronizerTest, WaitEndsAtTheFirstMatchingReportOfItsAgent) {
  StateSynchronizer sync(5s);
  auto sub = sync.Subscribe();
  // Reports of other agents and ones that do not match are skipped.
  sync.UpdateState(2, {::agency::INSTALLED, ""});
  sync.UpdateState(1, {::agency::DOWNLOADING, ""});
  sync.UpdateState(1, {::agency::INSTALLED, ""});
  // All three reports are queued already, so this wait returns without blocking and leaves the
  // queue empty for the next step.
  EXPECT_TRUE(sync.WaitForState(AgentWithId(1), types::kBitInstalled, *sub, false));

  // A wait for the removal of the running bit ends at the first state outside the running ones.
  sync.UpdateState(1, {::agency::STARTED, ""});
  // STARTED still has the running bit, so the wait passes over it and ends at this report.
  sync.UpdateState(1, {::agency::PROCESS_EXITED, ""});
  EXPECT_TRUE(sync.WaitForState(AgentWithId(1), types::kBitRunning, *sub, true));

  // The command's own answer counts as the first report.
  StateSynchronizer::PushInitial(*sub, 1, ::agency::STARTED);
  EXPECT_TRUE(sync.WaitForState(AgentWithId(1), types::kBitRunning, *sub, false));
  sync.Unsubscribe(sub);
}

TEST(StateSynchronizerTest, QuietPeriodRestartsWithEveryReportAndCloseEndsWaits) {
  // The overall limit is ten quiet periods, here 3 s. The chatter takes about 800 ms, longer than
  // one quiet period but well inside that limit.
  StateSynchronizer sync(300ms);
  auto sub = sync.Subscribe();
  std::atomic<bool> stop = false;
  std::thread chatter([&] {
    for (int i = 0; i < 8 && !stop; ++i) {
      std::this_thread::sleep_for(100ms);
      sync.UpdateState(9, {::agency::STARTED, ""});
    }
    sync.UpdateState(1, {::agency::STARTED, ""});
  });
  // Eight reports of another agent keep the wait alive well past one quiet period.
  EXPECT_TRUE(sync.WaitForState(AgentWithId(1), types::kBitRunning, *sub, false));
  chatter.join();

  // The chatter has been joined and the queue is empty, so nothing restarts the quiet period and
  // the wait fails after about 300 ms.
  auto quiet = sync.WaitForState(AgentWithId(1), types::kBitRunning, *sub, false);
  EXPECT_TRUE(quiet.error().Is(types::kErrTimeOut));

  std::thread closer([&] { sync.Close(); });
  StateSynchronizer long_sync(1h);
  auto long_sub = long_sync.Subscribe();
  // The close may come before the wait begins or during it; both give kErrAgentTerminated, long
  // before the quiet period of one hour could run out.
  std::thread long_closer([&] { long_sync.Close(); });
  auto closed = long_sync.WaitForState(AgentWithId(1), types::kBitRunning, *long_sub, false);
  EXPECT_TRUE(closed.error().Is(types::kErrAgentTerminated));
  closer.join();
  long_closer.join();
}

TEST(StateSynchronizerTest, ReportsOfOtherAgentsKeepAWaitAliveOnlyUpToItsLimit) {
  StateSynchronizer sync(100ms);
  auto sub = sync.Subscribe();
  std::atomic<bool> stop = false;
  std::thread chatter([&] {
    while (!stop) {
      // A report every 20 ms stays well within the quiet period of 100 ms, so only the limit on
      // the whole wait, 1 s, is meant to end it.
      std::this_thread::sleep_for(20ms);
      sync.UpdateState(9, {::agency::STARTED, ""});
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto endless = sync.WaitForState(AgentWithId(1), types::kBitRunning, *sub, false);
  const auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  chatter.join();
  EXPECT_TRUE(endless.error().Is(types::kErrTimeOut));
  // The clock was read before the wait set its deadline, so the time measured cannot fall below
  // the limit. The upper bound allows 5 s for a busy machine.
  EXPECT_GE(waited, 100ms * StateSynchronizer::kQuietPeriodsAtMost);
  EXPECT_LT(waited, 100ms * StateSynchronizer::kQuietPeriodsAtMost + 5s);
  sync.Unsubscribe(sub);
}

class AssociatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testing::Store>("sqlite");
    ASSERT_TRUE(store_->ok());
    db_ = std::make_shared<persistence::Database>(store_->db());
    assoc_ = std::make_unique<Associator>(boot::Logger(), db_);
  }
  // Runs even when a failed ASSERT leaves a test early, so a clock set by one test does not stay
  // in place for the next.
  void TearDown() override { utils::SetNow(nullptr); }

  std::unique_ptr<testing::Store> store_;
  std::shared_ptr<persistence::Database> db_;
  std::unique_ptr<Associator> assoc_;
};

TEST_F(AssociatorTest, DurationsAreBetweenOneMinuteAndOneHour) {
  struct Case {
    std::optional<Duration> asked;
    std::optional<Duration> answered;  // none: refused
  };
  // Both bounds are themselves accepted and no duration asked for means 15 minutes. The case one
  // nanosecond over the hour shows that the request is not rounded to whole minutes or seconds
  // before it is compared.
  const std::vector<Case> cases = {
      {std::nullopt, 15min}, {1min, 1min},          {60min, 60min},
      {59s, std::nullopt},   {61min, std::nullopt}, {60min + 1ns, std::nullopt},
  };
  std::set<std::string> tokens;
  for (const auto& c : cases) {
    auto t = assoc_->RequestAssociation(c.asked, store_->tenant(0));
    if (!c.answered) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), "duration cannot be less than 1m0s or greater than 1h0m0s");
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->duration, *c.answered);
    EXPECT_EQ(t->token.size(), 16u);
    EXPECT_EQ(t->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(t->token);
  }
  // Three of the six cases are answered, so three entries in the set mean that no token was
  // repeated.
  EXPECT_EQ(tokens.size(), 3u);
}

TEST_F(AssociatorTest, TokenServesOnceAndNotAfterItsExpiry) {
  auto t = assoc_->RequestAssociation(1min, store_->tenant(1));
  ASSERT_TRUE(t);
  ASSERT_TRUE(assoc_->VerifyToken(t->token, "ctl-1"));
  auto stored = assoc_->FindController("ctl-1");
  ASSERT_TRUE(stored);
  // The controller takes its tenant from the token it presented, since VerifyToken is given only
  // the token and the controller's id.
  EXPECT_EQ(stored->TenantID, store_->tenant(1));
  EXPECT_TRUE(assoc_->VerifyToken(t->token, "ctl-2").error().Is(types::kErrInvalidToken));
  // A refused token must not leave a controller record behind.
  EXPECT_TRUE(assoc_->FindController("ctl-2").error().Is(types::kErrControllerNotFound));

  // A token presented in its expiry second is refused and gone.
  auto late = assoc_->RequestAssociation(1min, store_->tenant(0));
  ASSERT_TRUE(late);
  const auto issued = utils::Now();
  // The token lives for 60 s and `issued` was read after it was made, so 61 s later it has
  // expired.
  utils::SetNow([issued] { return issued + 61s; });
  EXPECT_TRUE(assoc_->VerifyToken(late->token, "ctl-3").error().Is(types::kErrInvalidToken));
  utils::SetNow(nullptr);
  // On the real clock the token would still be within its minute. The refusal therefore shows that
  // the late attempt removed it, not just that it had expired.
  EXPECT_TRUE(assoc_->VerifyToken(late->token, "ctl-3").error().Is(types::kErrInvalidToken));

  // A valid token for an id that is stored already gives the insert's failure; it is used up.
  auto dup = assoc_->RequestAssociation(std::nullopt, store_->tenant(0));
  ASSERT_TRUE(dup);
  // "ctl-1" was stored in the first step, so the token is accepted and only storing the controller
  // fails.
  auto st = assoc_->VerifyToken(dup->token, "ctl-1");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(types::kErrInvalidToken));
  EXPECT_TRUE(assoc_->VerifyToken(dup->token, "ctl-4").error().Is(types::kErrInvalidToken));
}

TEST_F(AssociatorTest, TenantHoldsAtMostOneHundredOpenRequests) {
  for (size_t i = 0; i < Associator::kRequestLimit; ++i) {
    // Only the first request is short. Two minutes later exactly one has expired and the others,
    // at 30 minutes, are still open.
    ASSERT_TRUE(assoc_->RequestAssociation(i == 0 ? 1min : 30min, store_->tenant(0)));
  }
  auto over = assoc_->RequestAssociation(std::nullopt, store_->tenant(0));
  EXPECT_TRUE(over.error().Is(types::kErrRequestLimitExceeded));
  // The limit counts for each tenant separately, so another tenant can still ask.
  EXPECT_TRUE(assoc_->RequestAssociation(std::nullopt, store_->tenant(1)));
  // Once the short one has expired, the purge makes room.
  const auto issued = utils::Now();
  utils::SetNow([issued] { return issued + 2min; });
  EXPECT_TRUE(assoc_->RequestAssociation(std::nullopt, store_->tenant(0)));
  // The request before this one took the single place that the purge freed, so the tenant is at
  // its limit again.
  EXPECT_TRUE(assoc_->RequestAssociation(std::nullopt, store_->tenant(0))
                  .error()
                  .Is(types::kErrRequestLimitExceeded));
}

TEST(ConnectedTest, SecretsAndPlatformNames) {
  auto a = GenerateSecret(32);
  auto b = GenerateSecret(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can hold.
  for (char c : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *a;

  for (const char* ok : {"linux", "amd64", "arm_v7", "x86-64", "win.32"}) {
    EXPECT_TRUE(ValidPlatformName(ok)) << ok;
  }
  // 65 letters is one above the longest name allowed. A dot inside a name is accepted, as in
  // "win.32", but ".." alone is refused, and so are characters with a meaning in an address, such
  // as "/", "?" and "#".
  for (const std::string& bad :
       {std::string(), std::string(65, 'a'), std::string("../x"), std::string(".."),
        std::string("a?b"), std::string("a#"), std::string("a b")}) {
    EXPECT_FALSE(ValidPlatformName(bad)) << bad;
  }
}

}  // namespace
}  // namespace veyra::module::agency::controller
