/*
 * Runs the client against real gRPC servers on loopback ports, with a registry of the fixture's
 * own supplying the address. Each server puts its tag in the answer, which shows who answered, and
 * counted log lines show how often the client looked the address up. Tests move or remove the
 * commander by stopping a server and registering another port under the same name.
 */
#include "common/cmdclient/commando.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/command.grpc.pb.h"
#include "common/boot/logger/testing/log_capture.h"
#include "platform/base/input_limits.h"

namespace veyra::cmdclient {
namespace {

using namespace std::chrono_literals;

// A commander that answers every command with its own tag in the message.
class FakeCommander final : public ::cmd::Commander::Service {
 public:
  explicit FakeCommander(std::string tag) : tag_(std::move(tag)) {}
  ::grpc::Status SendCommandRequest(::grpc::ServerContext*, const ::cmd::Command* command,
                                    ::cmd::Response* response) override {
    *response->mutable_id() = command->id();
    response->set_command_id(command->command_id());
    // A refusal carried inside an OK gRPC status, so a test can tell the commander's verdict from
    // a transport failure.
    response->set_status(::google::rpc::RESOURCE_EXHAUSTED);
    response->set_msg(tag_);
    return ::grpc::Status::OK;
  }

 private:
  std::string tag_;
};

struct Served {
  explicit Served(const std::string& tag) : service(tag) {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port; BuildAndStart writes the chosen one to `port`,
    // which is what tests register.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  ~Served() { Shutdown(); }
  void Shutdown() {
    // A deadline of now cancels calls still running instead of waiting for them.
    if (server) server->Shutdown(std::chrono::system_clock::now());
    // The reset makes a second Shutdown, such as the destructor's, do nothing.
    server.reset();
  }
  // Declared before `server`, so it is destroyed after it; the server holds only a pointer to the
  // service.
  FakeCommander service;
  int port = 0;
  std::unique_ptr<::grpc::Server> server;
};

class CommandoTest : public ::testing::Test {
 protected:
  // The look-up lines that the tests count are logged at debug level.
  void SetUp() override { boot::SetLevel(boot::Level::kDebug); }
  void TearDown() override { boot::SetLevel(boot::Level::kInfo); }

  void Register(int port) {
    auto reg = registry_.NewRegistration("commander.grpc");
    reg.SetPort(static_cast<uint16_t>(port));
    ASSERT_TRUE(reg.Register(Context::Background()));
  }
  // Every client starts without address or stub, so its first gRPC call has to look up and dial.
  std::shared_ptr<Commando> Client(Duration limit = boot::kStandardInterval) {
    return NewCommando(registry_.FindService("commander.grpc", 50ms), ctx_, boot::NewLogger(),
                       limit);
  }
  static ::cmd::Command Command(uint64_t thing) {
    ::cmd::Command c;
    c.mutable_id()->set_thingid(thing);
    c.set_command_id("c-" + std::to_string(thing));
    return c;
  }
  // A command whose encoding takes `size` bytes (above 2 MB).
  static ::cmd::Command OfSize(size_t size) {
    ::cmd::Command c = Command(1);
    c.set_command(std::string(size, 'x'));
    // The first build measures size + k, where k is the other fields plus this field's tag and
    // length. Cutting the string to size - k makes the total `size`, provided the length prefix
    // takes as many bytes as before; hence the lower bound on `size`.
    c.mutable_command()->resize(size - (c.ByteSizeLong() - size));
    return c;
  }

  boot::testing::LogCapture log_;
  boot::Registry registry_;
  Context ctx_ = Context::Background();
};

TEST_F(CommandoTest, FirstCallLooksUpDialsAndReturnsTheAnswerAsItCame) {
  Served a("a");
  Register(a.port);
  auto client = Client();
  auto got = client->SendCommand(Context::Background(), Command(7));
  ASSERT_TRUE(got) << got.error().Text();
  // A refusal inside the answer is no failure of the client, and it is not repeated.
  EXPECT_EQ(got->status(), ::google::rpc::RESOURCE_EXHAUSTED);
  EXPECT_EQ(got->msg(), "a");
  EXPECT_EQ(got->id().thingid(), 7u);
  EXPECT_EQ(got->command_id(), "c-7");
  // The second call reuses the stub, so both counts below stay at one.
  ASSERT_TRUE(client->SendCommand(Context::Background(), Command(8)));
  EXPECT_EQ(log_.Count("query command client url"), 1u);
  EXPECT_EQ(log_.Count("new command client url found"), 1u);
}

TEST_F(CommandoTest, ConcurrentFirstCallsShareTheNewConnection) {
  Served a("a");
  Register(a.port);
  // Only a client's first calls can race to connect, so each round takes a fresh client and sends
  // 16 calls at once.
  for (int round = 0; round < 20; ++round) {
    auto client = Client();
    std::vector<std::thread> callers;
    std::atomic<int> failed = 0;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&, i] {
        if (!client->SendCommand(Context::Background(), Command(i))) ++failed;
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(failed, 0) << "round " << round;
  }
}

TEST_F(CommandoTest, WithoutRegistrationFailsUntilTheNameAppears) {
  auto client = Client();
  // The look-up finds nothing, so there is no address to dial and no stub to call.
  auto got = client->SendCommand(Context::Background(), Command(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrInitialisingFailed));
  EXPECT_EQ(got.error().Text(), "initializing grpc client failed");
  EXPECT_EQ(log_.Count("no command client url found"), 1u);

  Served a("a");
  Register(a.port);
  // The failure is not remembered: still without a stub, the same client looks up again and now
  // finds the port.
  auto again = client->SendCommand(Context::Background(), Command(2));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->msg(), "a");
}

TEST_F(CommandoTest, ReconnectsOnceWhenTheAddressChanged) {
  auto a = std::make_unique<Served>("a");
  Register(a->port);
  auto client = Client();
  ASSERT_TRUE(client->SendCommand(Context::Background(), Command(1)));
  // The client keeps its stub to the stopped server, so the next call first fails as Unavailable
  // and only then looks up the address of `b`.
  a.reset();
  Served b("b");
  Register(b.port);
  auto got = client->SendCommand(Context::Background(), Command(2));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->msg(), "b");
  // One line for the address of `a` and one for that of `b`.
  EXPECT_EQ(log_.Count("new command client url found"), 2u);
}

TEST_F(CommandoTest, UnavailableWithTheSameAddressIsReturned) {
  auto a = std::make_unique<Served>("a");
  Register(a->port);
  auto client = Client(200ms);
  ASSERT_TRUE(client->SendCommand(Context::Background(), Command(1)));
  a.reset();
  auto got = client->SendCommand(Context::Background(), Command(2));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrUnavailable));
  // The repeated look-up finds the address already stored while a stub exists, so nothing is
  // dialled and the first error comes back.
  EXPECT_EQ(log_.Count("couldn't find new command client url"), 1u);
}

TEST_F(CommandoTest, TheCallersContextBoundsTheCall) {
  Served a("a");
  Register(a.port);
  auto client = Client();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call starts, so the RPC ends as cancelled, which the client maps to
  // kErrCallFailed. The one look-up counted below belongs to the first connection.
  cancel();
  auto got = client->SendCommand(ctx, Command(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCallFailed));
  // No look-up for a failure other than Unavailable.
  EXPECT_EQ(log_.Count("query command client url"), 1u);
}

TEST_F(CommandoTest, CommandsLargerThanAMessageAreNotSent) {
  Served a("a");
  Register(a.port);
  auto client = Client();
  ::cmd::Command largest = OfSize(kMaxMessageSize);
  // Confirms the helper's arithmetic first; otherwise the two cases below might not sit on either
  // side of the limit.
  ASSERT_EQ(largest.ByteSizeLong(), kMaxMessageSize);
  auto fits = client->SendCommand(Context::Background(), largest);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->msg(), "a");
  auto over = client->SendCommand(Context::Background(), OfSize(kMaxMessageSize + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrTooLarge));
}

// Answers every command itself, tagged, as a commander of this process would.
class LocalCommander final : public Commando {
 public:
  Result<::cmd::Response> SendCommand(const Context&, const ::cmd::Command& command) override {
    ::cmd::Response r;
    r.set_command_id(command.command_id());
    r.set_msg("local");
    return r;
  }
};

TEST_F(CommandoTest, ACommanderInThisProcessIsAskedWithoutGrpcWhileItIsSet) {
  Served a("a");
  Register(a.port);
  auto client = Client();
  auto local = std::make_shared<LocalCommander>();
  // A registered gRPC commander is available as well, so the tag in the answer proves which route
  // was taken.
  SetInProcessCommander(local);
  auto got = client->SendCommand(Context::Background(), Command(1));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->msg(), "local");
  EXPECT_EQ(log_.Count("query command client url"), 0u);
  // The size limit holds on this path too.
  auto over = client->SendCommand(Context::Background(), OfSize(kMaxMessageSize + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrTooLarge));

  // Only the commander that is set clears the slot.
  ClearInProcessCommander(nullptr);
  // A null pointer does not match the commander in the slot, so the local one still answers.
  EXPECT_EQ(client->SendCommand(Context::Background(), Command(2))->msg(), "local");
  // The slot belongs to the process, not the fixture, so a commander left in it would also answer
  // the clients of later tests.
  ClearInProcessCommander(local.get());
  // The same client now turns to gRPC and makes its first look-up and dial here.
  auto remote = client->SendCommand(Context::Background(), Command(3));
  ASSERT_TRUE(remote) << remote.error().Text();
  EXPECT_EQ(remote->msg(), "a");
}

}  // namespace
}  // namespace veyra::cmdclient
