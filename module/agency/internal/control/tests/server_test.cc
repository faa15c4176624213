/*
 * Runs the control server on a loopback port over a temporary store and talks to it through fake
 * controllers. The fixture builds the repository, the server and a channel; a test then connects a
 * FakeController with a function that answers each command, and calls the repository as the rest
 * of the gateway would. Results are checked at several places: the returned acknowledgment, the
 * commands the fake received, the agent cache and a fresh load from the database. Streams begin
 * and end on other threads, so tests wait for a controller to appear or vanish before they go on.
 */
#include "module/agency/internal/control/server.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "module/agency/internal/testing/fake_controller.h"
#include "module/agency/internal/testing/store.h"
#include "module/agency/internal/types/errors.h"
#include "platform/testing/wait.h"

namespace veyra::module::agency::control {
namespace {

using namespace std::chrono_literals;
using ::agency::ControlCommand;
using ::agency::ControlResponse;
using testing::AnswerOf;
using testing::CallMetadata;
using testing::FakeController;
using veyra::testing::WaitUntil;

// The path follows from the fixture: the download host in the settings, the agent type set by
// Agent(), and the os and arch sent by Meta().
constexpr const char* kMetadataUrl =
    "https://dl.test:8443/agents/modbus.tcp/latest/linux/amd64/metadata.json";

TEST(PeerHostTest, TakesTheAddressOfPeerTexts) {
  EXPECT_EQ(PeerHost("ipv4:127.0.0.1:5000"), "127.0.0.1");
  // An IPv6 address has colons of its own, so the port has to be cut at the last colon and not at
  // the next one.
  EXPECT_EQ(PeerHost("ipv6:[::1]:5000"), "::1");
}

// Each test gets its own store, server and port, so ids such as "c1" can be used again from test
// to test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testing::Store>("sqlite");
    ASSERT_TRUE(store_->ok());
    pub_ = std::make_shared<testing::RecordingPublisher>();
    db_ = std::make_shared<persistence::Database>(store_->db());
    cache_ = std::make_shared<agent::AgentCache>(boot::Logger(), db_, pub_);
    agency::Controllers parts{
        .cache = std::make_shared<controller::ControllerCache>(),
        .associator = std::make_shared<controller::Associator>(boot::Logger(), db_),
        .sync = std::make_shared<controller::StateSynchronizer>(2s)};
    auto repo = agency::Repository::New(
        boot::Logger(), std::make_shared<bus::Bus>(), cache_,
        [] { return std::string("gw.test:9000"); }, parts);
    ASSERT_TRUE(repo);
    repo_ = *repo;
    controller::Settings settings{.work = 1s, .ack = 1500ms, .download_host = "dl.test:8443"};
    server_ = std::make_shared<Server>(
        Server::Deps{.logger = boot::Logger(),
                     .repository = repo_,
                     .publisher = pub_,
                     .settings = settings,
                     .metadata = [this](const std::string& url) -> Result<std::string> {
                       std::lock_guard lock(mu_);
                       fetched_.push_back(url);
                       auto it = documents_.find(url);
                       if (it == documents_.end()) return Fail(types::kErrMissingMetadata);
                       return it->second;
                     },
                     .log_limit = 1024});
    ::grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one. The number is written to port by BuildAndStart, so
    // the channel can be created only after it.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(server_.get());
    grpc_ = builder.BuildAndStart();
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::InsecureChannelCredentials());
    documents_[kMetadataUrl] = R"({"version":"1.2.0","size":42})";
  }

  // The controllers are closed before the gRPC server, because Shutdown waits for open calls and
  // cancels those left at its deadline of 2 seconds. Waiting for the server's catch-up tasks comes
  // last.
  void TearDown() override {
    (void)repo_->Close();  // the tests checked what they needed
    repo_->ControllerParts().cache->CloseAll();
    grpc_->Shutdown(std::chrono::system_clock::now() + 2s);
    server_->Close();
  }

  // Sends the keys that ExtractMetadata reads. Without a token the key is left out altogether, and
  // only an id that is already registered gets in.
  static CallMetadata Meta(const std::string& id, const std::string& token = "",
                           const std::string& os = "linux") {
    CallMetadata md{{"name", "host " + id},
                    {"arch", "amd64"},
                    {"id", id},
                    {"mac", "00:11:22:33:44:55"},
                    {"os", os}};
    if (!token.empty()) md["token"] = token;
    return md;
  }

  // A controller registered with this token belongs to tenant 0, the tenant that also owns the
  // agents made by Agent().
  std::string Token() {
    auto t = repo_->RequestAssociation(std::nullopt, store_->tenant(0));
    EXPECT_TRUE(t);
    return t ? t->token : "";
  }

  // True from the moment the server adds the controller to its cache until the end of the stream
  // removes it. Both happen on server threads, so a check right after Connect or Disconnect has to
  // wait.
  bool Online(const std::string& id) {
    return static_cast<bool>(repo_->ControllerParts().cache->Find(id));
  }

  // A registered controller connected with `answer`.
  std::unique_ptr<FakeController> Connected(const std::string& id, FakeController::Answer answer,
                                            const std::string& os = "linux") {
    // A new token is taken on each call. For an id that is registered already, the server admits
    // the controller without looking at it.
    auto fake = std::make_unique<FakeController>(channel_, Meta(id, Token(), os));
    fake->Connect(std::move(answer));
    EXPECT_TRUE(WaitUntil([&] { return Online(id); })) << id;
    return fake;
  }

  uint64_t Agent(const std::string& name, const std::string& controller = "") {
    types::Agent a;
    a.record.Name = name;
    a.record.Type = "modbus.tcp";
    EXPECT_TRUE(repo_->Create(a, store_->tenant(0)));
    if (!controller.empty()) {
      EXPECT_TRUE(repo_->AssignController(a.ID(), controller));
    }
    // The id is read from the agent after Create, which fills it in.
    return a.ID();
  }

  // Puts an agent into a state without any exchange with a controller, through the same repository
  // call that state reports use. A failed ASSERT leaves only this helper; the test itself goes on.
  void SetState(uint64_t id, ::agency::AgentState state) {
    ASSERT_TRUE(repo_->SetAgentStateNotify(id, {state, "set"}));
  }

  // The agent as a fresh start reads it from the database.
  types::Agent Stored(uint64_t id) {
    agent::AgentCache fresh(boot::Logger(), db_, pub_);
    EXPECT_TRUE(fresh.Load());
    auto a = fresh.Find(id);
    EXPECT_TRUE(a);
    // The empty agent lets a test fail on its comparisons instead of dereferencing a missing
    // result.
    return a ? *a : types::Agent{};
  }

  // Declared first and so destroyed last, after the objects that work on its database.
  std::unique_ptr<testing::Store> store_;
  std::shared_ptr<testing::RecordingPublisher> pub_;
  std::shared_ptr<persistence::Database> db_;
  std::shared_ptr<agent::AgentCache> cache_;
  std::shared_ptr<agency::Repository> repo_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<::grpc::Server> grpc_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::mutex mu_;
  std::vector<std::string> fetched_;
  std::map<std::string, std::string> documents_;
};

// Gives the same state for whatever command comes, for tests where the kind of command does not
// matter.
FakeController::Answer Always(::agency::AgentState state) {
  return [state](const ControlCommand& c) { return AnswerOf(c, state); };
}

TEST_F(ServerTest, AdmitsControllersByIdAfterRegisteringThemWithAToken) {
  struct Case {
    CallMetadata md;
    std::string text;
  };
  auto no_mac = Meta("c1", Token());
  no_mac.erase("mac");
  // The cases fail at successive checks: no name, arch or id; no mac; a complete description of an
  // unregistered id without a token; a token nobody issued. None of them registers "c1", so the
  // registration below is really its first.
  const std::vector<Case> refused = {
      {{}, "invalid metadata key"},
      {no_mac, "invalid metadata key"},
      {Meta("c1"), "invalid metadata key"},
      {Meta("c1", "0011223344556677"), "token is invalid"},
  };
  for (const auto& c : refused) {
    FakeController fake(channel_, c.md);
    fake.Connect(Always(::agency::UNKNOWN));
    // The end status can be read only once the stream has ended.
    ASSERT_TRUE(WaitUntil([&] { return fake.Ended(); }));
    EXPECT_EQ(fake.EndStatus().error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(fake.EndStatus().error_message(), c.text);
  }

  const std::string token = Token();
  auto first = std::make_unique<FakeController>(channel_, Meta("c1", token));
  first->Connect(Always(::agency::UNKNOWN));
  ASSERT_TRUE(WaitUntil([&] { return Online("c1"); }));
  auto listed = repo_->GetControllers(store_->tenant(0));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "host c1");
  EXPECT_EQ((*listed)[0].Os, "linux");
  EXPECT_TRUE((*listed)[0].Online);
  // For another tenant the controller looks the same as one that does not exist.
  EXPECT_TRUE(
      repo_->GetController("c1", store_->tenant(1)).error().Is(types::kErrControllerNotFound));

  // The same id again is refused while the first stays; the used token is refused for others.
  FakeController second(channel_, Meta("c1"));
  // This stream has no token, yet the answer is about the id: the check for a connected controller
  // comes before the token is asked for.
  second.Connect(Always(::agency::UNKNOWN));
  ASSERT_TRUE(WaitUntil([&] { return second.Ended(); }));
  EXPECT_EQ(second.EndStatus().error_message(), "controller already exists");
  FakeController reused(channel_, Meta("c2", token));
  reused.Connect(Always(::agency::UNKNOWN));
  ASSERT_TRUE(WaitUntil([&] { return reused.Ended(); }));
  EXPECT_EQ(reused.EndStatus().error_message(), "token is invalid");
  // Refusing the two newcomers must not disturb the stream that holds the id.
  EXPECT_FALSE(first->Ended());

  // Gone, it is listed offline with its id alone; it comes back without a token.
  first->Disconnect();
  // Without this wait the next stream could arrive while "c1" is still in the cache and be refused
  // as a duplicate.
  ASSERT_TRUE(WaitUntil([&] { return !Online("c1"); }));
  auto offline = repo_->GetController("c1", store_->tenant(0));
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->Online);
  EXPECT_TRUE(offline->Name.empty());
  FakeController again(channel_, Meta("c1"));
  again.Connect(Always(::agency::UNKNOWN));
  EXPECT_TRUE(WaitUntil([&] { return Online("c1"); }));
}

TEST_F(ServerTest, InstallsStartsAndStopsAgentsOnTheHost) {
  auto fake = Connected("c1", [](const ControlCommand& c) {
    switch (c.command_case()) {
      case ControlCommand::kInstall:
        return AnswerOf(c, ::agency::INSTALLED);
      case ControlCommand::kStart:
        return AnswerOf(c, ::agency::STARTED);
      default:
        return AnswerOf(c, ::agency::STOPPED);
    }
  });
  const uint64_t id = Agent("plc01", "c1");
  // Assigning a controller moves the agent to ASSIGNED without sending anything to the host.
  EXPECT_EQ(Stored(id).record.State.Status, ::agency::ASSIGNED);

  auto ack = repo_->InstallAgent(id, {"user", "pw"});
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->AgentId, id);
  EXPECT_EQ(ack->Timestamp, 1700000000000);
  EXPECT_EQ(ack->State.Status, ::agency::INSTALLED);
  auto received = fake->Received();
  ASSERT_EQ(received.size(), 1u);
  const auto& install = received[0].install();
  EXPECT_EQ(install.url(),
            "https://dl.test:8443/agents/modbus.tcp/latest/linux/amd64/modbus.tcp.agent.tar.gz");
  // The version comes from the metadata document that SetUp stored for linux/amd64.
  EXPECT_EQ(install.options().fields().at("version").string_value(), "1.2.0");
  EXPECT_EQ(install.options().fields().at("username").string_value(), "user");
  EXPECT_EQ(install.options().fields().at("password").string_value(), "pw");
  EXPECT_EQ(cache_->Find(id)->record.State.Status, ::agency::INSTALLED);
  // Refused because of the agent's state. The count of received commands after the start shows
  // that nothing was sent for it.
  EXPECT_TRUE(repo_->InstallAgent(id, {}).error().Is(types::kErrAgentAlreadyInstalled));

  // Drops the events so far, so that the single event expected below can only come from the start.
  pub_->Take();
  ack = repo_->StartAgent(id);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->State.Status, ::agency::STARTED);
  received = fake->Received();
  // One install and one start: the refused second install did not reach the host.
  ASSERT_EQ(received.size(), 2u);
  YAML::Node config = YAML::Load(received[1].start().configuration());
  const auto secret = config["controller-secret"].as<std::string>();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(config["controller-id"].as<std::string>(), "c1");
  EXPECT_EQ(config["id"].as<std::string>(), std::to_string(id));
  EXPECT_EQ(config["gateway"].as<std::string>(), "gw.test:9000");
  EXPECT_FALSE(config["debug"].as<bool>());
  // The secret sent to the host, the stored one and the one in the published event must be equal,
  // or the gateway would not recognise the agent it started.
  EXPECT_EQ(Stored(id).record.SecretKey, secret);
  auto published = pub_->Take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].type, ::event::AgentStartType);
  EXPECT_EQ(published[0].record.record.SecretKey, secret);
  EXPECT_TRUE(repo_->StartAgent(id).error().Is(types::kErrAgentRunning));

  ack = repo_->StopAgent(id);
  ASSERT_TRUE(ack);
  EXPECT_EQ(Stored(id).record.State.Status, ::agency::STOPPED);
}

// The controller answers a stop with STOPPING and reports STOPPED on its own a moment later,
// while the operation still waits: the operation's final state is the one that stays.
TEST_F(ServerTest, ReportDuringAnOperationDoesNotOutliveItsFinalState) {
  struct Case {
    std::string name;
    std::function<Result<controller::ControllerAcknowledgment>(uint64_t)> operation;
    ::agency::AgentState after;
  };
  const std::vector<Case> cases = {
      {"disable", [&](uint64_t id) { return repo_->Disable(id); }, ::agency::DELETED},
      {"restart", [&](uint64_t id) { return repo_->RestartAgent(id); }, ::agency::STARTED},
  };
  // Never connected; it only sends state reports as calls of their own. They are accepted because
  // "c1" is connected from the same host through the other fake.
  FakeController reporter(channel_, Meta("c1"));
  // Guards reports, which the answer function fills while the test joins and clears it. Both are
  // declared before fake, so they outlive the function that refers to them.
  std::mutex mu;
  std::vector<std::thread> reports;
  auto fake = Connected("c1", [&](const ControlCommand& c) {
    switch (c.command_case()) {
      case ControlCommand::kStop: {
        std::lock_guard lock(mu);
        // Sent from a thread of its own, so that the STOPPING answer can go out while the report
        // is on its way. The report is captured by value because the command is gone when this
        // function returns.
        reports.emplace_back([&reporter, report = AnswerOf(c, ::agency::STOPPED, "on host")] {
          api::Ack ack;
          (void)reporter.SendState(report, &ack);  // the test reads the answers
        });
        return AnswerOf(c, ::agency::STOPPING);
      }
      case ControlCommand::kDelete:
        return AnswerOf(c, ::agency::DELETED);
      case ControlCommand::kInstall:
        return AnswerOf(c, ::agency::INSTALLED);
      default:
        return AnswerOf(c, ::agency::STARTED);
    }
  });
  std::vector<uint64_t> ids;
  for (const auto& c : cases) {
    const uint64_t id = ids.emplace_back(Agent("plc" + c.name, "c1"));
    // Both operations need a running agent, so that they send a stop first.
    SetState(id, ::agency::STARTED);
    auto ack = c.operation(id);
    ASSERT_TRUE(ack) << c.name << ": " << ack.error().Text();
    EXPECT_EQ(ack->State.Status, c.after) << c.name;
    {
      // The report has to be fully handled before the states are read, or the checks could pass
      // simply because it came late. The lock ends with this block, so the next operation's stop
      // can add its own thread.
      std::lock_guard lock(mu);
      for (auto& t : reports) t.join();
      reports.clear();
    }
    // The cache and the database are checked separately, as a late report could overwrite either
    // one.
    EXPECT_EQ(cache_->Find(id)->record.State.Status, c.after) << c.name;
    EXPECT_EQ(Stored(id).record.State.Status, c.after) << c.name;
  }
  // The disabled agent is installed again when it is enabled; the restarted one stops.
  const size_t before = fake->Received().size();
  // Enable must send exactly one command, an install, since disabling deleted the agent on the
  // host.
  ASSERT_TRUE(repo_->Enable(ids[0]));
  auto received = fake->Received();
  ASSERT_EQ(received.size(), before + 1);
  EXPECT_TRUE(received.back().has_install());
  EXPECT_TRUE(repo_->StopAgent(ids[1]));
  std::lock_guard lock(mu);
  // The stop just above started one more report, and destroying a thread that was not joined would
  // end the program.
  for (auto& t : reports) t.join();
}

TEST_F(ServerTest, InstallAddressFollowsTheControllersPlatform) {
  struct Case {
    std::string os;
    std::string suffix;  // empty: refused before anything is sent
    const Error* err;
  };
  // Both spellings get a document, so these two cases differ only in the archive suffix.
  documents_["https://dl.test:8443/agents/modbus.tcp/latest/windows/amd64/metadata.json"] = "{}";
  documents_["https://dl.test:8443/agents/modbus.tcp/latest/Windows/amd64/metadata.json"] = "{}";
  // The os goes into the address as sent: only the lower-case "windows" selects .zip. "solaris"
  // makes a valid address without a document, while ".." and "linux?x=" would change the address
  // itself and are refused as malformed.
  const std::vector<Case> cases = {
      {"windows", ".zip", nullptr},
      {"Windows", ".tar.gz", nullptr},
      {"solaris", "", &types::kErrMissingMetadata},
      {"..", "", &types::kErrMalformedURL},
      {"linux?x=", "", &types::kErrMalformedURL},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own controller and agent, so that fake->Received() holds the commands of
    // that case alone.
    const std::string ctl = "ctl" + std::to_string(n++);
    auto fake = Connected(ctl, Always(::agency::INSTALLING), c.os);
    const uint64_t id = Agent("agent" + ctl, ctl);
    // A user without a password: the install then carries no username at all, as checked below.
    auto ack = repo_->InstallAgent(id, {"user", ""});
    if (c.err) {
      EXPECT_TRUE(ack.error().Is(*c.err)) << c.os;
      EXPECT_TRUE(fake->Received().empty()) << c.os;
      continue;
    }
    ASSERT_TRUE(ack) << c.os;
    const auto install = fake->Received().at(0).install();
    EXPECT_TRUE(install.url().ends_with("/modbus.tcp.agent" + c.suffix)) << install.url();
    EXPECT_FALSE(install.options().fields().contains("username"));
  }
}

// A controller that does not answer in time costs only its stream: the request gets a result, and
// the id is free for a new connection.
TEST_F(ServerTest, SilentControllerLosesItsStreamAndTheNextCallWorks) {
  auto fake = Connected("c1", [](const ControlCommand&) { return std::nullopt; });
  const uint64_t id = Agent("plc01", "c1");
  auto ack = repo_->StatusAgent(id);
  ASSERT_TRUE(ack);
  // The status request succeeds with an acknowledgment that did not come from the host, hence
  // agent id 0 and UNKNOWN.
  EXPECT_EQ(ack->AgentId, 0u);
  EXPECT_EQ(ack->State.Status, ::agency::UNKNOWN);
  EXPECT_EQ(ack->State.Reason, "Deadline exceeded");
  // The failed query also changes the agent's cached state.
  EXPECT_EQ(cache_->Find(id)->record.State.Reason, "Deadline exceeded");
  ASSERT_TRUE(WaitUntil([&] { return fake->Ended(); }));
  EXPECT_EQ(fake->EndStatus().error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The old entry must be gone first, or the new stream with the same id would be refused.
  ASSERT_TRUE(WaitUntil([&] { return !Online("c1"); }));

  FakeController again(channel_, Meta("c1"));
  again.Connect(Always(::agency::STOPPED));
  ASSERT_TRUE(WaitUntil([&] { return Online("c1"); }));
  ack = repo_->StatusAgent(id);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->AgentId, id);
  EXPECT_EQ(ack->State.Status, ::agency::STOPPED);
}

TEST_F(ServerTest, AnAnswerThatDoesNotDecodeBreaksTheConversation) {
  // The reason (a text) arrives as a number.
  auto fake = Connected("c1", [](const ControlCommand& c) {
    auto answer = AnswerOf(c, ::agency::STOPPED);
    // Field 4 is added as an unknown number, so the fake can send it although its message type
    // holds a text there. Decoding fails only on the server.
    answer.GetReflection()->MutableUnknownFields(&answer)->AddVarint(4, 1);
    return answer;
  });
  const uint64_t id = Agent("plc01", "c1");
  auto ack = repo_->StatusAgent(id);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->State.Status, ::agency::UNKNOWN);
  // The waiting request learns just that it was canceled; the decoding error itself goes to the
  // controller as the end status of its stream.
  EXPECT_EQ(ack->State.Reason, "Canceled");
  ASSERT_TRUE(WaitUntil([&] { return fake->Ended(); }));
  EXPECT_EQ(fake->EndStatus().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(fake->EndStatus().error_message(),
            "grpc: failed to unmarshal the received message proto: wrong wireType = 0 for field "
            "Reason");
}

TEST_F(ServerTest, LogsComeFromTheOneUploadAWaitingRequestExpects) {
  // Declared ahead of its answer function, which uses it to send the uploads.
  std::unique_ptr<FakeController> fake;
  constexpr int kUploads = 8;
  // Sized before the threads start, since each of them writes to its own element.
  std::vector<api::Ack> acks(kUploads);
  std::vector<::grpc::Status> uploads(kUploads);
  const uint64_t id = Agent("plc01");
  CallMetadata logs_md{
      {"logslen", "1000"}, {"agentid", std::to_string(id)}, {"controllerid", "c1"}};
  fake = Connected("c1", [&](const ControlCommand& c) {
    // The uploads may come before the answer: the request waits from before the command. They
    // come at once, and only one of them is taken.
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
      threads.emplace_back([&, i] {
        uploads[i] = fake->SendLogs(logs_md, {"ab", "cd"}, &acks[i]);
      });
    }
    // All uploads are over before the answer goes out, so the log is handed over before the server
    // hears STREAMING.
    for (auto& t : threads) t.join();
    return AnswerOf(c, ::agency::STREAMING);
  });
  // The agent was created without a controller because its id was needed for the upload metadata;
  // it is assigned now that "c1" is registered.
  ASSERT_TRUE(repo_->AssignController(id, "c1"));
  auto log = repo_->LogsAgent(id);
  ASSERT_TRUE(log) << log.error().Text();
  // The pieces "ab" and "cd" give 4 bytes, and zero bytes fill the log up to the announced 1000.
  EXPECT_EQ(*log, "abcd" + std::string(996, '\0'));
  int taken = 0;
  for (int i = 0; i < kUploads; ++i) {
    if (uploads[i].ok()) {
      ++taken;
      EXPECT_EQ((std::pair{acks[i].status(), acks[i].msg()}),
                (std::pair{api::SUCCESS, std::string("OK")}));
    } else {
      EXPECT_EQ(uploads[i].error_message(), "no logs request waits for this upload");
    }
  }
  EXPECT_EQ(taken, 1);

  struct Case {
    CallMetadata md;
    std::vector<std::string> pieces;
    std::string refused;
  };
  const std::string agent = std::to_string(id);
  // The first case is well formed and fails only because no request is waiting. The others fail on
  // their metadata before a claim is tried: 1025 is one more than the limit of 1024, and a missing
  // key is refused like a value out of range.
  const std::vector<Case> cases = {
      {{{"logslen", "3"}, {"agentid", agent}, {"controllerid", "c1"}},
       {"ab"},
       "no logs request waits for this upload"},
      {{{"logslen", "-1"}, {"agentid", agent}, {"controllerid", "c1"}}, {}, "invalid metadata key"},
      {{{"logslen", "1025"}, {"agentid", agent}, {"controllerid", "c1"}},
       {},
       "invalid metadata key"},
      {{{"logslen", "x"}, {"agentid", agent}, {"controllerid", "c1"}}, {}, "invalid number \"x\""},
      {{{"agentid", agent}, {"controllerid", "c1"}}, {}, "invalid metadata key"},
      {{{"logslen", "3"}, {"agentid", agent}}, {}, "invalid metadata key"},
      {{}, {}, "invalid metadata key"},  // a call always carries the transport's own keys
  };
  for (const auto& c : cases) {
    api::Ack ack;
    EXPECT_EQ(fake->SendLogs(c.md, c.pieces, &ack).error_message(), c.refused);
  }

  // An upload longer than announced is refused, and the request it serves fails with the reason.
  logs_md["logslen"] = "3";
  // The answer function refers to logs_md, so all eight uploads now announce 3. In the one that is
  // taken, "ab" fits, and "cd" would bring it to 4.
  auto too_long = repo_->LogsAgent(id);
  EXPECT_EQ(std::count_if(uploads.begin(), uploads.end(),
                          [](const auto& st) { return st.error_message() == "unexpected EOF"; }),
            1);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(types::kErrLogsNotDelivered));
  EXPECT_EQ(too_long.error().Text(), "log upload failed: unexpected EOF");
}

// The log limit here is 1024: uploads together may announce four times that. A fifth upload
// held open beside four is refused, and the request it serves fails with the reason.
TEST_F(ServerTest, LogUploadsTogetherAnnounceABoundedLength) {
  // This fake answers STREAMING but uploads nothing itself, so the requests wait for the uploads
  // the test makes by hand.
  auto fake = Connected("c1", Always(::agency::STREAMING));
  constexpr int kRequests = 5;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kRequests; ++i) ids.push_back(Agent("plc0" + std::to_string(i), "c1"));
  // Each thread replaces its own element. The placeholder is a failure, so a request that never
  // stored its result would not count as delivered.
  std::vector<Result<std::string>> logs(kRequests, Fail("not asked"));
  std::atomic<int> answered = 0;
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&, i] {
      logs[i] = repo_->LogsAgent(ids[i]);
      ++answered;
    });
  }
  // Once all five commands are at the host, each request is waiting and its upload can be claimed.
  // Starting earlier could end in a refusal for the wrong reason.
  ASSERT_TRUE(WaitUntil([&] { return fake->Received().size() == kRequests; }));

  auto stub = ::agency::AgentControl::NewStub(channel_);
  std::vector<std::unique_ptr<::grpc::ClientContext>> contexts;
  std::vector<api::Ack> acks(kRequests);
  std::vector<std::unique_ptr<::grpc::ClientWriter<::agency::Logs>>> writers;
  ::agency::Logs piece;
  // One byte is sent where 1024 are announced: the bound counts announced lengths, so 5 times 1024
  // passes 4096 although only a few bytes arrive.
  piece.set_content("x");
  piece.set_length(1);
  for (int i = 0; i < kRequests; ++i) {
    contexts.push_back(std::make_unique<::grpc::ClientContext>());
    veyra::testing::AddCallMetadata(
        *contexts.back(),
        {{"logslen", "1024"}, {"agentid", std::to_string(ids[i])}, {"controllerid", "c1"}});
    // The writers stay open until all five have begun; an upload that ended earlier would give its
    // share back and make room for the fifth.
    writers.push_back(stub->SendAgentLogs(contexts.back().get(), &acks[i]));
    // A refused upload may be ended before this piece arrives.
    (void)writers.back()->Write(piece);  // its status tells
  }
  // The refused upload's request ends at once; the others wait for their uploads to end.
  ASSERT_TRUE(WaitUntil([&] { return answered.load() == 1; }));
  std::vector<std::string> refused;
  for (auto& w : writers) {
    // Ending the upload makes the server pad the log and hand it to the waiting request.
    w->WritesDone();
    auto st = w->Finish();
    if (!st.ok()) refused.push_back(st.error_message());
  }
  // The results may be read only after the threads that write them have ended.
  for (auto& t : requests) t.join();
  // Which of the five is refused depends on the order of arrival, so the test counts refusals and
  // names no agent.
  EXPECT_EQ(refused, std::vector<std::string>{"log uploads hold all the memory they may have"});
  int delivered = 0;
  for (const auto& log : logs) {
    if (log) {
      EXPECT_EQ(*log, "x" + std::string(1023, '\0'));
      ++delivered;
    } else {
      EXPECT_EQ(log.error().Text(),
                "log upload failed: log uploads hold all the memory they may have");
    }
  }
  EXPECT_EQ(delivered, kRequests - 1);
}

// Without STREAMING no upload is to be expected, so the request fails with the state the
// controller gave instead.
TEST_F(ServerTest, LogsAnsweredOtherThanStreamingFailNamingTheState) {
  struct Case {
    ::agency::AgentState state;
    std::string reason;
    std::string want;
  };
  // The reason follows the state in parentheses only when there is one.
  const std::vector<Case> cases = {
      {::agency::NOT_FOUND, "no log file",
       "controller did not stream the logs: NOT_FOUND (no log file)"},
      {::agency::STOPPED, "", "controller did not stream the logs: STOPPED"},
  };
  for (const auto& c : cases) {
    auto fake = Connected(
        "c1", [&](const ControlCommand& command) { return AnswerOf(command, c.state, c.reason); });
    const uint64_t id = Agent("plc" + std::to_string(c.state), "c1");
    auto logs = repo_->LogsAgent(id);
    ASSERT_FALSE(logs);
    EXPECT_TRUE(logs.error().Is(types::kErrLogsNotDelivered));
    EXPECT_EQ(logs.error().Text(), c.want);
    fake->Disconnect();
    // The next round connects under the same id, which is refused as long as this entry exists.
    ASSERT_TRUE(WaitUntil([&] { return !Online("c1"); }));
  }
}

TEST_F(ServerTest, StateReportsCountOnlyForAgentsOfAConnectedController) {
  auto fake = Connected("c1", Always(::agency::UNKNOWN));
  const uint64_t mine = Agent("plc01", "c1");
  const uint64_t loose = Agent("plc02");
  struct Case {
    uint64_t agent;
    api::ResponseStatus status;
  };
  // An agent of the connected controller, one without a controller and an id that does not exist.
  for (const auto& c :
       std::vector<Case>{{mine, api::SUCCESS}, {loose, api::FAILURE}, {999999, api::FAILURE}}) {
    ControlResponse report;
    report.set_agentid(c.agent);
    report.set_state(::agency::INSTALLED);
    report.set_reason("installed");
    api::Ack ack;
    // The call itself succeeds even for a refused report; the result is in the Ack.
    ASSERT_TRUE(fake->SendState(report, &ack).ok());
    EXPECT_EQ(ack.status(), c.status) << c.agent;
    EXPECT_EQ(ack.msg(), c.status == api::SUCCESS ? "OK" : "ERROR");
  }
  EXPECT_EQ(Stored(mine).record.State.Status, ::agency::INSTALLED);
  // The refused report has left the stored state as it was.
  EXPECT_EQ(Stored(loose).record.State.Status, ::agency::UNASSIGNED);
}

TEST_F(ServerTest, DeletingAControllerEndsItsStreamAndUnassignsItsAgents) {
  auto fake = Connected("c1", Always(::agency::UNKNOWN));
  const uint64_t a = Agent("plc01", "c1");
  const uint64_t b = Agent("plc02", "c1");
  // One agent only assigned and one running: both must lose the controller, whatever their state.
  SetState(b, ::agency::STARTED);
  ASSERT_TRUE(repo_->DeleteController("c1", store_->tenant(0)));
  ASSERT_TRUE(WaitUntil([&] { return fake->Ended(); }));
  EXPECT_EQ(fake->EndStatus().error_code(), ::grpc::StatusCode::ABORTED);
  EXPECT_EQ(fake->EndStatus().error_message(), "controller deleted");
  for (uint64_t id : {a, b}) {
    auto stored = Stored(id);
    EXPECT_EQ(stored.ControllerID(), "");
    EXPECT_EQ(stored.record.State.Status, ::agency::UNASSIGNED);
    EXPECT_EQ(stored.record.State.Reason, "Agent has been unassigned");
  }
  // The registration itself is gone, not just the stream, so a second deletion finds nothing.
  EXPECT_TRUE(
      repo_->DeleteController("c1", store_->tenant(0)).error().Is(types::kErrControllerNotFound));
}

// The fake answers STOPPED to the delete, which does not confirm that the agent is gone from the
// host. The removal then fails, and the assignment stays both in the database and in the cache.
TEST_F(ServerTest, RemovingTheControllerKeepsItWhenTheHostCannotDeleteTheAgent) {
  auto fake = Connected("c1", Always(::agency::STOPPED));
  const uint64_t id = Agent("plc01", "c1");
  SetState(id, ::agency::INSTALLED);
  EXPECT_TRUE(repo_->RemoveController(id, false).error().Is(types::kErrDeletingAgent));
  EXPECT_EQ(Stored(id).ControllerID(), "c1");
  EXPECT_EQ(cache_->Find(id)->ControllerID(), "c1");
}

TEST_F(ServerTest, ReconnectedControllerGetsItsAgentsInstalledAndStartedAgain) {
  {
    // Registers "c1" and lets it go again, so the agents below are assigned to a known controller
    // that is offline. Its next stream needs no token.
    auto fake = Connected("c1", Always(::agency::UNKNOWN));
    fake->Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return !Online("c1"); }));
  }
  const uint64_t running = Agent("Alpha", "c1");
  const uint64_t stopped = Agent("beta", "c1");
  Agent("gamma", "c1");  // assigned only: nothing to do
  // STARTED counts as installed and running, STOPPED as installed only. That makes two commands
  // for the first agent and one for the second.
  SetState(running, ::agency::STARTED);
  SetState(stopped, ::agency::STOPPED);

  FakeController fake(channel_, Meta("c1"));
  fake.Connect([](const ControlCommand& c) {
    return AnswerOf(c, c.has_install() ? ::agency::INSTALLED : ::agency::STARTED);
  });
  ASSERT_TRUE(WaitUntil([&] { return fake.Received().size() == 3; }));
  auto received = fake.Received();
  // The agents are handled one after another, and an install comes before the start of the same
  // agent.
  EXPECT_EQ(received[0].install().agentid(), running);
  EXPECT_EQ(received[1].start().agentid(), running);
  EXPECT_EQ(received[2].install().agentid(), stopped);
  // The new secret is stored with the agent.
  const auto secret =
      YAML::Load(received[1].start().configuration())["controller-secret"].as<std::string>();
  // The server stores the secret after the start has returned, on a task thread, so the fake can
  // have the command before the database has the key.
  ASSERT_TRUE(WaitUntil([&] { return Stored(running).record.SecretKey == secret; }));
}

}  // namespace
}  // namespace veyra::module::agency::control
