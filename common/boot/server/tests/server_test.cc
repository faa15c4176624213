/*
 * Drives a listener through start, failure, restart, giving up and shutdown. A fake that fails a
 * set number of times and records its ports stands in for the served thing, with the retry waits
 * replaced so that restarts follow at once; one test instead puts a real gRPC server behind an
 * HTTP gate and breaks its listening socket. Results are read from the captured log as well as
 * from the fake. A started server is destroyed only after its context was cancelled, because the
 * destructor joins the restart loop.
 */
#include "common/boot/server/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "common/boot/server/grpc_served.h"
#include "common/utils/clock.h"
#include "platform/grpc/server.h"
#include "platform/http/server.h"
#include "platform/testing/wait.h"

namespace veyra::boot {
namespace {

using namespace std::chrono_literals;

// Fails its first `failures` serves, then serves until stopped; `serving` runs at the start of
// each serve with its number (from 0).
class FakeServed : public Served {
 public:
  explicit FakeServed(int failures, std::function<void(size_t)> serving = {})
      : failures_(failures), serving_(std::move(serving)) {}
  std::string Type() const override { return "fake"; }
  Status Serve(const std::string&, uint16_t port, const std::function<void()>& listening) override {
    std::unique_lock lock(mu_);
    // The size before the push is the serve's number, so the first call passes 0. The lock is held
    // meanwhile, so the callback must not call `Stop`.
    if (serving_) serving_(ports.size());
    ports.push_back(port);
    // Counts down per call: with 2 failures the calls see 2, 1 and 0, so the third one listens.
    if (failures_-- > 0) return Fail("accept: boom");
    listening();
    // The flag is never cleared, so a stop that came before this wait ends it at once.
    cv_.wait(lock, [&] { return stopped_; });
    return Ok();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++stops;
    cv_.notify_all();
  }
  std::vector<uint16_t> ports;
  std::atomic<int> stops = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int failures_;
  std::function<void(size_t)> serving_;
  bool stopped_ = false;
};

// Shuts down the socket that listens on `port` in this process: whoever accepts on it fails.
bool FailListening(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    // Passes over descriptors that are not sockets, accepted connections, which share the port but
    // do not listen, and IPv6 sockets.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    // Shutting down leaves the descriptor open with its owner, so its number cannot be reused
    // while the accept loop still holds it.
    return shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

class ServerTest : public ::testing::Test {
 protected:
  // The start message counted below is logged at debug level.
  void SetUp() override { SetLevel(Level::kDebug); }
  void TearDown() override { SetLevel(Level::kInfo); }
  testing::LogCapture log_;
};

TEST_F(ServerTest, ChosenPortIsKnownAtOnceAndKeptAcrossRestarts) {
  auto server = Server::NewServerOnPort(Interface::kLoopback, 0, NewLogger());
  ASSERT_TRUE(server);
  uint16_t port = (*server)->Port();
  ASSERT_NE(port, 0);
  auto second = Server::NewServerOnPort(Interface::kLoopback, port, NewLogger());
  ASSERT_FALSE(second) << "the socket is open from creation on";

  auto served = std::make_shared<FakeServed>(2);
  std::vector<Duration> waits;
  (*server)->SetRetryWaitForTesting([&](const Context&, Duration d) -> std::optional<Error> {
    // Records the wait and returns at once; returning no error lets the retry go on.
    waits.push_back(d);
    return std::nullopt;
  });
  EXPECT_TRUE((*server)->StartUntil(Context::Background()).error().Is(kErrNoServicePresent));
  ASSERT_TRUE((*server)->SetServed(served));
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE((*server)->StartUntil(ctx));
  EXPECT_TRUE((*server)->SetServed(served).error().Is(kErrAlreadyRunning));
  cancel();
  server->reset();  // joins the loop, which shut the served thing down
  EXPECT_EQ(served->ports, (std::vector<uint16_t>{port, port, port}));
  EXPECT_EQ(waits, (std::vector<Duration>{2s, 4s}));
  EXPECT_EQ(log_.Count("server stopped unexpected\t{\"error\": \"accept: boom\"}"), 2u);
  EXPECT_EQ(
      log_.Count("starting server\t{\"port\": " + std::to_string(port) + ", \"type\": \"fake\"}"),
      1u);
  EXPECT_GE(served->stops, 1);
}

TEST_F(ServerTest, GivesUpAfterElevenFailuresInARow) {
  // A serve that ran long before it failed starts the count anew.
  const std::vector<Duration> waits_from_first = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  // Ten waits separate eleven attempts. When the eleventh failure counts as a first one again, ten
  // more waits follow: 10 + 11 = 21 attempts and 20 waits.
  struct Case {
    std::string name;
    Duration eleventh_runs;
    size_t attempts;
  } cases[] = {
      {"every serve fails at once", 0s, 11},
      {"the eleventh serves just short of ten minutes", 10min - 1s, 11},
      {"the eleventh serves ten minutes", 10min, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto server = Server::NewServerOnPort(Interface::kLoopback, 0, NewLogger());
    ASSERT_TRUE(server);
    std::atomic<Duration::rep> ran{0};
    // Index 10 is the eleventh serve; moving the clock inside it makes that serve appear to last
    // this long.
    auto served = std::make_shared<FakeServed>(1000, [&](size_t attempt) {
      if (attempt == 10) ran += c.eleventh_runs.count();
    });
    std::vector<Duration> waits;
    (*server)->SetRetryWaitForTesting([&](const Context&, Duration d) -> std::optional<Error> {
      waits.push_back(d);
      return std::nullopt;
    });
    ASSERT_TRUE((*server)->SetServed(served));
    const utils::TimePoint start = utils::Now();
    // Time stands still except for what `ran` adds, so a serve can last exactly ten minutes. The
    // previous clock is kept to be put back.
    const utils::NowFunc real = utils::SetNow([&] { return start + Duration(ran.load()); });
    // The attempts fail at once, so the start may not see the listener running: it returns when
    // the context ends, which the test does once the listener gave up.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto started =
        std::async(std::launch::async, [&, until = ctx] { return (*server)->StartUntil(until); });
    EXPECT_TRUE(log_.WaitFor("running out of retries"));
    cancel();
    started.wait();
    // Joins the loop before the clock goes back, since its thread may still read the replacement,
    // which refers to locals of this pass.
    server->reset();
    utils::SetNow(real);
    EXPECT_EQ(served->ports.size(), c.attempts);
    std::vector<Duration> expected = waits_from_first;
    if (c.attempts == 21) expected.insert(expected.end(), expected.begin(), expected.end());
    EXPECT_EQ(waits, expected);
    // The last failure is logged too, though no wait follows it.
    EXPECT_EQ(log_.Count("server stopped unexpected"), c.attempts);
    EXPECT_EQ(log_.Count("server running out of retries. shutting down."), 1u);
  }
}

TEST_F(ServerTest, GrpcGateAcceptsAgainUnderTheRestartRuleUntilItGivesUp) {
  auto server = Server::NewServerOnPort(Interface::kLoopback, 0, NewLogger());
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->Port();
  auto grpc = std::make_shared<grpc::GrpcServer>();
  auto gate = std::make_shared<http::Server>([](http::Request&, http::Response&) {});
  ASSERT_TRUE((*server)->SetServed(std::make_shared<GrpcServed>(grpc, gate, 10s, 0s)));
  (*server)->SetRetryWaitForTesting(
      [](const Context&, Duration) -> std::optional<Error> { return std::nullopt; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE((*server)->StartUntil(ctx));

  // A channel of its own connection (channels to one address share one otherwise), which tries
  // again soon while the port is between two accept loops.
  auto connect = [port] {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 10);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 50);
    auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                               ::grpc::InsecureChannelCredentials(), args);
    const bool ready = channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
    return ready ? channel : nullptr;
  };
  // Accepting on a socket that was shut down fails with EINVAL on Linux, which gives this text.
  const std::string ended =
      "server stopped unexpected\t{\"error\": \"accept tcp: invalid argument\"}";
  // A failed assertion leaves only this lambda, so the cancel and reset after it still run;
  // otherwise the server's destructor could wait for a loop whose context never ended.
  auto fail_until_out_of_retries = [&] {
    auto first = connect();
    ASSERT_TRUE(first);
    for (size_t failures = 1; failures <= 11; ++failures) {
      SCOPED_TRACE(failures);
      ASSERT_TRUE(FailListening(port));
      ASSERT_TRUE(veyra::testing::WaitUntil([&] { return log_.Count(ended) == failures; }));
      // No accept loop follows the eleventh failure. Before that, the new connection proves that
      // the fresh socket is open, so the next round has one to break.
      if (failures == 11) break;
      // Accepting again, while the connection made before stays with the gRPC server.
      ASSERT_TRUE(connect());
      // Passing false reads the state without asking for a connection attempt.
      EXPECT_EQ(first->GetState(false), GRPC_CHANNEL_READY);
    }
    // Out of retries: the gRPC server stopped, and its connections with it.
    EXPECT_TRUE(log_.WaitFor("server running out of retries. shutting down."));
    EXPECT_TRUE(
        veyra::testing::WaitUntil([&] { return first->GetState(false) != GRPC_CHANNEL_READY; }));
  };
  fail_until_out_of_retries();
  cancel();
  server->reset();
}

TEST_F(ServerTest, StartWithEndedContextReturnsItsError) {
  auto server = Server::NewServerOnPort(Interface::kLoopback, 0, NewLogger());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->SetServed(std::make_shared<FakeServed>(0)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the start, so the error comes back even if the fake gets as far as listening:
  // the start checks the context last.
  cancel();
  auto status = (*server)->StartUntil(ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrCanceled));
}

}  // namespace
}  // namespace veyra::boot
