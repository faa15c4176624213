#include "module/things/internal/websocket/websocket.h"

#include <google/rpc/code.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "common/bus/event_bus.h"
#include "common/model/wot/tests/events.h"
#include "common/utils/value.h"
#include "module/things/internal/projection/projection.h"
#include "module/things/internal/router/router.h"
#include "platform/http/server.h"
#include "platform/testing/wait.h"

namespace veyra::module::things::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace wot = model::wot;
using net::ip::tcp;
using namespace std::chrono_literals;
using ::authorization::Privilege;
using testing::WaitUntil;
using wot::testing::J;
using wot::testing::Requested;
using wot::testing::Updated;

constexpr uint64_t kLamp01 = 1;
constexpr uint64_t kLamp03 = 3;

// An authority that knows each token's privileges on every thing and resolves thing names; a
// token it does not know is refused.
class FakeAuthority : public authorization::RecoveryClient {
 public:
  explicit FakeAuthority(std::map<std::string, std::set<Privilege>> rights)
      : rights_(std::move(rights)) {}

  void Set(const std::string& token, std::set<Privilege> rights) {
    std::lock_guard lock(mu_);
    rights_[token] = std::move(rights);
  }
  void Refuse(const std::string& token) {
    std::lock_guard lock(mu_);
    rights_.erase(token);
  }

  Result<authorization::AuthResponse> Request(const Context&,
                                              const authorization::AuthRequest& ask) override {
    std::lock_guard lock(mu_);
    auto it = rights_.find(ask.token());
    if (it == rights_.end()) return Fail(authorization::kErrUnauthenticated);
    authorization::AuthResponse answer;
    if (!it->second.contains(ask.definition().privilege())) return answer;  // visibility NONE
    answer.mutable_authorization()->set_visibility(::authorization::ALL);
    for (const auto& p : ask.definition().parameters()) {
      uint64_t id = p == "lamp01" ? kLamp01 : p == "lamp03" ? kLamp03 : std::stoull(p);
      answer.mutable_authorization()->add_allowed_resources(id);
    }
    return answer;
  }
  Result<authorization::PasswordAck> SendPassword(const Context&,
                                                  const authorization::PasswordRequest&) override {
    return authorization::PasswordAck();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::set<Privilege>> rights_;
};

// A WebSocket client whose every wait has a bound.
class Client {
 public:
  // Connects and shakes hands offering `protocol`; `receive_buffer` shrinks the socket's buffer.
  Client(uint16_t port, const std::string& thing, const std::string& protocol,
         int receive_buffer = 0)
      : ws_(io_) {
    if (receive_buffer > 0) {
      ws_.next_layer().open(tcp::v4());
      ws_.next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    }
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws_.set_option(
        beast::websocket::stream_base::decorator([protocol](beast::websocket::request_type& req) {
          req.set(beast::http::field::sec_websocket_protocol, protocol);
        }));
    beast::websocket::response_type answer;
    bool done = false;
    ws_.async_handshake(answer, "127.0.0.1", "/api/v4/things/" + thing, [&](beast::error_code ec) {
      done = true;
      error_ = ec;
    });
    Run(done, 5s);
    selected_ = std::string(answer[beast::http::field::sec_websocket_protocol]);
  }

  bool Open() const { return !error_; }
  const std::string& Selected() const { return selected_; }

  void Send(const std::string& text) {
    beast::error_code ec;
    ws_.write(net::buffer(text), ec);
  }

  // The next frame, or nothing when none came within `limit` or the connection ended.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = 5s) {
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
        read_done_ = true;
        error_ = ec;
      });
    }
    Run(read_done_, limit);
    if (!read_done_) return std::nullopt;
    reading_ = false;
    if (error_) return std::nullopt;
    std::string out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return out;
  }

  // Sends a close frame with `code`; the code of the server's answer, or nothing without one.
  std::optional<uint16_t> Close(beast::websocket::close_code code) {
    bool done = false;
    ws_.async_close(code, [&](beast::error_code ec) {
      done = true;
      error_ = ec;
    });
    Run(done, 5s);
    if (!done || error_) return std::nullopt;
    return ws_.reason().code;
  }

  // The code and the reason of the close frame that ended the connection.
  uint16_t CloseCode() const { return ws_.reason().code; }
  std::string CloseReason() const {
    const auto& reason = ws_.reason().reason;
    return std::string(reason.data(), reason.size());
  }

  beast::websocket::stream<tcp::socket>& Stream() { return ws_; }

  // True when the server ended the connection within `limit`; frames before the end are skipped.
  bool Ended(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!Receive(left) && read_done_) return true;
    }
    return false;
  }

 private:
  void Run(const bool& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
  }

  net::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  beast::error_code error_;
  bool reading_ = false;
  bool read_done_ = false;
  std::string selected_;
};

wot::Thing Lamp(uint64_t id, const std::string& name) {
  wot::Thing t = wot::NewThing(id);
  t.Name = name;
  t.Type = {"virtual.virtual"};
  for (const char* p : {"level", "mode"}) t.Properties.emplace(p, wot::NewProperty(id, p));
  t.Actions.emplace("connect", wot::NewAction("connect", "", ""));
  t.Events.emplace("alarm", wot::NewEvent("alarm", "", ""));
  return t;
}

// The things routes with their WebSocket on a server, fed by a bus; commands are recorded.
class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::set<Privilege> all = {::authorization::READ, ::authorization::WRITE,
                                     ::authorization::ACTIONS};
    authority_ = std::make_shared<FakeAuthority>(std::map<std::string, std::set<Privilege>>{
        {"all", all},
        {"writer", {::authorization::READ, ::authorization::WRITE}},
        {"actor", {::authorization::READ, ::authorization::ACTIONS}},
        {"loses-write", all},
        {"loses-read", all},
        {"refused", all},
    });
    auto auth = authorization::Authorize(authority_).SetScope(::authorization::THINGS);
    // Commands of members named "slow..." wait while the test holds them.
    auto send = [this](const Context&, const ::cmd::Command& c) -> Result<::cmd::Response> {
      std::unique_lock lock(mu_);
      if (c.id().name().starts_with("slow")) {
        ++held_back_;
        moved_.wait_for(lock, 10s, [this] { return !holding_; });
      }
      sent_.push_back(c);
      ::cmd::Response reply;
      reply.set_status(google::rpc::OK);
      return reply;
    };
    ws_ = Websocket::New(Context::Background(),
                         {.logger = boot::NewLogger().Named("things"),
                          .send = send,
                          .auth = auth,
                          .handshake_timeout = 5s,
                          .command_timeout = 5s,
                          .cycles = {.max_age = 200ms},
                          .generation = [this] { return generation_.load(); },
                          .recheck_interval = recheck_interval_,
                          .exists =
                              [this](uint64_t thing) {
                                auto held = projection_->Repository().Exists(thing);
                                return !held || *held;
                              }});
    auto p = projection::Projection::New(
        send, {model::WithThings({Lamp(kLamp01, "lamp01"), Lamp(kLamp03, "lamp03")})},
        [ws = ws_](const event::Event& e, const wot::Thing& t) { ws->Handle(e, t); },
        boot::NewLogger(), [] { return Duration(5s); });
    ASSERT_TRUE(p);
    projection_ = std::move(*p);
    auto sub = bus_.SubscribeEvent(
        [p = projection_.get()](const std::shared_ptr<const ::event::Event>& e) { p->Handle(e); });
    ASSERT_TRUE(sub);
    subscription_ = std::move(*sub);

    auto root = std::make_shared<http::Router>();
    root->Mount("/api/v4/things",
                router::New(auth, ws_->Middleware(), projection_, boot::NewLogger()));
    http::ServerOptions options;
    options.websocket_idle = idle_;
    server_ = std::make_unique<http::Server>(http::Router::AsHandler(root), options);
    auto listener = http::Listener::Open("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->Port();
    serve_ = std::thread([this, l = std::move(*listener)]() mutable {
      (void)server_->Serve(std::move(l));  // ends when the test closes it
    });
  }

  void TearDown() override {
    server_->Close();
    serve_.join();
    subscription_ = {};
    ws_->Stop();
  }

  // Publishes a thing event as the gateway or the commander would.
  void Publish(::event::EventType type, uint64_t thing, const std::string& name,
               event::Payload payload, uint64_t total = 0, int64_t received = 1000) {
    auto core = std::make_shared<::event::Event>();
    core->set_type(type);
    core->mutable_id()->set_thingid(thing);
    core->mutable_id()->set_name(name);
    core->mutable_metadata()->set_timestamp(received);
    core->mutable_metadata()->set_agentid(total == 0 ? 0 : 5);
    core->set_total_number(total);
    ASSERT_TRUE(event::EncodePayload(payload, *core));
    ASSERT_TRUE(bus_.PublishEvent(core));
  }

  std::vector<::cmd::Command> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The commands sent so far of that type on that thing (any with a zero thing), without a copy.
  size_t SentOf(::cmd::CommandType type, uint64_t thing = 0) {
    std::lock_guard lock(mu_);
    return std::count_if(sent_.begin(), sent_.end(), [&](const ::cmd::Command& c) {
      return c.type() == type && (thing == 0 || c.id().thingid() == thing);
    });
  }
  void Hold(bool holding) {
    {
      std::lock_guard lock(mu_);
      holding_ = holding;
    }
    moved_.notify_all();
  }
  size_t HeldBack() {
    std::lock_guard lock(mu_);
    return held_back_;
  }

  // Moves the permission generation, as a change of rights does, and waits until the rights of
  // every connection were asked again after it.
  void RightsChanged() {
    const uint64_t now = ++generation_;
    ASSERT_TRUE(WaitUntil([&] { return ws_->Rechecked() >= now; }));
  }

  std::unique_ptr<Client> Connect(const std::string& thing, const std::string& token,
                                  int receive_buffer = 0) {
    auto c = std::make_unique<Client>(port_, thing, token, receive_buffer);
    EXPECT_TRUE(c->Open());
    return c;
  }

  // The server's idle limit of WebSockets; none unless a test sets one before `SetUp`.
  Duration idle_{0};
  bus::Bus bus_;
  bus::Subscription subscription_;
  std::shared_ptr<Websocket> ws_;
  std::shared_ptr<projection::Projection> projection_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  uint16_t port_ = 0;
  std::shared_ptr<FakeAuthority> authority_;
  std::atomic<uint64_t> generation_{1};
  Duration recheck_interval_ = std::chrono::hours(1);
  std::mutex mu_;
  std::condition_variable moved_;
  bool holding_ = false;
  size_t held_back_ = 0;
  std::vector<::cmd::Command> sent_;
};

TEST_F(WebsocketTest, EventsReachTheClientsOfTheirThingOnlyEncodedOnce) {
  auto a = Connect("lamp01", "all");
  auto b = Connect("lamp01", "writer");
  auto other = Connect("lamp03", "all");
  EXPECT_EQ(a->Selected(), "all");
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 3; }));

  // A value of a command goes out alone.
  Publish(::event::PropertyUpdatedType, kLamp01, "level", Updated("42"));
  // One agent update: two values and a write confirmation, one message with both values.
  Publish(::event::PropertyUpdatedType, kLamp01, "level", Updated("1"), 3, 2000);
  Publish(::event::PropertyWroteType, kLamp01, "level", Updated("1"), 3, 2000);
  Publish(::event::PropertyUpdatedType, kLamp01, "mode", Updated(""), 3, 2000);
  Publish(::event::ActionScheduledType, kLamp01, "connect", Requested("a1", 7000));
  Publish(::event::ThingEventType, kLamp01, "alarm", Updated(R"({"hot":true})", 8000));
  Publish(::event::PropertyUpdatedType, kLamp03, "level", Updated("3"));

  const std::vector<std::string> want = {
      R"({"messageType":"propertyStatus","data":{"level":42}})",
      R"({"messageType":"propertyStatus","data":{"level":1,"mode":null}})",
      R"({"messageType":"actionStatus","data":{"connect":{"href":"/things/1/actions/connect/a1",)"
      R"("id":"a1","status":"pending","timeRequested":"1970-01-01T00:00:07Z"}}})",
      R"({"messageType":"event","data":{"alarm":{"data":{"hot":true},)"
      R"("timestamp":"1970-01-01T00:00:08Z"}}})",
  };
  for (auto* c : {a.get(), b.get()}) {
    for (const auto& frame : want) EXPECT_EQ(c->Receive(), frame);
  }
  // The first frame of the other thing's client is the one of its own thing.
  EXPECT_EQ(other->Receive(), R"({"messageType":"propertyStatus","data":{"level":3}})");

  int prepared = 0;
  ws_->Clients().Distribute(99, [&](const Templates&) -> std::optional<Prepared> {
    ++prepared;
    return std::nullopt;
  });
  EXPECT_EQ(prepared, 0);
}

TEST_F(WebsocketTest, IncompleteUpdatesGoOutWhenOld) {
  auto a = Connect("lamp01", "all");
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 1; }));
  // The third event of the update never comes (the projection refused it, say).
  Publish(::event::PropertyUpdatedType, kLamp01, "level", Updated("4"), 3, 3000);
  Publish(::event::PropertyUpdatedType, kLamp01, "mode", Updated("5"), 3, 3000);
  EXPECT_EQ(a->Receive(), R"({"messageType":"propertyStatus","data":{"level":4,"mode":5}})");
  EXPECT_EQ(ws_->Cycles().Open(), 0u);
}

TEST_F(WebsocketTest, ClientMessagesBecomeCommandsWithinTheirRights) {
  auto writer = Connect("lamp01", "writer");
  auto actor = Connect("lamp01", "actor");
  writer->Send(R"({"messageType":"requestAction","data":{"connect":{}}})");
  writer->Send(R"({"messageType":"other","data":{"level":9}})");
  writer->Send(R"({"messageType":"setProperty","thing_id":3,"data":{"level":3,"mode":null}})");
  ASSERT_TRUE(WaitUntil([&] { return Sent().size() >= 2; }));
  actor->Send(R"({"messageType":"setProperty","data":{"level":9}})");
  actor->Send(R"({"messageType":"requestAction","data":{"connect":{"x":1}}})");
  ASSERT_TRUE(WaitUntil([&] { return Sent().size() >= 3; }));

  struct Want {
    ::cmd::CommandType type;
    std::string name;
    std::string payload;  // the value as JSON
  };
  std::vector<Want> want = {{::cmd::WritePropertyType, "level", "3.0"},
                            {::cmd::WritePropertyType, "mode", "null"},
                            {::cmd::ScheduleActionType, "connect", R"({"x":1.0})"}};
  auto sent = Sent();
  ASSERT_EQ(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].type(), want[i].type);
    EXPECT_EQ(sent[i].id().thingid(), kLamp01);
    EXPECT_EQ(sent[i].id().name(), want[i].name);
    EXPECT_EQ(sent[i].metadata().senderid(), "things");
    EXPECT_GT(sent[i].metadata().timestamp(), 0);
    EXPECT_TRUE(sent[i].command_id().empty());
    google::protobuf::Value v;
    ASSERT_TRUE(v.ParseFromString(sent[i].command()));
    EXPECT_EQ(utils::FromValue(v).dump(), want[i].payload);
  }
  // Both connections stay.
  Publish(::event::PropertyUpdatedType, kLamp01, "level", Updated("6"));
  EXPECT_EQ(writer->Receive(), R"({"messageType":"propertyStatus","data":{"level":6}})");
  EXPECT_EQ(actor->Receive(), R"({"messageType":"propertyStatus","data":{"level":6}})");
}

class WebsocketIdleTest : public WebsocketTest {
 protected:
  WebsocketIdleTest() { idle_ = 600ms; }
};

// The hub reads the socket itself and keeps the server's idle limit: a client that reads (and so
// answers the pings) stays, one that answers none is closed at the limit.
TEST_F(WebsocketIdleTest, AClientThatAnswersNoPingIsClosedAtTheIdleLimit) {
  auto answering = Connect("lamp01", "all");
  auto silent = Connect("lamp01", "all");
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients(kLamp01) == 2; }));
  EXPECT_FALSE(answering->Receive(1500ms));
  EXPECT_TRUE(WaitUntil([&] { return ws_->Clients().Clients(kLamp01) == 1; }));
  EXPECT_TRUE(silent->Ended());
  EXPECT_FALSE(answering->Receive(900ms));
  EXPECT_EQ(ws_->Clients().Clients(kLamp01), 1u);
}

TEST_F(WebsocketTest, BrokenMessagesAndSlowClientsEndTheirConnectionOnly) {
  auto keeps = Connect("lamp01", "all");
  for (const char* broken : {"not json", "[1]", R"({"messageType":"setProperty","data":[1]})"}) {
    SCOPED_TRACE(broken);
    auto c = Connect("lamp01", "all");
    c->Send(broken);
    EXPECT_TRUE(c->Ended());
  }
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 1; }));

  // A client that reads nothing falls more than the queue's room behind.
  auto slow = Connect("lamp01", "all", 4096);
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients(kLamp01) == 2; }));
  auto big = std::make_shared<const std::string>(64 * 1024, 'x');
  // Frame by frame, so that the client that reads never lags; far more than the socket buffers
  // and the queue hold goes to the one that does not.
  for (int i = 0; i < 400 && ws_->Clients().Clients(kLamp01) == 2; ++i) {
    ws_->Clients().Distribute(kLamp01, [&](const Templates&) { return std::optional(big); });
    ASSERT_EQ(keeps->Receive(), *big);
  }
  EXPECT_TRUE(WaitUntil([&] { return ws_->Clients().Clients(kLamp01) == 1; }));
  EXPECT_TRUE(slow->Ended());
}

TEST_F(WebsocketTest, ClientFramesAreTakenWhateverTheirShape) {
  namespace ws = beast::websocket;
  // A message in fragments, then a ping: the message counts once, the pong carries the ping's
  // payload.
  auto c = Connect("lamp01", "all");
  std::string pong;
  c->Stream().control_callback([&](ws::frame_type kind, beast::string_view payload) {
    if (kind == ws::frame_type::pong) pong = std::string(payload);
  });
  c->Stream().auto_fragment(true);
  c->Stream().write_buffer_bytes(8);
  c->Send(R"({"messageType":"setProperty","data":{"level":5}})");
  c->Stream().ping("hi");
  ASSERT_TRUE(WaitUntil([&] { return Sent().size() == 1; }));
  EXPECT_EQ(Sent()[0].id().name(), "level");
  Publish(::event::PropertyUpdatedType, kLamp01, "level", Updated("5"));
  EXPECT_EQ(c->Receive(), R"({"messageType":"propertyStatus","data":{"level":5}})");
  EXPECT_EQ(pong, "hi");

  // A message over the size limit ends the connection with "too big"; a client's close is
  // answered with its code.
  auto big = Connect("lamp01", "all");
  big->Send(std::string(size_t{2} << 20, ' '));
  EXPECT_TRUE(big->Ended());
  EXPECT_EQ(big->CloseCode(), static_cast<uint16_t>(ws::close_code::too_big));
  EXPECT_EQ(c->Close(ws::close_code::policy_error),
            static_cast<uint16_t>(ws::close_code::policy_error));
  EXPECT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 0; }));
}

// A change of rights reaches the open connections as soon as the generation moves: a holder
// without READ, or whose token is refused, is disconnected with a reason; one without WRITE
// stays but its writes go nowhere; one whose rights did not change keeps everything.
TEST_F(WebsocketTest, OpenConnectionsFollowTheirHoldersRights) {
  auto keeps = Connect("lamp01", "all");
  auto loses_write = Connect("lamp01", "loses-write");
  auto loses_read = Connect("lamp03", "loses-read");
  auto refused = Connect("lamp01", "refused");
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 4; }));
  authority_->Set("loses-write", {::authorization::READ, ::authorization::ACTIONS});
  authority_->Set("loses-read", {::authorization::WRITE});
  authority_->Refuse("refused");
  RightsChanged();

  struct Ending {
    Client* client;
    std::string reason;
  };
  for (const auto& [client, reason] :
       {Ending{loses_read.get(), "read access revoked"}, Ending{refused.get(), "token refused"}}) {
    SCOPED_TRACE(reason);
    EXPECT_TRUE(client->Ended());
    EXPECT_EQ(client->CloseCode(),
              static_cast<uint16_t>(beast::websocket::close_code::policy_error));
    EXPECT_EQ(client->CloseReason(), reason);
  }
  EXPECT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 2; }));

  // The write is dropped, the action that follows it on the same connection is sent.
  loses_write->Send(R"({"messageType":"setProperty","data":{"level":1}})");
  loses_write->Send(R"({"messageType":"requestAction","data":{"connect":{}}})");
  ASSERT_TRUE(WaitUntil([&] { return SentOf(::cmd::ScheduleActionType) == 1; }));
  EXPECT_EQ(SentOf(::cmd::WritePropertyType), 0u);
  keeps->Send(R"({"messageType":"setProperty","data":{"level":2}})");
  ASSERT_TRUE(WaitUntil([&] { return SentOf(::cmd::WritePropertyType) == 1; }));
  Publish(::event::PropertyUpdatedType, kLamp01, "level", Updated("2"));
  for (auto* c : {keeps.get(), loses_write.get()}) {
    EXPECT_EQ(c->Receive(), R"({"messageType":"propertyStatus","data":{"level":2}})");
  }

  // Rights given back count again at the next change.
  authority_->Set("loses-write", {::authorization::READ, ::authorization::WRITE});
  RightsChanged();
  loses_write->Send(R"({"messageType":"setProperty","data":{"level":3}})");
  EXPECT_TRUE(WaitUntil([&] { return SentOf(::cmd::WritePropertyType) == 2; }));
}

// A message sent right after a change of rights was answered (the generation moved, the
// re-check of all connections may not have run yet) is judged by the rights after the change:
// a write that lost its right is never sent, one that gained it is.
TEST_F(WebsocketTest, AMessageAfterAChangeIsJudgedByTheRightsItLeft) {
  auto c = Connect("lamp01", "loses-write");
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 1; }));
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    authority_->Set("loses-write", {::authorization::READ, ::authorization::ACTIONS});
    ++generation_;
    c->Send(R"({"messageType":"setProperty","data":{"level":1}})");
    c->Send(R"({"messageType":"requestAction","data":{"connect":{}}})");
    ASSERT_TRUE(WaitUntil([&] { return SentOf(::cmd::ScheduleActionType) == size_t(round); }));
    EXPECT_EQ(SentOf(::cmd::WritePropertyType), size_t(round - 1));

    authority_->Set("loses-write",
                    {::authorization::READ, ::authorization::WRITE, ::authorization::ACTIONS});
    ++generation_;
    c->Send(R"({"messageType":"setProperty","data":{"level":2}})");
    ASSERT_TRUE(WaitUntil([&] { return SentOf(::cmd::WritePropertyType) == size_t(round); }));
  }
}

// Changes that move no generation (another process's) are found by the periodic re-check.
class WebsocketRecheckTest : public WebsocketTest {
  void SetUp() override {
    recheck_interval_ = 100ms;
    WebsocketTest::SetUp();
  }
};

TEST_F(WebsocketRecheckTest, RightsAreAskedAgainEveryInterval) {
  auto c = Connect("lamp01", "loses-read");
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 1; }));
  authority_->Set("loses-read", {});
  EXPECT_TRUE(c->Ended());
  EXPECT_EQ(c->CloseReason(), "read access revoked");
}

TEST_F(WebsocketTest, ADeletedThingsConnectionsEnd) {
  auto gone = Connect("lamp03", "all");
  auto stays = Connect("lamp01", "all");
  ASSERT_TRUE(WaitUntil([&] { return ws_->Clients().Clients() == 2; }));
  Publish(::event::ThingDeletedType, kLamp03, "", {});
  EXPECT_TRUE(gone->Ended());
  EXPECT_EQ(gone->CloseCode(), static_cast<uint16_t>(beast::websocket::close_code::going_away));
  EXPECT_EQ(gone->CloseReason(), "thing deleted");
  Publish(::event::PropertyUpdatedType, kLamp01, "level", Updated("8"));
  EXPECT_EQ(stays->Receive(), R"({"messageType":"propertyStatus","data":{"level":8}})");
}

// The commands of one connection's message go out one member at a time, and the connections
// take turns on several workers: a long message, even one whose commands the commander is slow
// to take, does not hold up another connection's write.
TEST_F(WebsocketTest, OneConnectionsMessagesDoNotHoldUpAnothers) {
  auto busy = Connect("lamp01", "all");
  auto other = Connect("lamp03", "all");
  constexpr size_t kMembers = 20000;
  std::string many = R"({"messageType":"setProperty","data":{)";
  for (size_t i = 0; i < kMembers; ++i) {
    many += (i == 0 ? "\"slow" : ",\"slow") + std::to_string(i) + "\":1";
  }
  many += "}}";
  Hold(true);
  busy->Send(many);
  ASSERT_TRUE(WaitUntil([&] { return HeldBack() == 1; }));
  other->Send(R"({"messageType":"setProperty","data":{"level":1}})");
  EXPECT_TRUE(WaitUntil([&] { return SentOf(::cmd::WritePropertyType, kLamp03) == 1; }));
  Hold(false);
  // While the long message goes out, the other connection's next write is sent before its end.
  ASSERT_TRUE(WaitUntil([&] { return SentOf(::cmd::WritePropertyType, kLamp01) > 0; }));
  other->Send(R"({"messageType":"setProperty","data":{"level":2}})");
  ASSERT_TRUE(WaitUntil([&] { return SentOf(::cmd::WritePropertyType, kLamp03) == 2; }));
  EXPECT_LT(SentOf(::cmd::WritePropertyType, kLamp01), kMembers);
  EXPECT_TRUE(WaitUntil([&] { return SentOf(::cmd::WritePropertyType, kLamp01) == kMembers; }));
  // A connection's members go out in their order.
  auto sent = Sent();
  std::vector<std::string> names;
  for (const auto& c : sent) {
    if (c.id().thingid() == kLamp01) names.push_back(c.id().name());
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(WebsocketTest, AFailedHandshakeIsLogged) {
  boot::testing::LogCapture log;
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port_});
  // An upgrade without the key that the handshake needs.
  std::string ask =
      "GET /api/v4/things/lamp01 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nAuthorization: all\r\n\r\n";
  net::write(s, net::buffer(ask));
  EXPECT_TRUE(log.WaitFor("websocket upgrade failed"));
  EXPECT_EQ(ws_->Clients().Clients(), 0u);
}

}  // namespace
}  // namespace veyra::module::things::websocket
