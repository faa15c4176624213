#include "common/boot/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"

namespace veyra::boot {
namespace {

using namespace std::chrono_literals;

// Fails its first `failures` serves, then serves until stopped.
class FakeServed : public Served {
 public:
  explicit FakeServed(int failures) : failures_(failures) {}
  std::string Type() const override { return "fake"; }
  Status Serve(const std::string&, uint16_t port, const std::function<void()>& listening) override {
    std::unique_lock lock(mu_);
    ports.push_back(port);
    if (failures_-- > 0) return Fail("accept: boom");
    listening();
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
  bool stopped_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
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

TEST_F(ServerTest, GivesUpAfterElevenFailures) {
  auto server = Server::NewServerOnPort(Interface::kLoopback, 0, NewLogger());
  ASSERT_TRUE(server);
  auto served = std::make_shared<FakeServed>(1000);
  std::vector<Duration> waits;
  (*server)->SetRetryWaitForTesting([&](const Context&, Duration d) -> std::optional<Error> {
    waits.push_back(d);
    return std::nullopt;
  });
  ASSERT_TRUE((*server)->SetServed(served));
  // The attempts fail at once, so the start may not see the listener running: it returns when
  // the context ends, which the test does once the listener gave up.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = std::async(std::launch::async, [&, c = ctx] { return (*server)->StartUntil(c); });
  EXPECT_TRUE(log_.WaitFor("running out of retries"));
  cancel();
  server->reset();
  EXPECT_EQ(served->ports.size(), 11u);
  EXPECT_EQ(waits, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s}));
  EXPECT_EQ(log_.Count("server stopped unexpected"), 11u);
  EXPECT_EQ(log_.Count("server running out of retries. shutting down."), 1u);
}

TEST_F(ServerTest, StartWithEndedContextReturnsItsError) {
  auto server = Server::NewServerOnPort(Interface::kLoopback, 0, NewLogger());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->SetServed(std::make_shared<FakeServed>(0)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto status = (*server)->StartUntil(ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrCanceled));
}

}  // namespace
}  // namespace veyra::boot
