/*
 * Tests the path of an authorization question from an HTTP request to the authority and back. The
 * first tests put `Authorize` over a `FakeClient` holding a prepared answer and check what the
 * caller gets and whether the question was asked at all. The next ones run a gRPC server on a
 * loopback port beside a registry and check how the client finds it, follows it to a new port and
 * reconnects. The last ones put an authority into this process's slot and check that it is
 * preferred and that ended contexts fail alike on both paths. Tenant numbers tell which authority
 * answered.
 */
#include "common/authorization/authorize.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "authorization/authorization.grpc.pb.h"

namespace veyra::authorization {
namespace {

// A transport that answers what the test tells it and records what it was asked.
class FakeClient : public RecoveryClient {
 public:
  // Starts as a successful empty message, as `ack` does, so a test sets just the one it is about.
  // Assigning a `Fail(...)` makes the call fail instead.
  Result<AuthResponse> answer = AuthResponse();
  Result<PasswordAck> ack = PasswordAck();
  // Grows by `Request` alone. Password calls leave no trace here, so the size counts authorization
  // questions.
  std::vector<AuthRequest> asked;

  Result<AuthResponse> Request(const Context&, const AuthRequest& request) override {
    asked.push_back(request);
    return answer;
  }
  Result<PasswordAck> SendPassword(const Context&, const PasswordRequest&) override { return ack; }
};

// Tenant 3 is what the middleware test looks for in the handler. `TestAuthority` and
// `LocalAuthority` start from this answer too and overwrite the tenant with their own number.
AuthResponse Grant(Visibility visibility) {
  AuthResponse r;
  r.mutable_information()->set_id(7);
  r.mutable_information()->set_tenant(3);
  r.mutable_authorization()->set_visibility(visibility);
  r.mutable_authorization()->add_allowed_resources(42);
  return r;
}

// What came of one guarded request. `granted_tenant` stays 0 both when the handler was not reached
// and when it found no grant on the request, so a 3 proves that the answer was handed on.
struct Served {
  int status;
  std::string body;
  bool reached;
  uint64_t granted_tenant;
};

// Runs one request through `guard` without a server or a router. The handler answers 204, a status
// that no refusal in these tests has, so the status and `reached` can be checked against each
// other.
Served Serve(const http::Middleware& guard, http::Request req) {
  Served out{0, "", false, 0};
  http::Handler handler = guard([&](http::Request& r, http::Response& res) {
    out.reached = true;
    if (const AuthResponse* g = Granted(r)) out.granted_tenant = g->information().tenant();
    res.WriteHeader(204);
  });
  http::Response res;
  handler(req, res);
  out.status = res.StatusToSend();
  out.body = res.Body();
  return out;
}

http::Request WithHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req("PUT", "/users/alice");
  // No router fills the path parameters here. `PathResource` with "user" takes its resource from
  // this entry, which is why "alice" is expected as the parameter of the question.
  req.SetParams({{"user", "alice"}});
  for (auto& [k, v] : headers) req.Headers().set(k, v);
  return req;
}

TEST(AuthorizeMiddleware, AnswersEveryOutcomeOfTheQuestion) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    Result<AuthResponse> answer;
    int status;
    std::string body;
    bool asked;
  };
  // A bad argument comes back as 400 with its text, a refused token as 401 with an empty body, and
  // the other failures as 500 with an empty error text, so that "undefined scope" stays inside. Of
  // the visibilities, PARTIAL, ALL and ADMIN reach the handler. NONE, NOREF and the undeclared
  // number 9 give 403, so an unknown value counts as a refusal and not as a grant.
  const std::vector<Case> cases = {
      {"no token",
       {},
       Grant(::authorization::ALL),
       401,
       "{\"error\":\"authorization header missing\"}\n",
       false},
      {"empty headers",
       {{"Authorization", ""}, {"Sec-WebSocket-Protocol", ""}},
       Grant(::authorization::ALL),
       401,
       "{\"error\":\"authorization header missing\"}\n",
       false},
      {"wrong kind of token",
       {{"Authorization", "t"}},
       Fail(Error::WithText(kErrInvalidArgument, "wrong type of token")),
       400,
       "{\"error\":\"wrong type of token\"}\n",
       true},
      {"refused token",
       {{"Authorization", "t"}},
       Fail(Error::WithText(kErrUnauthenticated, "signature is invalid")),
       401,
       "",
       true},
      {"authority failed",
       {{"Authorization", "t"}},
       Fail(Error::WithText(kErrCallFailed, "undefined scope")),
       500,
       "{\"error\":\"\"}\n",
       true},
      {"authority not found",
       {{"Authorization", "t"}},
       Fail(kErrInitializingFailed),
       500,
       "{\"error\":\"\"}\n",
       true},
      {"still unavailable",
       {{"Authorization", "t"}},
       Fail(Error::WithText(kErrUnavailable, "x")),
       500,
       "{\"error\":\"\"}\n",
       true},
      {"none", {{"Authorization", "t"}}, Grant(::authorization::NONE), 403, "", true},
      {"noref", {{"Authorization", "t"}}, Grant(::authorization::NOREF), 403, "", true},
      {"unknown visibility",
       {{"Authorization", "t"}},
       Grant(static_cast<Visibility>(9)),
       403,
       "",
       true},
      {"partial", {{"Authorization", "t"}}, Grant(::authorization::PARTIAL), 204, "", true},
      {"all", {{"Authorization", "t"}}, Grant(::authorization::ALL), 204, "", true},
      {"admin", {{"Authorization", "t"}}, Grant(::authorization::ADMIN), 204, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each row, so that `asked` holds this row's question or nothing.
    auto fake = std::make_shared<FakeClient>();
    fake->answer = c.answer;
    auto guard = Authorize(fake)
                     .SetScope(::authorization::USERS)
                     .GivenScope(PathResource(::authorization::WRITE, "user"));
    Served s = Serve(guard, WithHeaders(c.headers));
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.reached, c.status == 204);
    if (s.reached) {
      EXPECT_EQ(s.granted_tenant, 3u);
    }
    // An ASSERT and not an EXPECT: with an empty vector the test has to stop before `asked[0]` is
    // read.
    ASSERT_EQ(fake->asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      const AuthRequest& a = fake->asked[0];
      EXPECT_EQ(a.token(), "t");
      EXPECT_EQ(a.scope(), ::authorization::USERS);
      EXPECT_EQ(a.definition().privilege(), ::authorization::WRITE);
      ASSERT_EQ(a.definition().parameters_size(), 1);
      EXPECT_EQ(a.definition().parameters(0), "alice");
    }
  }
}

// The guard does not strip a "Bearer " prefix; that is left to whoever parses the token.
// "Authorization" wins when both headers are filled, and an empty one counts as absent, so the
// second request falls back to the web socket header.
TEST(AuthorizeMiddleware, TakesTheTokenWholeFromEitherHeader) {
  auto fake = std::make_shared<FakeClient>();
  fake->answer = Grant(::authorization::ALL);
  auto guard = Authorize(fake)
                   .SetScope(::authorization::GENERAL)
                   .GivenScope(Privileged(::authorization::READ));
  Serve(guard, WithHeaders({{"Authorization", "Bearer abc"}, {"Sec-WebSocket-Protocol", "ws"}}));
  Serve(guard, WithHeaders({{"Authorization", ""}, {"Sec-WebSocket-Protocol", "bearer xyz"}}));
  ASSERT_EQ(fake->asked.size(), 2u);
  EXPECT_EQ(fake->asked[0].token(), "Bearer abc");
  EXPECT_EQ(fake->asked[1].token(), "bearer xyz");
  EXPECT_EQ(fake->asked[1].definition().parameters_size(), 0);
}

// The definition is worked out from the request before the authority is called. If that fails, the
// caller gets 400 with the failure's own text and no question is sent.
TEST(AuthorizeMiddleware, FailingDefinitionIsRefusedBeforeAsking) {
  auto fake = std::make_shared<FakeClient>();
  auto guard = Authorize(fake)
                   .SetScope(::authorization::AGENTS)
                   .GivenScope([](const http::Request&) -> Result<Definition> {
                     return Fail(Error::New("body is not a list"));
                   });
  Served s = Serve(guard, WithHeaders({{"Authorization", "t"}}));
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.body, "{\"error\":\"body is not a list\"}\n");
  EXPECT_TRUE(fake->asked.empty());
}

// A guard that was never given a scope answers 500 even though the client would grant ADMIN, so a
// forgotten `SetScope` closes the route instead of opening it.
TEST(AuthorizeMiddleware, WithoutScopeEveryRequestFails) {
  auto fake = std::make_shared<FakeClient>();
  fake->answer = Grant(::authorization::ADMIN);
  Authorize unbound(fake);
  // A copy bound to a scope leaves the original unbound.
  Authorize bound = unbound.SetScope(::authorization::THINGS);
  EXPECT_EQ(bound.BoundScope(), ::authorization::THINGS);
  auto guard = unbound.GivenScope(Privileged(::authorization::READ));
  // The first round has no token and still expects 500 rather than 401, which fixes the order: the
  // missing scope is found before the headers are looked at.
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{},
                       std::vector<std::pair<std::string, std::string>>{{"Authorization", "t"}}}) {
    Served s = Serve(guard, WithHeaders(headers));
    EXPECT_EQ(s.status, 500);
    EXPECT_FALSE(s.reached);
  }
  EXPECT_TRUE(fake->asked.empty());
}

// The gRPC counterpart of the middleware's rules. Unlike the middleware, it keeps the text of an
// unauthenticated failure; connection and call failures all become INTERNAL with one fixed
// message.
TEST(AuthorizeRequest, PassesRefusalsAndHidesEveryOtherFailure) {
  struct Case {
    Error failure;
    ::grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error::WithText(kErrInvalidArgument, "wrong type of token"),
       ::grpc::StatusCode::INVALID_ARGUMENT, "wrong type of token"},
      {Error::WithText(kErrUnauthenticated, "token is expired by 1s"),
       ::grpc::StatusCode::UNAUTHENTICATED, "token is expired by 1s"},
      {Error::WithText(kErrUnavailable, "connection refused"), ::grpc::StatusCode::INTERNAL,
       "internal error"},
      {Error::WithText(kErrCallFailed, "undefined scope"), ::grpc::StatusCode::INTERNAL,
       "internal error"},
      {kErrInitializingFailed, ::grpc::StatusCode::INTERNAL, "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.Text());
    auto fake = std::make_shared<FakeClient>();
    fake->answer = Fail(c.failure);
    auto got = Authorize(fake).AuthorizeRequest(Context::Background(), AuthRequest());
    ASSERT_FALSE(got);
    ::grpc::Status st = GrpcStatus(got.error());
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  auto fake = std::make_shared<FakeClient>();
  // Visibility NONE is a successful answer here. `AuthorizeRequest` hands the answer over
  // unjudged, so its callers must look at the visibility themselves, where the middleware would
  // have sent 403.
  fake->answer = Grant(::authorization::NONE);
  auto got = Authorize(fake).AuthorizeRequest(Context::Background(), AuthRequest());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->authorization().visibility(), ::authorization::NONE);
  // Built without a client, `Authorize` has to return a failure and not reach through a null
  // pointer.
  EXPECT_FALSE(Authorize().AuthorizeRequest(Context::Background(), AuthRequest()));
}

// A refusal arrives inside a successful call, as an ack with FAILURE, and must become
// `kErrPasswordRefused` with the ack's message. A failed call keeps its own error, so callers can
// tell a weak password from a lost authority.
TEST(HashPassword, HashRefusalOrTransportFailure) {
  auto fake = std::make_shared<FakeClient>();
  Authorize auth(fake);
  PasswordAck ok;
  ok.mutable_ack()->set_status(::api::SUCCESS);
  ok.set_hash("$2a$10$x");
  fake->ack = ok;
  EXPECT_EQ(auth.HashPassword(Context::Background(), PasswordRequest()).value(), "$2a$10$x");

  PasswordAck refused;
  refused.mutable_ack()->set_status(::api::FAILURE);
  refused.mutable_ack()->set_msg("password not strong enough");
  fake->ack = refused;
  auto weak = auth.HashPassword(Context::Background(), PasswordRequest());
  ASSERT_FALSE(weak);
  EXPECT_TRUE(weak.error().SameAs(kErrPasswordRefused));
  EXPECT_EQ(weak.error().Text(), "password not strong enough");

  fake->ack = Fail(kErrInitializingFailed);
  auto lost = auth.HashPassword(Context::Background(), PasswordRequest());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().SameAs(kErrInitializingFailed));
}

// An authority on a loopback port that answers every question with its own tenant number.
class TestAuthority final : public ::authorization::Authority::Service {
 public:
  explicit TestAuthority(uint64_t tenant) : tenant_(tenant) {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // `BuildAndStart` writes the chosen number to `port_`, which is why `Port()` is of use only
    // after the constructor.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~TestAuthority() override { Stop(); }
  void Stop() {
    // A deadline of now gives calls in progress no time to finish. An authority stopped by hand
    // passes here a second time from its destructor.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int Port() const { return port_; }
  // Counted on gRPC's own threads and read on the test's thread, hence atomic.
  std::atomic<int> calls{0};

  ::grpc::Status SendAuthorizationRequest(::grpc::ServerContext*, const AuthRequest*,
                                          AuthResponse* out) override {
    ++calls;
    *out = Grant(::authorization::ALL);
    out->mutable_information()->set_tenant(tenant_);
    return ::grpc::Status::OK;
  }

 private:
  uint64_t tenant_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// Short, because the first test waits for a look-up that finds nothing.
constexpr Duration kShortLookup = std::chrono::milliseconds(200);

class RecoveryClientTest : public ::testing::Test {
 protected:
  // The look-ups made after this returns still find the port, so the registration does not end
  // with the local `reg`. A failing ASSERT leaves just this function, not the calling test.
  void Register(int port) {
    auto reg = registry_.NewRegistration("authority.grpc");
    reg.SetPort(static_cast<uint16_t>(port));
    ASSERT_TRUE(reg.Register(Context::Background()));
  }
  std::shared_ptr<RecoveryClient> Client(const Context& ctx) {
    return NewRecoveryClient(registry_.FindService("authority.grpc", kShortLookup), ctx, {},
                             kShortLookup);
  }
  // Reduces an answer to its tenant number, which in these tests is the name of the authority that
  // gave it.
  static Result<uint64_t> Ask(RecoveryClient& client) {
    auto r = client.Request(Context::Background(), AuthRequest());
    if (!r) return Fail(r.error());
    return r->information().tenant();
  }
  boot::Registry registry_;
};

// The client is made before any authority is registered, so making it must not fail. A failed
// look-up must not be remembered either: the same client succeeds once the port is there.
TEST_F(RecoveryClientTest, LooksUpOnFirstUseAndAgainAfterAFailedLookUp) {
  auto client = Client(Context::Background());
  auto missing = Ask(*client);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(kErrInitializingFailed));

  TestAuthority authority(1);
  Register(authority.Port());
  EXPECT_EQ(Ask(*client).value(), 1u);
}

TEST_F(RecoveryClientTest, FollowsTheAuthorityToItsNewPortOnce) {
  auto client = Client(Context::Background());
  auto first = std::make_unique<TestAuthority>(1);
  Register(first->Port());
  EXPECT_EQ(Ask(*client).value(), 1u);

  // Gone, and the registry still names the old port: the failure comes back unrepeated.
  first->Stop();
  auto stale = Ask(*client);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(kErrUnavailable)) << stale.error().Text();

  TestAuthority second(2);
  Register(second.Port());
  EXPECT_EQ(Ask(*client).value(), 2u);
  // One call at the new port: the question that followed the move was not sent twice.
  EXPECT_EQ(second.calls.load(), 1);
}

// The context given to the client bounds its connection, not the client's life. Both calls reach
// the same server, hence the count of 2.
TEST_F(RecoveryClientTest, ConnectsAgainAfterItsContextEnded) {
  TestAuthority authority(5);
  Register(authority.Port());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto client = Client(ctx);
  EXPECT_EQ(Ask(*client).value(), 5u);
  cancel();
  // Closed with the context; the next call sets the connection up again on the same address.
  EXPECT_EQ(Ask(*client).value(), 5u);
  EXPECT_EQ(authority.calls.load(), 2);
}

// A stand-in for the authority of this process: answers with its own tenant number, and can end
// the caller's context while it works.
class LocalAuthority : public FakeClient {
 public:
  explicit LocalAuthority(uint64_t tenant) {
    AuthResponse r = Grant(::authorization::ALL);
    r.mutable_information()->set_tenant(tenant);
    answer = r;
  }
  // Runs on the caller's thread before the answer is made, which lets a test change the slot or
  // end the context in the middle of a call.
  std::function<void()> while_asked;
  Result<AuthResponse> Request(const Context& ctx, const AuthRequest& request) override {
    if (while_asked) while_asked();
    return FakeClient::Request(ctx, request);
  }
};

class InProcessTest : public RecoveryClientTest {
 protected:
  // The slot belongs to the whole process and would leak into the next test. Passing whatever
  // instance is in it now makes the clearing match; the temporary pointer keeps that instance
  // alive until the call returns.
  void TearDown() override { ClearInProcessAuthority(InProcessAuthority().get()); }
};

TEST_F(InProcessTest, AsksTheAuthorityOfThisProcessWhileItIsSet) {
  TestAuthority remote(1);
  Register(remote.Port());
  auto client = PreferInProcess(Client(Context::Background()));

  auto local = std::make_shared<LocalAuthority>(2);
  SetInProcessAuthority(local);
  EXPECT_EQ(Ask(*client).value(), 2u);
  PasswordAck ok;
  ok.set_hash("$2a$10$x");
  local->ack = ok;
  EXPECT_EQ(client->SendPassword(Context::Background(), PasswordRequest())->hash(), "$2a$10$x");

  // Only the instance that set it clears the slot.
  ClearInProcessAuthority(std::make_shared<LocalAuthority>(3).get());
  EXPECT_EQ(Ask(*client).value(), 2u);
  EXPECT_EQ(remote.calls.load(), 0);

  ClearInProcessAuthority(local.get());
  EXPECT_EQ(Ask(*client).value(), 1u);
  // Two questions, before and after the attempt to clear with a foreign instance. The password
  // call went here as well but is not recorded.
  EXPECT_EQ(local->asked.size(), 2u);
  EXPECT_EQ(remote.calls.load(), 1);

  // Cleared while a call is on it, and held by nothing else: the call still finishes on it.
  auto held = std::make_shared<LocalAuthority>(4);
  // Captures a raw pointer on purpose: a shared one would keep the authority alive through its own
  // member, and the test would no longer show that the running call holds it.
  held->while_asked = [raw = held.get()] { ClearInProcessAuthority(raw); };
  // Moved, so that the slot has the last reference. After `while_asked` clears it, `Request` still
  // reads `answer`, which works only if the caller took a reference of its own.
  SetInProcessAuthority(std::move(held));
  EXPECT_EQ(Ask(*client).value(), 4u);
  EXPECT_EQ(InProcessAuthority(), nullptr);

  // Neither path at all: the failure of an authority that cannot be found.
  auto lost = PreferInProcess(nullptr)->Request(Context::Background(), AuthRequest());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().SameAs(kErrInitializingFailed));
}

// Callers must not notice which path was taken, so kind and text of the error are compared between
// the two for a cancelled and for an expired context.
TEST_F(InProcessTest, AnEndedContextFailsAsItFailsOverGrpc) {
  TestAuthority remote(1);
  Register(remote.Port());
  auto over_grpc = Client(Context::Background());
  auto client = PreferInProcess(over_grpc);
  auto local = std::make_shared<LocalAuthority>(2);
  SetInProcessAuthority(local);

  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, expire] = WithTimeout(Context::Background(), Duration::zero());
  // Ended by its timer before either call, so that both paths see the same ended context.
  ASSERT_TRUE(expired.WaitFor(std::chrono::seconds(10)));
  for (const Context& ctx : {canceled, expired}) {
    auto in_process = client->Request(ctx, AuthRequest());
    auto remotely = over_grpc->Request(ctx, AuthRequest());
    ASSERT_FALSE(in_process);
    ASSERT_FALSE(remotely);
    EXPECT_TRUE(in_process.error().SameAs(kErrCallFailed));
    EXPECT_TRUE(remotely.error().SameAs(kErrCallFailed));
    EXPECT_EQ(in_process.error().Text(), remotely.error().Text());
  }
  // A context that has already ended is refused before the authority is asked.
  EXPECT_TRUE(local->asked.empty());

  // An answer that comes after the caller gave up is dropped, as a late gRPC answer is.
  auto [ctx, end] = WithCancel(Context::Background());
  // Ends the context while the authority is working. It still finishes, as the one recorded
  // question shows, but the caller gets CANCELLED instead of the grant.
  local->while_asked = [&end] { end(); };
  auto late = client->Request(ctx, AuthRequest());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(kErrCallFailed));
  EXPECT_EQ(late.error().Text(), "CANCELLED");
  EXPECT_EQ(local->asked.size(), 1u);
}

}  // namespace
}  // namespace veyra::authorization
