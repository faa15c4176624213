/*
 * Runs the gateway's gRPC service on a loopback port and checks what agents receive, what is
 * published and how calls are refused. The fixture wires one Registry, one Interceptor and a
 * GrpcServer to doubles: a recording publisher, a store without data and a commander that answers
 * from the test's own things. A test adds things, connects FakeAgents over the shared channel,
 * then acts through the registry or an agent's calls. Commands and most publications arrive on
 * other threads, so tests wait for a count before they look at the content. Two latches can stall
 * the publisher and the commander to show that other calls go on.
 */
#include "module/gateway/internal/service.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/model/wot/errors.h"
#include "module/gateway/internal/commands.h"
#include "module/gateway/internal/errors.h"
#include "module/gateway/internal/pipeline.h"
#include "module/gateway/internal/testing/fake_agent.h"
#include "platform/base/input_limits.h"
#include "platform/testing/wait.h"

namespace veyra::module::gateway::internal {
namespace {

namespace wot = model::wot;
using ::gateway::AgentCommand;
using ::gateway::ComState;
using testing::FakeAgent;
using veyra::testing::WaitUntil;

google::protobuf::Value Num(double n) {
  google::protobuf::Value v;
  v.set_number_value(n);
  return v;
}

google::protobuf::Value Str(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

// Keeps a copy of what the gateway publishes, in the order of arrival. Calls come from server and
// pool threads while the test reads, so the lists share one mutex. Event does not look at hold, so
// value updates are recorded even while connection events and thing states are stalled.
class RecordingPublisher : public Publisher {
 public:
  veyra::Status Event(std::shared_ptr<const ::event::Event> e) override {
    std::lock_guard lock(mu_);
    events.push_back(*e);
    return Ok();
  }
  veyra::Status EventToTopic(const std::string& topic,
                             std::shared_ptr<const ::event::Event> e) override {
    // The wait comes before the lock. With the order reversed, a stalled publication would keep
    // mu_ and a test calling Copy to see that nothing has arrived would block as well.
    if (hold != nullptr) hold->Wait();
    std::lock_guard lock(mu_);
    topics.emplace_back(topic, *e);
    return Ok();
  }
  void ThingState(uint64_t thing, const std::string& status, const std::string& reason) override {
    if (hold != nullptr) hold->Wait();
    std::lock_guard lock(mu_);
    states.push_back(std::to_string(thing) + " " + status + " " + reason);
  }
  // Takes one of this object's own lists by reference and copies it under the lock. The caller
  // gets a snapshot it can index and iterate while publications go on.
  template <typename T>
  T Copy(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }

  // Holds up connection events and thing states when set.
  veyra::testing::Latch* hold = nullptr;
  std::mutex mu_;
  std::vector<::event::Event> events;
  std::vector<std::pair<std::string, ::event::Event>> topics;
  std::vector<std::string> states;
};

// Stores nothing; agents are stored unless named gone.
class NoStore : public ThingsDatabase {
 public:
  Status SavePropertyWrote(const ::event::Event&) override { return Ok(); }
  Status SaveActionExecution(const ::event::Event&) override { return Ok(); }
  Status SaveThingEvent(const ::event::Event&) override { return Ok(); }
  Result<bool> AgentExists(uint64_t agent) override {
    std::lock_guard lock(mu);
    // Tested before gone, because a failed lookup is an error and not a "no": the service answers
    // the first with UNAVAILABLE and keeps the agent's stream, the second with NOT_FOUND and ends
    // it.
    if (unreachable) return Fail("database is locked");
    return gone.count(agent) == 0;
  }
  // Guards gone and unreachable, which a test changes while the server's threads may be asking
  // AgentExists.
  std::mutex mu;
  std::set<uint64_t> gone;
  bool unreachable = false;
};

// Builds a fresh server, registry and set of doubles for each test. Agents 1 and 2 are known from
// the start and have no things; a test gives them some with AddThing. Members that the doubles
// read, such as hold_commander_, are to be set before the first call.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_ = std::make_shared<RecordingPublisher>();
    auto host = std::make_shared<Host>();
    // Hands out a copy made under the lock, so the caller can go on using it while a test replaces
    // the entry. An absent thing is reported as kErrNotFound; assignments made before their thing
    // exists meet this answer and still succeed.
    host->get_thing = [this](uint64_t id) -> Result<wot::Thing> {
      std::lock_guard lock(things_mu_);
      auto it = things_.find(id);
      if (it == things_.end()) return Fail(wot::kErrNotFound);
      return it->second;
    };
    host->publisher = publisher_;
    // Deferred work goes to the pool with a single thread, so it runs one task at a time in the
    // order of submission.
    host->defer = [this](std::function<void()> task) {
      return publications_->Submit(std::move(task));
    };
    // Short, so that the test with a silent agent loses its stream after about a third of a
    // second. It is also the time every other fake agent has to answer a command.
    host->ack_timeout = std::chrono::milliseconds(300);
    registry_ = std::make_shared<Registry>(host);
    service_ = std::make_shared<GrpcServer>(GrpcServer::Deps{
        .logger = boot::DefaultLogger(),
        .registry = registry_,
        .publisher = publisher_,
        .database = store_,
        .command = [this](const ::cmd::Command& c) -> Result<api::Ack> { return Commander(c); },
        .interceptor = interceptor_,
        .sync_limit = std::chrono::seconds(5),
        .worker = requests_});
    ::grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // number is written to port only when BuildAndStart binds it, which is why the channel is made
    // afterwards.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::InsecureChannelCredentials());
    // A fatal failure here makes GoogleTest skip the test body, so tests can take for granted that
    // both agents are loaded.
    ASSERT_TRUE(
        registry_->Load({{Agent(1, "opc.ua", "tok1"), {}}, {Agent(2, "opc.ua", "tok2"), {}}}));
  }
  // The order matters. The latches open first, since a thread still waiting on one would hold up
  // everything after it; releasing one that a test has already released must therefore be
  // harmless. Then the registry closes, and the server gets two seconds to finish its calls. The
  // pools stop last, so work handed over while streams end still finds them running.
  void TearDown() override {
    held_publications_.Release();
    held_commander_.Release();
    registry_->Close();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    requests_->Stop();
    publications_->Stop();
  }

  static Identity Agent(uint64_t id, std::string type, std::string token) {
    Identity i;
    i.id = id;
    i.type = std::move(type);
    i.token = std::move(token);
    return i;
  }
  // The complete metadata of an agent without a controller. Tests for refusals start from it and
  // replace or add single keys.
  static testing::Metadata Md(uint64_t id, const std::string& token) {
    return {{"protocol_version", "v2.1.0"},
            {"token", token},
            {"type", "opc.ua"},
            {"id", std::to_string(id)}};
  }
  std::unique_ptr<FakeAgent> NewAgent(testing::Metadata md) {
    return std::make_unique<FakeAgent>(channel_, std::move(md));
  }
  // Puts the thing where get_thing finds it and only then assigns it. The lock is dropped before
  // AssignThing, because get_thing takes the same non-recursive mutex and a lookup during the
  // assignment would deadlock.
  void AddThing(wot::Thing thing, uint64_t agent) {
    // Read before the move below, after which the thing's fields can no longer be relied on.
    uint64_t id = thing.Id;
    {
      std::lock_guard lock(things_mu_);
      things_[id] = std::move(thing);
    }
    ASSERT_TRUE(registry_->AssignThing(agent, id, false));
  }
  // A thing with one property that has a value. An agent holding just this thing receives four
  // commands on connecting: INITIALIZE, thing, property temp and READY. That is the count many
  // tests wait for before they act.
  static wot::Thing Plain(uint64_t id) {
    auto t = wot::NewThing(id);
    t.Type = {"opc.ua"};
    auto p = wot::NewProperty(id, "temp");
    p.Value = wot::OptionalValue(Num(1));
    t.Properties["temp"] = p;
    return t;
  }

  // Answers like the commander; a command the test lets succeed has its one event applied.
  Result<api::Ack> Commander(const ::cmd::Command& c) {
    // Waits before doing anything, so a held command has had no effect yet and its caller has no
    // answer.
    if (hold_commander_) held_commander_.Wait();
    api::Ack ack;
    // The property name "refused" makes the commander turn the command down. The refusal is an Ack
    // with FAILURE inside a successful Result, not an error.
    if (c.id().name() == "refused") {
      ack.set_status(api::FAILURE);
      ack.set_msg("property not found");
      return ack;
    }
    ack.set_status(api::SUCCESS);
    auto core = std::make_shared<::event::Event>();
    *core->mutable_id() = c.id();
    // The event is a property deletion whatever the command was, so a test that lets a command
    // succeed should request a deletion.
    core->set_type(::event::PropertyDeletedType);
    // The event bears the id of the command that caused it and is marked as the last one. A
    // synchronous request gets its deletion and then its end from this single event.
    core->set_command_id(c.command_id());
    core->set_last_event(true);
    auto e = event::NewEvent(core);
    if (!e) return Fail(e.error());
    // Throws for a thing that is not in things_, so a test must add the thing before it sends a
    // command that succeeds.
    auto thing = things_.at(c.id().thingid());
    // The event is applied before the Ack is returned, so a caller that sees SUCCESS knows the
    // change has already passed through the registry and the interceptor.
    HandleThingEvent(*registry_, *interceptor_, boot::DefaultLogger(), *e, thing);
    return ack;
  }

  // Exactly one thread: publications keep their order, and one held publication keeps back those
  // queued behind it. Tests that compare the sequence of topics depend on this.
  std::shared_ptr<WorkerPool> publications_ =
      std::make_shared<WorkerPool>(WorkerPoolOptions{.min_threads = 1, .max_threads = 1});
  std::shared_ptr<WorkerPool> requests_ = std::make_shared<WorkerPool>();
  std::shared_ptr<NoStore> store_ = std::make_shared<NoStore>();
  // A test that holds things up sets these before its first call.
  veyra::testing::Latch held_publications_;
  veyra::testing::Latch held_commander_;
  bool hold_commander_ = false;
  // The service and the commander's events must share this one object, otherwise a synchronous
  // request would not meet the events of its own command.
  std::shared_ptr<Interceptor> interceptor_ = std::make_shared<Interceptor>();
  std::shared_ptr<RecordingPublisher> publisher_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<GrpcServer> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  // Guards things_, which get_thing reads from whatever thread the registry calls it on.
  std::mutex things_mu_;
  std::map<uint64_t, wot::Thing> things_;
};

// Turns a command into a short text, so that a whole stream can be compared as a list of strings.
// Parts that are empty leave traces: an action without an id ends in a space, as in "action
// connect ".
std::string Kind(const AgentCommand& c) {
  switch (c.data_case()) {
    case AgentCommand::kThing:
      return "thing";
    case AgentCommand::kProperty:
      return "property " + c.property().id().name();
    case AgentCommand::kConfig:
      return "config";
    case AgentCommand::kAction:
      return "action " + c.action().id().name() + " " + c.action().request().action_id();
    case AgentCommand::kWrite:
      return "write " + c.write().id().name();
    case AgentCommand::kDelete:
      // Id and name are joined without a space: deleting property temp of thing 7 gives "delete
      // 7temp", deleting the thing itself gives "delete 7".
      return "delete " + std::to_string(c.delete_().id().thingid()) + c.delete_().id().name();
    case AgentCommand::kCommunicationStatus:
      return ComState::ComStatus_Name(c.communicationstatus().status()) +
             (c.communicationstatus().msg().empty() ? "" : " " + c.communicationstatus().msg());
    default:
      return "?";
  }
}

std::vector<std::string> Kinds(const std::vector<AgentCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(Kind(c));
  return out;
}

TEST_F(GatewayTest, ConnectSendsTheCompleteThingsBetweenInitializeAndReady) {
  auto t = wot::NewThing(7);
  t.Type = {"opc.ua"};
  google::protobuf::Value config;
  (*config.mutable_struct_value()->mutable_fields())["endpoint"] = Str("opc://x");
  // Kept among the attributes here, but expected to leave as a command of its own: the thing
  // command has "site" and lacks "configuration".
  t.Attributes["configuration"] = config;
  t.Attributes["site"] = Str("north");
  for (const char* name : {"a", "b"}) {
    auto p = wot::NewProperty(7, name);
    p.Value = wot::OptionalValue(Num(3));
    t.Properties[name] = p;
  }
  auto action = wot::NewAction("go", "", "");
  wot::ActionItem done;
  done.Id = "done1";
  done.Status = "succeeded";
  done.RequestTime = 5;
  wot::ActionItem pending = done;
  pending.Id = "pend1";
  pending.Status = "pending";
  pending.RequestTime = 10;
  // Of the two queued items only the pending one is to be sent again. The finished one would
  // otherwise be carried out a second time after each reconnect.
  action.Queue = {done, pending};
  t.Actions["go"] = action;
  AddThing(t, 1);

  auto agent = NewAgent(Md(1, "tok1"));
  agent->Connect();
  // Seven commands: INITIALIZE, the thing, its configuration, two properties, one pending action
  // and READY.
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() >= 7; }));
  auto received = agent->Received();
  EXPECT_EQ(Kinds(received),
            (std::vector<std::string>{"INITIALIZE", "thing", "config", "property a", "property b",
                                      "action go pend1", "READY"}));
  const auto& thing = received[1].thing();
  EXPECT_EQ(thing.id().thingid(), 7u);
  EXPECT_EQ(thing.attributes().fields().count("configuration"), 0u);
  EXPECT_EQ(thing.attributes().fields().count("site"), 1u);
  EXPECT_EQ(received[2].config().value().fields().at("endpoint").string_value(), "opc://x");

  // The connection event is published on the pool's thread and may come later than the commands,
  // so it needs a wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return !publisher_->Copy(publisher_->topics).empty(); }));
  auto topics = publisher_->Copy(publisher_->topics);
  EXPECT_EQ(topics[0].first, "gateway.Connected");
  // For a connection event the thing id field holds the agent's id, here 1, not that of thing 7.
  EXPECT_EQ(topics[0].second.id().thingid(), 1u);
}

TEST_F(GatewayTest, AnOnlineThingIsAskedToConnectAfterItsDefinition) {
  auto t = Plain(8);
  auto state = wot::NewEvent("state", "", "");
  wot::EventItem item;
  google::protobuf::Value online;
  (*online.mutable_struct_value()->mutable_fields())["status"] = Str("online");
  item.Data = wot::OptionalValue(online);
  // The thing counts as online because of the status in the data of its queued "state" item. The
  // connect request is expected after the properties and before READY.
  state.Queue.push_back(item);
  t.Events["state"] = state;
  AddThing(t, 1);
  auto agent = NewAgent(Md(1, "tok1"));
  agent->Connect();
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() >= 5; }));
  EXPECT_EQ(Kinds(agent->Received()),
            (std::vector<std::string>{"INITIALIZE", "thing", "property temp", "action connect ",
                                      "READY"}));
}

TEST_F(GatewayTest, CallsAreRefusedByTheirMetadata) {
  Identity controlled = Agent(3, "opc.ua", "tok3");
  ASSERT_TRUE(registry_->Create(controlled));
  // Controller and secret are set by a change after creation. From then on agent 3 must send both
  // besides its token.
  ASSERT_TRUE(registry_->Change(3, [](Identity& i) {
    i.controller = "c1";
    i.secret = "s1";
  }));
  ASSERT_TRUE(registry_->Create(Agent(4, "opc.ua", "tok4")));
  ASSERT_TRUE(registry_->SetEnabledState(4, false));
  struct Case {
    testing::Metadata md;
    bool stream;
    ::grpc::StatusCode code;
    std::string message;
  };
  // Takes base by value, so each row changes its own copy. Keys in extra replace those of base or
  // are added to it.
  auto md = [](std::initializer_list<std::pair<const std::string, std::string>> extra,
               testing::Metadata base) {
    for (const auto& [k, v] : extra) base[k] = v;
    return base;
  };
  using C = ::grpc::StatusCode;
  const std::string versions = "only prtocol versions [v2.1.0, v2.2.0) are supported";
  // Rows with several faults fix the order of the checks. Version "v2.1.0-foo" with token "bad"
  // reports the version, and agent 3 without controller and secret reports the controller. An id
  // that is no number gives the same answer as an unknown one. The unary rows without a version
  // get as far as the token, type or id, because only the command stream asks for a version.
  std::vector<Case> cases = {
      {{}, true, C::FAILED_PRECONDITION, "protocol version information incomplete"},
      {md({{"protocol_version", "abc"}}, Md(1, "tok1")), true, C::FAILED_PRECONDITION,
       "protocol version information incomplete"},
      {md({{"protocol_version", "v2.1.0-foo"}}, Md(1, "bad")), true, C::FAILED_PRECONDITION,
       "protocol version information incomplete"},
      {md({{"protocol_version", "v2.2.0"}}, Md(1, "tok1")), true, C::FAILED_PRECONDITION, versions},
      {md({{"protocol_version", "2.0.9"}}, Md(1, "tok1")), true, C::FAILED_PRECONDITION, versions},
      {{{"type", "opc.ua"}, {"id", "1"}}, false, C::FAILED_PRECONDITION, "no agent token provided"},
      {{{"token", "tok1"}, {"id", "1"}}, false, C::FAILED_PRECONDITION, "agent type not found"},
      {{{"token", "tok1"}, {"type", "opc.ua"}},
       false,
       C::FAILED_PRECONDITION,
       "no agent id provided"},
      {md({{"id", "abc"}}, Md(1, "tok1")), false, C::NOT_FOUND, "agent not found"},
      {Md(99, "tok1"), true, C::NOT_FOUND, "agent not found"},
      {md({{"type", "modbus"}}, Md(1, "tok1")), false, C::FAILED_PRECONDITION,
       "agent not responsible for this thing type"},
      {Md(4, "tok4"), true, C::FAILED_PRECONDITION, "agent disabled"},
      {Md(1, "tok2"), true, C::FAILED_PRECONDITION, "agent token mismatch"},
      {Md(1, "tok"), false, C::FAILED_PRECONDITION, "agent token mismatch"},
      {Md(3, "tok3"), false, C::FAILED_PRECONDITION, "no agent controller provided"},
      {md({{"controller-id", "c1"}}, Md(3, "tok3")), false, C::FAILED_PRECONDITION,
       "no agent secret provided"},
      {md({{"controller-id", "c2"}, {"controller-secret", "s1"}}, Md(3, "tok3")), false,
       C::FAILED_PRECONDITION, "agent controller mismatch"},
      {md({{"controller-id", "c1"}, {"controller-secret", "s2"}}, Md(3, "tok3")), false,
       C::FAILED_PRECONDITION, "agent secret mismatch"},
  };
  for (const auto& c : cases) {
    auto agent = NewAgent(c.md);
    ::grpc::Status status;
    // A refused stream shows its status only when it ends, so the test waits for that; a unary
    // call returns it directly.
    if (c.stream) {
      agent->Connect();
      ASSERT_TRUE(WaitUntil([&] { return agent->Ended(); }));
      status = agent->EndStatus();
    } else {
      api::Ack ack;
      status = agent->Update({}, &ack);
    }
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }

  // The right keys pass: a unary call without a protocol version, a controlled agent.
  api::Ack ack;
  // An update without deltas is acknowledged with SUCCESS, so it serves here and in later tests as
  // a plain probe of whether the agent is let in.
  EXPECT_TRUE(
      NewAgent({{"token", "tok1"}, {"type", "opc.ua"}, {"id", "1"}})->Update({}, &ack).ok());
  EXPECT_EQ(ack.status(), api::SUCCESS);
  EXPECT_TRUE(NewAgent(md({{"controller-id", "c1"}, {"controller-secret", "s1"}}, Md(3, "tok3")))
                  ->Update({}, &ack)
                  .ok());
}

TEST(ProtocolVersion, WindowAndForms) {
  // The window runs from 2.1.0 up to but not including 2.2.0. A missing patch number counts as 0,
  // the "v" is optional in either case, and a fourth number is tolerated. A beta sorts before its
  // release, so "v2.2.0-beta" still lies inside.
  for (const char* ok : {"v2.1.0", "v2.1", "2.1.9", "V2.1.10", "v2.2.0-beta", "2.1.0.7"}) {
    EXPECT_TRUE(CheckProtocolVersion(ok)) << ok;
  }
  // Well-formed versions outside the window, on either side. "v2.1.0-beta" falls just short of
  // 2.1.0, while "2.2" equals the excluded upper end.
  for (const char* below : {"v2.1.0-beta", "2.0.9", "v2.2.0", "2.2", "v3"}) {
    auto st = CheckProtocolVersion(below);
    ASSERT_FALSE(st) << below;
    EXPECT_TRUE(st.error().Is(kErrVersionUnsupported)) << below;
  }
  // Words that are not versions give a different error from versions outside the window. "-foo" is
  // no accepted suffix although "-beta" is, and five numbers are one too many.
  for (const char* word : {"latest", "v2.1.0-foo", "", "v", "2..1", "1.2.3.4.5", "v2.1.x"}) {
    auto st = CheckProtocolVersion(word);
    ASSERT_FALSE(st) << word;
    EXPECT_TRUE(st.error().Is(kErrMissingVersionInfo)) << word;
  }
}

TEST_F(GatewayTest, ASecondStreamIsRefusedWhileTheFirstKeepsWorking) {
  AddThing(Plain(7), 1);
  auto first = NewAgent(Md(1, "tok1"));
  first->Connect();
  ASSERT_TRUE(WaitUntil([&] { return first->Received().size() == 4; }));
  auto second = NewAgent(Md(1, "tok1"));
  second->Connect();
  ASSERT_TRUE(WaitUntil([&] { return second->Ended(); }));
  EXPECT_EQ(second->EndStatus().error_code(), ::grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(second->EndStatus().error_message(), "agent already exists");

  auto [agent, connected] = registry_->FindConnected(7);
  ASSERT_TRUE(connected);
  auto p = wot::NewProperty(7, "temp");
  // WriteCommand sends the intended value, not the current one: the property gets only an intent
  // of 5, and 5 is what arrives.
  p.ValueIntent = wot::OptionalValue(Num(5));
  ASSERT_TRUE(agent->Schedule(WriteCommand(p)));
  ASSERT_TRUE(WaitUntil([&] { return first->Received().size() == 5; }));
  EXPECT_EQ(first->Received()[4].write().value().number_value(), 5);
}

TEST_F(GatewayTest, ValueUpdatesArePublishedDeltaByDelta) {
  AddThing(Plain(7), 1);
  AddThing(Plain(8), 1);
  AddThing(Plain(9), 2);
  api::ValueUpdated value;
  value.set_timestamp(1);
  *value.mutable_value() = Num(2);
  // A value nested one level deeper than a receiver reads.
  api::ValueUpdated deep = value;
  google::protobuf::Value* level = deep.mutable_value();
  // Runs MaxNesting() + 1 times and wraps the number in one more list each time, which puts it
  // just past the limit.
  for (int i = 0; i <= MaxNesting(); ++i) level = level->mutable_list_value()->add_values();
  level->set_number_value(1);
  // Without payload the delta has no value at all; with empty bytes it carries the valid update
  // from above. Other bytes go in as they are.
  auto delta = [&](uint64_t thing, ::gateway::Delta::DeltaType type, bool payload = true,
                   std::string bytes = "") {
    ::gateway::Delta d;
    d.mutable_id()->set_thingid(thing);
    d.mutable_id()->set_name("temp");
    d.set_type(type);
    if (payload) d.set_value(bytes.empty() ? value.SerializeAsString() : bytes);
    return d;
  };
  struct Case {
    std::vector<::gateway::Delta> deltas;
    api::ResponseStatus status;
    std::string msg;
    size_t published;
  };
  using D = ::gateway::Delta;
  // Each delta is judged alone. In the first row thing 9 belongs to agent 2, so the answer is
  // REJECTED, yet the deltas for 7 and 8 are published. In the second, both deltas fail and the
  // message starts with their count. An unsupported type gives FAILURE instead of REJECTED.
  std::vector<Case> cases = {
      {{delta(7, D::READ), delta(9, D::READ), delta(8, D::WROTE)},
       api::REJECTED,
       "agent not allowed to access thing 9",
       2},
      {{delta(9, D::READ), delta(7, D::READ, false)}, api::REJECTED, "2 Errors:", 0},
      {{delta(7, D::UNCHANGED)}, api::FAILURE, "request type unsupported: 0", 0},
      {{delta(7, D::READ)}, api::SUCCESS, "", 1},
      // What a receiver could not read is refused, not acknowledged and dropped.
      {{delta(7, D::READ, true, deep.SerializeAsString()), delta(7, D::READ)},
       api::REJECTED,
       "proto: exceeded maximum recursion depth",
       1},
      {{delta(7, D::WROTE, true, "\x12\x01")}, api::REJECTED, "unexpected EOF", 0},
  };
  auto agent = NewAgent(Md(1, "tok1"));
  for (const auto& c : cases) {
    publisher_->events.clear();
    ::gateway::Update update;
    for (const auto& d : c.deltas) *update.add_deltas() = d;
    api::Ack ack;
    ASSERT_TRUE(agent->Update(update, &ack).ok());
    EXPECT_EQ(ack.status(), c.status) << c.msg;
    // Compares only as many characters as the row expects, so "2 Errors:" matches whatever list of
    // errors follows it.
    EXPECT_EQ(ack.msg().substr(0, c.msg.size()), c.msg);
    // Read without waiting, so the test also requires that events are published before the Ack is
    // sent.
    auto events = publisher_->Copy(publisher_->events);
    ASSERT_EQ(events.size(), c.published) << c.msg;
    for (const auto& e : events) {
      // The total counts the deltas that passed, not those sent: 2 for the first row, although it
      // has three.
      EXPECT_EQ(e.total_number(), c.published);
      EXPECT_EQ(e.metadata().senderid(), "gateway");
      EXPECT_EQ(e.metadata().agentid(), 1u);
    }
  }
}

TEST_F(GatewayTest, ASilentAgentLosesItsStreamWithoutHoldingUpOthers) {
  AddThing(Plain(7), 1);
  AddThing(Plain(9), 2);
  auto silent = NewAgent(Md(2, "tok2"));
  silent->Connect(FakeAgent::AckPolicy::kSilent);
  auto good = NewAgent(Md(1, "tok1"));
  good->Connect();
  ASSERT_TRUE(WaitUntil([&] { return good->Received().size() == 4; }));

  // Commands for the silent agent queue without waiting; the other agent gets its write.
  auto [b, b_connected] = registry_->FindConnected(9);
  ASSERT_TRUE(b_connected);
  // Each call must return at once, although the stream is still waiting for the acknowledgement of
  // INITIALIZE.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b->SendCompleteThing(Plain(9)));
  auto [a, a_connected] = registry_->FindConnected(7);
  auto p = wot::NewProperty(7, "temp");
  p.ValueIntent = wot::OptionalValue(Num(5));
  ASSERT_TRUE(a->Schedule(WriteCommand(p)));
  ASSERT_TRUE(WaitUntil([&] { return good->Received().size() == 5; }));

  ASSERT_TRUE(WaitUntil([&] { return silent->Ended(); }));
  EXPECT_EQ(silent->EndStatus().error_code(), ::grpc::StatusCode::CANCELLED);
  EXPECT_EQ(silent->Received().size(), 1u);  // INITIALIZE, never acknowledged
  // The agent may see its stream end before the registry has let go of it, so this is waited for
  // separately.
  ASSERT_TRUE(WaitUntil([&] { return !registry_->FindConnected(9).second; }));
  ASSERT_TRUE(WaitUntil([&] { return publisher_->Copy(publisher_->states).size() == 1; }));
  EXPECT_EQ(publisher_->Copy(publisher_->states)[0],
            "9 auto_reconnect agent did not acknowledge in time");
}

TEST_F(GatewayTest, DisablingAnAgentTerminatesItsStream) {
  AddThing(Plain(7), 1);
  auto agent = NewAgent(Md(1, "tok1"));
  agent->Connect();
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() == 4; }));
  ASSERT_TRUE(registry_->SetEnabledState(1, false));
  ASSERT_TRUE(WaitUntil([&] { return agent->Ended(); }));
  // A disabled agent is ended in an orderly way: the stream closes with OK and the reason comes in
  // a last TERMINATED command, unlike the CANCELLED of an agent that fails to acknowledge.
  EXPECT_TRUE(agent->EndStatus().ok()) << agent->EndStatus().error_message();
  EXPECT_EQ(Kind(agent->Received().back()), "TERMINATED agent stopped");
  ASSERT_TRUE(WaitUntil([&] { return publisher_->Copy(publisher_->states).size() == 1; }));
  EXPECT_EQ(publisher_->Copy(publisher_->states)[0], "7 auto_reconnect agent terminated");
  ASSERT_TRUE(WaitUntil([&] { return publisher_->Copy(publisher_->topics).size() == 2; }));
  EXPECT_EQ(publisher_->Copy(publisher_->topics)[1].first, "gateway.Disconnected");

  // Enabled again, it connects anew.
  ASSERT_TRUE(registry_->SetEnabledState(1, true));
  auto again = NewAgent(Md(1, "tok1"));
  again->Connect();
  ASSERT_TRUE(WaitUntil([&] { return again->Received().size() == 4; }));

  // An idle agent that leaves ends its connection the same way.
  ASSERT_TRUE(WaitUntil([&] { return again->Acknowledged() == 4; }));
  // Leaves only after all four commands are acknowledged. With one still open the connection could
  // end for another reason, and the exact text expected below would not be certain.
  again->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return publisher_->Copy(publisher_->states).size() == 2; }));
  EXPECT_EQ(publisher_->Copy(publisher_->states)[1], "7 auto_reconnect agent terminated");
}

TEST_F(GatewayTest, UnassigningNotifiesAConnectedAgent) {
  AddThing(Plain(7), 1);
  auto agent = NewAgent(Md(1, "tok1"));
  agent->Connect();
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() == 4; }));
  ASSERT_TRUE(registry_->UnassignThing(1, 7, true));
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() == 5; }));
  EXPECT_EQ(Kind(agent->Received()[4]), "delete 7");
  ASSERT_TRUE(WaitUntil([&] { return !publisher_->Copy(publisher_->states).empty(); }));
  EXPECT_EQ(publisher_->Copy(publisher_->states),
            std::vector<std::string>{"7 unknown no agent assigned"});
  EXPECT_FALSE(registry_->FindConnected(7).first);
  // Agents are looked up here by their id as text. Text that is not a number, a negative number
  // and an empty text find nothing.
  EXPECT_FALSE(registry_->FindResponsible("x1"));
  EXPECT_FALSE(registry_->FindResponsible("-1"));
  EXPECT_FALSE(registry_->FindResponsible(""));
  EXPECT_TRUE(registry_->FindResponsible("2"));
}

TEST_F(GatewayTest, AnAssignmentThatComesBeforeItsThingWaitsForIt) {
  auto agent = NewAgent(Md(1, "tok1"));
  agent->Connect();
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() == 2; }));  // no things
  // Plays the arrival of a thing event. The thing is stored first so that get_thing can find it,
  // and the lock is released before the event is handled, for the same reason as in AddThing.
  auto arrive = [&](::event::EventType type, uint64_t id) {
    auto core = std::make_shared<::event::Event>();
    core->set_type(type);
    core->mutable_id()->set_thingid(id);
    auto e = event::NewEvent(core);
    ASSERT_TRUE(e);
    {
      std::lock_guard lock(things_mu_);
      things_[id] = Plain(id);
    }
    HandleThingEvent(*registry_, *interceptor_, boot::DefaultLogger(), *e, Plain(id));
  };
  // The agency's assignments come before the things' creations; an unknown agent still fails.
  ASSERT_TRUE(registry_->AssignThing(1, 7, true));
  ASSERT_TRUE(registry_->AssignThing(1, 8, true));
  // Only a missing thing can be waited for. Agent 9 is not registered, so the assignment fails
  // straight away.
  EXPECT_FALSE(registry_->AssignThing(9, 9, true));
  EXPECT_FALSE(registry_->FindConnected(7).first);
  arrive(::event::ThingCreatedType, 7);
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() == 4; }));
  // The thing follows READY because it was assigned on an open stream; no second INITIALIZE or
  // READY frames it.
  EXPECT_EQ(Kinds(agent->Received()),
            (std::vector<std::string>{"INITIALIZE", "READY", "thing", "property temp"}));
  EXPECT_EQ(registry_->FindConnected(7).first, *registry_->FindResponsible("1"));
  // A waiting assignment ends with its thing's deletion: a creation of that id later assigns
  // nothing.
  arrive(::event::ThingDeletedType, 8);
  arrive(::event::ThingCreatedType, 8);
  EXPECT_FALSE(registry_->FindConnected(8).first);
}

TEST_F(GatewayTest, SynchronousRequestsAnswerOnTheirOwnStream) {
  AddThing(Plain(7), 1);
  auto agent = NewAgent(Md(1, "tok1"));
  agent->Connect();
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() == 4; }));
  auto request = [](::gateway::CommandRequest::CommandType type, const std::string& name) {
    ::gateway::CommandRequest r;
    r.mutable_id()->set_thingid(7);
    r.mutable_id()->set_name(name);
    r.set_type(type);
    return r;
  };
  using R = ::gateway::CommandRequest;
  struct Case {
    R request;
    std::vector<std::string> answer;
  };
  // A successful request is framed by INITIALIZE and TERMINATED, without READY. A refused one
  // yields a single ERROR with the reason, be it a missing payload or the commander's own message.
  // The gRPC status is OK in both cases, so a client must read the commands to learn the outcome.
  std::vector<Case> cases = {
      {request(R::DELETE_PROPERTY, "temp"), {"INITIALIZE", "delete 7temp", "TERMINATED"}},
      {request(R::UPDATE_THING, ""), {"ERROR payload missing"}},
      {request(R::DELETE_PROPERTY, "refused"), {"ERROR property not found"}},
      {request(R::UNKNOWN, ""), {"ERROR payload missing"}},
  };
  for (const auto& c : cases) {
    std::vector<AgentCommand> answer;
    auto status = agent->SyncRequest(c.request, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(Kinds(answer), c.answer);
  }
  // The deletion went to the request's stream only.
  EXPECT_EQ(agent->Received().size(), 4u);
}

TEST_F(GatewayTest, AnAgentGoneFromTheDatabaseIsRefusedAndLosesItsStream) {
  AddThing(Plain(7), 1);
  auto agent = NewAgent(Md(1, "tok1"));
  agent->Connect();
  ASSERT_TRUE(WaitUntil([&] { return agent->Received().size() == 4; }));
  api::Ack ack;
  {
    std::lock_guard lock(store_->mu);
    store_->unreachable = true;
  }
  auto status = agent->Update({}, &ack);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "database is locked");
  // A store that cannot answer does not prove the agent gone, so the open stream has to survive
  // the failed call.
  EXPECT_FALSE(agent->Ended());

  {
    std::lock_guard lock(store_->mu);
    store_->unreachable = false;
    store_->gone.insert(1);
  }
  // This unary call is what brings the removal to light: it is refused itself, and it also ends
  // the command stream opened earlier.
  status = agent->Update({}, &ack);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "agent not found");
  ASSERT_TRUE(WaitUntil([&] { return agent->Ended(); }));
  EXPECT_EQ(Kind(agent->Received().back()), "TERMINATED agent stopped");
  EXPECT_FALSE(registry_->FindConnected(7).first);
  auto again = NewAgent(Md(1, "tok1"));
  again->Connect();
  ASSERT_TRUE(WaitUntil([&] { return again->Ended(); }));
  EXPECT_EQ(again->EndStatus().error_code(), ::grpc::StatusCode::NOT_FOUND);

  // Agent 2 is still in the store and must be unaffected.
  EXPECT_TRUE(NewAgent(Md(2, "tok2"))->Update({}, &ack).ok());
}

TEST_F(GatewayTest, AStalledBusOrCommanderHoldsUpNoOtherCall) {
  AddThing(Plain(7), 1);
  // Both latches are set before the first call, while no server thread is reading these fields
  // yet.
  publisher_->hold = &held_publications_;
  hold_commander_ = true;
  ::gateway::CommandRequest request;
  request.mutable_id()->set_thingid(7);
  request.mutable_id()->set_name("temp");
  request.set_type(::gateway::CommandRequest::DELETE_PROPERTY);
  api::Ack waited;
  auto requester = NewAgent(Md(1, "tok1"));
  // Needs its own thread, because the call returns only when the commander does.
  std::thread waiting([&] { EXPECT_TRUE(requester->AsyncRequest(request, &waited).ok()); });
  // Whatever fails below, the request ends before the test does.
  std::shared_ptr<void> release(nullptr, [&](void*) {
    held_commander_.Release();
    held_publications_.Release();
    // The guard is declared after the thread and so is destroyed before it, also when an ASSERT
    // leaves the test early. Destroying a thread that is still joinable would terminate the
    // process. After the normal join further down, joinable() is false and nothing is joined
    // twice. The deleter runs although the pointer is null.
    if (waiting.joinable()) waiting.join();
  });

  // Streams open and end, and reports are answered, while neither is released.
  auto first = NewAgent(Md(1, "tok1"));
  first->Connect();
  ASSERT_TRUE(WaitUntil([&] { return first->Received().size() == 4; }));
  first->Disconnect();
  // The second stream may open only once the registry has let the first one go; otherwise it would
  // be refused with ALREADY_EXISTS.
  ASSERT_TRUE(WaitUntil([&] { return !registry_->FindConnected(7).second; }));
  auto second = NewAgent(Md(1, "tok1"));
  second->Connect();
  ASSERT_TRUE(WaitUntil([&] { return second->Received().size() == 4; }));
  api::Ack ack;
  EXPECT_TRUE(NewAgent(Md(2, "tok2"))->Update({}, &ack).ok());
  // The first connection event is stuck at the latch and the rest are queued behind it, so nothing
  // is recorded although two streams have opened.
  EXPECT_TRUE(publisher_->Copy(publisher_->topics).empty());

  held_commander_.Release();
  waiting.join();
  EXPECT_EQ(waited.status(), api::SUCCESS);
  held_publications_.Release();
  ASSERT_TRUE(WaitUntil([&] { return publisher_->Copy(publisher_->topics).size() == 3; }));
  std::vector<std::string> topics;
  for (const auto& [topic, e] : publisher_->Copy(publisher_->topics)) topics.push_back(topic);
  // The held publications come out in the order in which they happened, thanks to the pool's
  // single thread.
  EXPECT_EQ(topics, (std::vector<std::string>{"gateway.Connected", "gateway.Disconnected",
                                              "gateway.Connected"}));
  auto states = publisher_->Copy(publisher_->states);
  ASSERT_EQ(states.size(), 1u);
  // Only the start is compared, since the first agent left without waiting for its
  // acknowledgements to be done and the reason given may differ.
  EXPECT_EQ(states[0].rfind("7 auto_reconnect ", 0), 0u) << states[0];
}

}  // namespace
}  // namespace veyra::module::gateway::internal
