/*
 * Checks how delegates question the authority and how the token store moves them from one token to
 * the next. A scripted authority sits behind a real Commissioner with its own pool and timers: a
 * test sets the answer, creates delegates and reads the recorded questions. Direct questions are
 * checked as soon as they return, while the automatic ones report through a callback and have to
 * be awaited. The metadata test needs none of this.
 */
#include "module/appservice/internal/tokens.h"

#include <gtest/gtest.h>

#include <atomic>

#include "module/appservice/internal/errors.h"
#include "platform/testing/wait.h"

namespace veyra::module::appservice {
namespace {

using ::authorization::AuthRequest;
using ::authorization::AuthResponse;

// A commissioner whose authority answers with `answer` and counts the questions per token.
struct Fixture {
  // The pool, the timers and the state used by the lambdas are declared before comm, so they are
  // constructed before it and destroyed after it.
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  std::shared_ptr<Timers> timers = std::make_shared<Timers>();
  std::mutex mu;
  std::vector<AuthRequest> asked;
  std::function<Result<AuthResponse>(const AuthRequest&)> answer = [](const AuthRequest&) {
    AuthResponse r;
    r.mutable_authorization()->set_visibility(::authorization::ALL);
    return Result<AuthResponse>(r);
  };
  // An hour keeps periodic checks out of the tests that do not shorten it. A test has to change it
  // before it creates the delegate.
  Duration interval = std::chrono::hours(1);
  Commissioner comm{[this](const Context&, const AuthRequest& req) -> Result<AuthResponse> {
                      // The lock is held while answer runs, so an answer that called Asked would
                      // block itself.
                      std::lock_guard lock(mu);
                      asked.push_back(req);
                      return answer(req);
                    },
                    [this] { return interval; }, pool, timers};
  size_t Asked() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

// Asks about the resources 1, 2 and 3 under each kind of visibility and compares how the delegate
// sorts them into granted, refused and missing.
TEST(Delegate, AuthorizeByVisibility) {
  struct Case {
    ::authorization::Visibility visibility;
    std::vector<uint64_t> allowed;
    std::vector<uint64_t> unauthorized;
    // True for ALL and ADMIN. It stays false for PARTIAL even when all three resources are
    // allowed.
    bool all;
    // Filled only for ADMIN, with what was asked but not listed: allowed 1 and 3 leaves 2 missing.
    // An allowed list of just 0 matches nothing, so all three are missing.
    std::vector<uint64_t> missing;
  };
  const std::vector<Case> cases = {
      {::authorization::ALL, {}, {}, true, {}},
      // An administrator's answer names what the own tenant has of the named resources.
      {::authorization::ADMIN, {1, 2, 3}, {}, true, {}},
      {::authorization::ADMIN, {1, 3}, {}, true, {2}},
      {::authorization::ADMIN, {0}, {}, true, {1, 2, 3}},
      {::authorization::PARTIAL, {1, 3}, {2}, false, {}},
      {::authorization::PARTIAL, {1, 2, 3}, {}, false, {}},
      {::authorization::NONE, {}, {1, 2, 3}, false, {}},
      {::authorization::NOREF, {}, {1, 2, 3}, false, {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the count of questions below at one.
    Fixture f;
    f.answer = [&](const AuthRequest&) {
      AuthResponse r;
      r.mutable_authorization()->set_visibility(c.visibility);
      for (auto id : c.allowed) r.mutable_authorization()->add_allowed_resources(id);
      return Result<AuthResponse>(r);
    };
    auto d = f.comm.CreateDelegate("tok", ::authorization::THINGS);
    auto got = d->Authorize(Context::Background(), {"1", "2", "3"}, ::authorization::READ);
    ASSERT_TRUE(got) << c.visibility;
    EXPECT_EQ(got->unauthorized, c.unauthorized) << c.visibility;
    EXPECT_EQ(got->all, c.all) << c.visibility;
    EXPECT_EQ(got->missing, c.missing) << c.visibility;
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0].token(), "tok");
    EXPECT_EQ(f.asked[0].scope(), ::authorization::THINGS);
    EXPECT_EQ(f.asked[0].definition().privilege(), ::authorization::READ);
  }
}

TEST(Delegate, IntervalHasAFloorOfOneSecond) {
  // Both zero and 300 ms are raised to the minimum, so a small setting cannot make the checks run
  // without pause.
  for (Duration set : {Duration::zero(), Duration(std::chrono::milliseconds(300))}) {
    Fixture f;
    f.interval = set;
    EXPECT_EQ(f.comm.CreateDelegate("t", ::authorization::THINGS)->Interval(), kMinAuthInterval);
  }
}

TEST(Delegate, TokenChangeChecksAtOnceAndRefusalReachesTheCallback) {
  Fixture f;
  f.answer = [](const AuthRequest& req) -> Result<AuthResponse> {
    // Only the replaced token is refused, so the text heard below can come only from a check made
    // after the change.
    if (req.token() == "garbage") return Fail("token is invalid");
    AuthResponse r;
    r.mutable_authorization()->set_visibility(::authorization::ALL);
    return r;
  };
  auto d = f.comm.CreateDelegate("good", ::authorization::THINGS);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> heard;
  // The callback may run on another thread, hence the lock around heard here and in the wait.
  d->AutoAuthorize(ctx, {"7"}, [&](const std::vector<uint64_t>&, const std::optional<Error>& e) {
    std::lock_guard lock(mu);
    heard.push_back(e ? e->Text() : "ids");
  });
  // The period is an hour: nothing is asked until the token changes.
  EXPECT_EQ(f.Asked(), 0u);
  d->UpdateToken("garbage");
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !heard.empty();
  }));
  EXPECT_EQ(heard[0], "token is invalid");
  // The delegate keeps the new token even though the authority refused it.
  EXPECT_EQ(d->Token(), "garbage");
  cancel();
}

TEST(Delegate, PeriodicCheckReportsTheRefusedThings) {
  Fixture f;
  // The shortest period allowed, so the first periodic check comes soon enough for the wait.
  f.interval = kMinAuthInterval;
  f.answer = [](const AuthRequest&) {
    AuthResponse r;
    r.mutable_authorization()->set_visibility(::authorization::NONE);
    return Result<AuthResponse>(r);
  };
  auto d = f.comm.CreateDelegate("t", ::authorization::THINGS);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  std::vector<uint64_t> ids;
  d->AutoAuthorize(ctx, {"4", "5"}, [&](const std::vector<uint64_t>& got, const auto&) {
    // The ids are stored before the counter goes up, so the waiting thread finds them once it sees
    // the count.
    ids = got;
    ++calls;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return calls.load() >= 1; }));
  EXPECT_EQ(ids, (std::vector<uint64_t>{4, 5}));
  cancel();
}

// The steps build on each other: a and b start under one token and c under another, and each later
// call depends on where the earlier ones left them.
TEST(TokenStore, ReplaceMovesEveryUserAndRefusesWhatItMust) {
  Fixture f;
  TokenStore store;
  auto a = f.comm.CreateDelegate("old", ::authorization::THINGS);
  auto b = f.comm.CreateDelegate("old", ::authorization::THINGS);
  auto c = f.comm.CreateDelegate("other", ::authorization::THINGS);
  store.Add("old", a);
  store.Add("old", b);
  store.Add("old", a);  // listed once
  store.Add("other", c);

  auto same = store.Replace("old", "old");
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(kErrAlreadyExists));
  // The token belongs to c. Taking it over would mix the users of two tokens.
  auto taken = store.Replace("old", "other");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(kErrAlreadyExists));
  auto unknown = store.Replace("nosuch", "x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrNotFound));

  ASSERT_TRUE(store.Replace("old", "new"));
  EXPECT_EQ(a->Token(), "new");
  EXPECT_EQ(b->Token(), "new");
  EXPECT_EQ(c->Token(), "other");
  // The old token left the store with its users, so it cannot be replaced a second time.
  EXPECT_FALSE(store.Replace("old", "x"));
  ASSERT_TRUE(store.Replace("new", "third"));

  // Deleting under a token the user is not listed under changes nothing.
  store.Delete("other", a);
  // Removes a under the token it holds now, "third", and leaves b listed there.
  store.DeleteCurrent(a);
  // Works because b is still listed. a is out of the store and therefore keeps "third".
  ASSERT_TRUE(store.Replace("third", "fourth"));
  EXPECT_EQ(a->Token(), "third");
  EXPECT_EQ(b->Token(), "fourth");
  store.DeleteCurrent(b);
  store.DeleteCurrent(c);
  // The entry of a token has to go with its last user, or the store would not be empty here.
  EXPECT_TRUE(store.Empty());
}

TEST(TokenFromMetadata, ReadsExactlyOneNonEmptyToken) {
  using Map = std::multimap<::grpc::string_ref, ::grpc::string_ref>;
  EXPECT_EQ(*TokenFromMetadata(Map{{"token", "abc"}, {"other", "x"}}), "abc");
  struct Case {
    Map metadata;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {Map{}, &kErrInvalidMetadata},
      {Map{{"token", "a"}, {"token", "a"}}, &kErrInvalidMetadata},
      {Map{{"token", ""}}, &kErrMissingToken},
  };
  for (const auto& c : cases) {
    auto got = TokenFromMetadata(c.metadata);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Text();
  }
}

}  // namespace
}  // namespace veyra::module::appservice
