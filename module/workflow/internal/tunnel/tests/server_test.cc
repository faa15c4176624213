/*
 * Runs the scripting gRPC service over a loopback connection, with fakes for the command sender
 * and the database, and checks its answers, refusals and streams. A call goes from the stub to the
 * server, which checks the id and secret in the metadata and then reads things or sends commands
 * to FakeCommander. The events that the fake publishes travel over the bus to the repository and
 * then to the service, which lets a waiting Produce finish. The property streams are fed by direct
 * calls of PropertyUpdate instead. Mutexes guard what the fakes record, since calls arrive on the
 * server's threads.
 */
#include "module/workflow/internal/tunnel/server.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/bus/event_bus.h"
#include "common/model/wot/errors.h"
#include "event/event.pb.h"
#include "platform/testing/wait.h"

namespace veyra::module::workflow::tunnel {
namespace {

namespace wot = model::wot;
using google::protobuf::Struct;
using google::protobuf::Value;
using ::grpc::StatusCode;

// The one script that the fakes know: the authorizer and FakeDb::Find refuse any other id.
constexpr uint64_t kScript = 7;
constexpr const char* kSecret = "s3cret";
// Has a text of its own, so that a wrong secret can be told from the "not found" of an unknown
// script.
const Error kErrWrongSecret = Error::New("authentication failed");

// The limits are 2^32 - 1 = 4294967295 for 32 bits and 2^64 - 1 for 64 bits: the largest value
// passes and the next one is out of range. Leading zeros are accepted, signs are not, and a
// failure quotes the whole input.
TEST(ParseUint, GivesTheParsersTexts) {
  struct Case {
    std::string text;
    int bits;
    std::string want;  // the number, or the failure's text
  } cases[] = {
      {"007", 32, "7"},
      {"4294967295", 32, "4294967295"},
      {"4294967296", 32, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"18446744073709551615", 64, "18446744073709551615"},
      {"18446744073709551616", 64,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"", 64, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"+1", 64, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"-1", 64, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"1x", 64, "strconv.ParseUint: parsing \"1x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto n = ParseUint(c.text, c.bits);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Text(), c.want) << c.text;
  }
}

// Knows one script, which belongs to tenant 1, and the thing rows that a test puts into `rows`.
class FakeDb : public store::ScriptingDatabase {
 public:
  Result<store::Workflows> Find(uint64_t id) override {
    if (id != kScript) return Fail(store::kErrNotFound);
    store::Workflows row;
    row.ID = id;
    row.TenantID = 1;
    return row;
  }
  // Records the query for the test to compare but does not evaluate it: the rows are filtered by
  // the fixed tenant 1, whatever the query asks for.
  Result<std::vector<database::models::Things>> QueryThings(
      const store::ThingQuery& query) override {
    std::lock_guard lock(mu);
    queries.push_back(query);
    std::vector<database::models::Things> out;
    for (const auto& row : rows) {
      if (row.TenantID == 1) out.push_back(row);
    }
    return out;
  }
  // Thing 5 is the one that SetUp loads, and 100 is the id that FakeCommander gives to a created
  // thing. For any other id or tenant the answer is false.
  Result<bool> ThingOfTenant(uint64_t thing, uint64_t tenant) override {
    return tenant == 1 && (thing == 5 || thing == 100);
  }
  std::mutex mu;
  std::vector<store::ThingQuery> queries;
  std::vector<database::models::Things> rows;
};

// The commander: refuses writes of "bad", and publishes the events of creations but those of a
// thing named "silent".
struct FakeCommander {
  // Has to be set before a creation is sent, since Send publishes through it.
  std::shared_ptr<bus::Bus> bus;
  std::mutex mu;
  // The commands in their order of arrival, the refused ones included; guarded by `mu`.
  std::vector<::cmd::Command> sent;

  Result<::cmd::Response> Send(const ::cmd::Command& c) {
    {
      // The lock covers just the recording, so it is not held while events are published below.
      std::lock_guard lock(mu);
      sent.push_back(c);
    }
    ::cmd::Response r;
    r.set_status(::google::rpc::OK);
    // A refusal is a delivered response with a status other than OK, not a failed Result.
    if (c.id().name() == "bad") {
      r.set_status(::google::rpc::INVALID_ARGUMENT);
      r.set_msg("value refused");
      return r;
    }
    auto publish = [&](::event::EventType type, const api::ID& id, uint64_t version) {
      auto e = std::make_shared<::event::Event>();
      e->set_type(type);
      *e->mutable_id() = id;
      e->set_version(version);
      // The event repeats the command's payload and id. A creation publishes a single event here,
      // so that one is also marked as the last.
      e->set_event(c.command());
      e->set_command_id(c.command_id());
      e->set_last_event(true);
      (void)bus->PublishEvent(e);  // the test reads the events
    };
    if (c.type() == ::cmd::CreateThingType) {
      r.mutable_id()->set_thingid(100);
      Struct s;
      s.ParseFromString(c.command());
      // The response is OK and carries the id 100, but no event follows, which leaves the Produce
      // of this thing waiting.
      if (s.fields().contains("name") && s.fields().at("name").string_value() == "silent") return r;
      publish(::event::ThingCreatedType, r.id(), 1);
    } else if (c.type() == ::cmd::CreatePropertyType) {
      api::ID id = c.id();
      Struct s;
      s.ParseFromString(c.command());
      // The event's id must name the new property, and the name is taken from the payload. Version
      // 2 follows the 1 of the thing's creation, which fits a thing made with a single property.
      id.set_name(s.fields().at("name").string_value());
      publish(::event::PropertyCreatedType, id, 2);
    }
    return r;
  }
};

// Gives each test its own bus, repository, fakes and server, with thing 5 and its property count =
// 3 already loaded.
class ScriptingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wot::Thing five = wot::NewThing(5);
    wot::Property count = wot::NewProperty(5, "count");
    Value v;
    v.set_number_value(3);
    count.Value.Set(v);
    five.Properties.emplace("count", count);
    auto repo = model::NewRepository({model::WithThings({five})});
    ASSERT_TRUE(repo);
    repo_ = std::move(*repo);
    commander_.bus = bus_;
    db_ = std::make_shared<FakeDb>();
    // The callbacks reach into the fixture or share its database, so TearDown shuts the server
    // down and stops the service before the members are destroyed.
    service_ = std::make_shared<ScriptingServer>(
        ServiceDeps{.logger = {},
                    .send_command = [this](const Context&,
                                           const ::cmd::Command& c) { return commander_.Send(c); },
                    .repo = repo_,
                    .authorizer = [](uint64_t id, const std::string& secret) -> Status {
                      // The id is checked before the secret, so an unknown script gets "not found"
                      // even with the right secret.
                      if (id != kScript) return Fail(wot::kErrNotFound);
                      if (secret != kSecret) return Fail(kErrWrongSecret);
                      return Ok();
                    },
                    .db = db_,
                    .send_limit = std::chrono::milliseconds(500)});
    // The module's event delivery: the repository first, then the waiting calls.
    auto subscription =
        bus_->SubscribeEvent([this](const std::shared_ptr<const ::event::Event>& e) {
          (void)repo_->Apply(e);  // the test reads the repository
          // Comes after Apply, so that a call which this event wakes finds the change already in
          // the repository.
          service_->Applied(*e);
        });
    ASSERT_TRUE(subscription);
    subscription_ = std::move(*subscription);
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which is written to port_ when the server starts;
    // the clients below need it for their address.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    // The server keeps a plain pointer to the service. The service is declared before server_ and
    // therefore destroyed after it.
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = ::scripting::Scripting::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    (void)subscription_.Unsubscribe();  // the tests checked what they needed
    // A deadline of now cancels the calls still open instead of waiting for them, such as the
    // streams of a test that ended early. The check covers a SetUp that failed before there was a
    // server.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    service_->Stop();
  }

  // A client context with the given metadata pairs (the script's own by default).
  std::unique_ptr<::grpc::ClientContext> Call(
      std::vector<std::pair<std::string, std::string>> md = {{"id", "7"}, {"secret", kSecret}}) {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    for (const auto& [k, v] : md) ctx->AddMetadata(k, v);
    // Keeps a call without an answer from hanging the test: after ten seconds gRPC ends it with
    // DEADLINE_EXCEEDED.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  std::vector<::cmd::Command> Sent() {
    // The copy is made under the lock, so a test can look through it while the server's threads go
    // on sending.
    std::lock_guard lock(commander_.mu);
    return commander_.sent;
  }

  std::shared_ptr<bus::Bus> bus_ = std::make_shared<bus::Bus>();
  std::shared_ptr<model::Repository> repo_;
  FakeCommander commander_;
  std::shared_ptr<FakeDb> db_;
  std::shared_ptr<ScriptingServer> service_;
  bus::Subscription subscription_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<::scripting::Scripting::Stub> stub_;
};

std::string Json(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return nlohmann::json::parse(out).dump();  // members sorted
}

Struct ParseStruct(const std::string& json) {
  Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

// Each metadata key has to occur exactly once: a missing and a doubled one give the same text. The
// id is read with 32 bits, so "007" is script 7 while 4294967296 is out of range.
TEST_F(ScriptingTest, EveryCallIsCheckedAgainstTheScriptsIdAndSecret) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> md;
    std::string want;  // "" for success
  } cases[] = {
      {{{"id", "7"}, {"secret", kSecret}}, ""},
      {{{"id", "007"}, {"secret", kSecret}}, ""},
      {{{"secret", kSecret}}, "cannot parse id"},
      {{{"id", "7"}, {"id", "7"}, {"secret", kSecret}}, "cannot parse id"},
      {{{"id", "4294967296"}, {"secret", kSecret}},
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {{{"id", "7"}}, "cannot parse secret"},
      {{{"id", "7"}, {"secret", kSecret}, {"secret", kSecret}}, "cannot parse secret"},
      {{{"id", "7"}, {"secret", "other"}}, "authentication failed"},
      {{{"id", "8"}, {"secret", kSecret}}, "not found"},
  };
  for (const auto& c : cases) {
    ::scripting::ReadRequest req;
    req.set_thingid("5");
    Struct out;
    // A ClientContext serves one call, so each call gets a new one. The temporary lives until the
    // end of the statement, which is long enough for a unary call.
    auto st = stub_->Read(Call(c.md).get(), req, &out);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), StatusCode::UNKNOWN);
      EXPECT_EQ(st.error_message(), c.want);
    }
    // The streams check the same way.
    ::scripting::ID id;
    id.set_thingid("5");
    id.set_name("count");
    auto ctx = Call(c.md);
    // Only the refused cases open a stream: an accepted one would stay open, and the Read would
    // block until the deadline.
    if (!c.want.empty()) {
      auto reader = stub_->SubscribeProperty(ctx.get(), id);
      Value v;
      // A refused stream ends without a value, and the reason comes with Finish.
      EXPECT_FALSE(reader->Read(&v));
      EXPECT_EQ(reader->Finish().error_message(), c.want);
    }
  }
}

TEST_F(ScriptingTest, ReadAnswersEveryNameOnceAndOtherTenantsThingsAreNotFound) {
  ::scripting::ReadRequest req;
  req.set_thingid("5");
  // The property "x" does not exist and is asked for twice. The answer is keyed by name, so it
  // appears once, with null as its value.
  for (const char* n : {"count", "x", "x"}) req.add_properties(n);
  Struct out;
  ASSERT_TRUE(stub_->Read(Call().get(), req, &out).ok());
  EXPECT_EQ(Json(out), R"({"count":3,"x":null})");

  // FakeDb::ThingOfTenant answers false for both ids, and the script is told no more than "not
  // found".
  for (const char* thing : {"6", "99"}) {
    req.set_thingid(thing);
    auto st = stub_->Read(Call().get(), req, &out);
    EXPECT_EQ(st.error_message(), "not found") << thing;
  }
  req.set_thingid("x5");
  EXPECT_EQ(stub_->Read(Call().get(), req, &out).error_message(),
            "strconv.ParseUint: parsing \"x5\": invalid syntax");
}

TEST_F(ScriptingTest, WriteSendsEveryMemberAndFailsWithTheRefusal) {
  ::scripting::WriteRequest req;
  req.set_thingid("5");
  ::scripting::Void out;
  // A request without properties succeeds and sends no command.
  ASSERT_TRUE(stub_->Write(Call().get(), req, &out).ok());
  EXPECT_TRUE(Sent().empty());

  *req.mutable_properties() = ParseStruct(R"({"bad": 1, "count": 42})");
  // The refusal of "bad" does not keep "count" from being sent: both commands are recorded, and
  // the call fails with the refusal's text.
  auto st = stub_->Write(Call().get(), req, &out);
  EXPECT_EQ(st.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "value refused");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.type(), ::cmd::WritePropertyType);
    EXPECT_EQ(c.metadata().senderid(), "workflow");
    EXPECT_EQ(c.id().thingid(), 5u);
  }
  // The command ids count up from 1 for each new service, and the empty Write above used none.
  EXPECT_EQ(sent[0].command_id(), "1");
  EXPECT_EQ(sent[1].command_id(), "2");
  // The fields of a Struct are a protobuf map without a fixed order, so either command may be the
  // first.
  const auto& count = sent[0].id().name() == "count" ? sent[0] : sent[1];
  Value written;
  ASSERT_TRUE(written.ParseFromString(count.command()));
  EXPECT_EQ(written.number_value(), 42);

  // A member without a value refuses the whole request before anything is sent.
  (*req.mutable_properties()->mutable_fields())["empty"];
  EXPECT_EQ(stub_->Write(Call().get(), req, &out).error_message(),
            "request lacks a required value");
  // Still the two commands of the call before, although "bad" and "count" have values in this
  // request too.
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(ScriptingTest, InvokeActionNeedsAnIdAndSendsNullForAMissingParameter) {
  ::scripting::ActionRequest req;
  Value out;
  EXPECT_EQ(stub_->InvokeAction(Call().get(), req, &out).error_message(),
            "request lacks a required value");
  EXPECT_TRUE(Sent().empty());

  req.mutable_id()->set_thingid("5");
  req.mutable_id()->set_name("go");
  ASSERT_TRUE(stub_->InvokeAction(Call().get(), req, &out).ok());
  // FakeCommander publishes no event for this command, so the call answers null on the response
  // alone, without waiting for the action to run.
  EXPECT_EQ(out.kind_case(), Value::kNullValue);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), ::cmd::ScheduleActionType);
  EXPECT_EQ(sent[0].id().name(), "go");
  Value parameter;
  ASSERT_TRUE(parameter.ParseFromString(sent[0].command()));
  // Parsing alone would not prove the null: an empty payload parses as well, but leaves the kind
  // unset.
  EXPECT_EQ(parameter.kind_case(), Value::kNullValue);
}

TEST_F(ScriptingTest, ProduceCreatesTheThingAndItsPropertiesThenAnswersIt) {
  Struct out;
  // A property's description has to be an object with at least one member, so both the number 5
  // and {} are refused.
  for (const char* bad :
       {R"({"name":"t","properties":{"p":5}})", R"({"name":"t","properties":{"p":{}}})"}) {
    auto st = stub_->Produce(Call().get(), ParseStruct(bad), &out);
    EXPECT_EQ(st.error_message(), "cannot parse property description") << bad;
  }
  EXPECT_EQ(stub_->Produce(Call().get(), ParseStruct(R"({"properties":[]})"), &out).error_message(),
            "cannot parse properties");
  // All three requests were refused before the first command, so a bad description does not leave
  // a thing without its properties behind.
  EXPECT_TRUE(Sent().empty());

  auto st = stub_->Produce(
      Call().get(),
      ParseStruct(
          R"({"name":"made","actions":{"a":{}},"properties":{"p":{"title":"T","name":"x"}}})"),
      &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The id comes from the commander's response, not from the request.
  EXPECT_EQ(out.fields().at("id").string_value(), "100");
  EXPECT_EQ(out.fields().at("name").string_value(), "made");
  // The given actions are dropped: they are missing here and in the payload of the thing's command
  // below.
  EXPECT_FALSE(out.fields().contains("actions"));
  // The key "p" wins over the "name":"x" inside the description, both in this answer and in the
  // property's command. No type was given, which shows as "nil".
  EXPECT_EQ(
      Json(out.fields().at("properties")),
      R"({"p":{"href":"/things/100/properties/p","readOnly":false,"title":"T","type":"nil"}})");
  auto sent = Sent();
  // The thing has to go first, because the property's command is addressed to the id 100 that its
  // response brings.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type(), ::cmd::CreateThingType);
  EXPECT_EQ(sent[0].metadata().tenantid(), 1u);
  Struct thing;
  ASSERT_TRUE(thing.ParseFromString(sent[0].command()));
  EXPECT_EQ(Json(thing), R"({"name":"made"})");
  EXPECT_EQ(sent[1].type(), ::cmd::CreatePropertyType);
  EXPECT_EQ(sent[1].id().thingid(), 100u);
  Struct property;
  ASSERT_TRUE(property.ParseFromString(sent[1].command()));
  EXPECT_EQ(Json(property), R"({"name":"p","title":"T"})");
}

TEST_F(ScriptingTest, AProduceWaitingForItsEventsEndsWhenTheServiceStops) {
  ::grpc::Status status;
  std::thread produce([&] {
    auto ctx = Call();
    // Longer than Call's ten seconds, so that the Stop below ends the call and not the deadline,
    // even on a slow machine.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    Struct out;
    status = stub_->Produce(ctx.get(), ParseStruct(R"({"name":"silent"})"), &out);
  });
  // The recorded command shows that the call is under way, so Stop meets a Produce that waits for
  // its event.
  ASSERT_TRUE(testing::WaitUntil([&] { return Sent().size() == 1; }));
  service_->Stop();
  // The other thread writes `status`, so it may be read only after the join.
  produce.join();
  // The pair of UNKNOWN and this text shows that the service ended the call; an expired deadline
  // would have given DEADLINE_EXCEEDED.
  EXPECT_EQ(status.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "context canceled");
}

TEST_F(ScriptingTest, DiscoverQueriesTheScriptsTenantAndStreamsEachThing) {
  // Gives the error text, "" for success, and the ids in the order in which they arrived.
  auto discover = [&](const std::string& filter) {
    auto ctx = Call();
    auto reader = stub_->Discover(ctx.get(), ParseStruct(filter));
    std::vector<std::string> ids;
    Struct s;
    while (reader->Read(&s)) ids.push_back(s.fields().at("id").string_value());
    auto st = reader->Finish();
    return std::make_pair(st.ok() ? "" : st.error_message(), ids);
  };
  // Without rows the call fails; it does not end as an empty stream.
  EXPECT_EQ(discover("{}").first, "not found");
  // Thing 5 belongs to the script's tenant 1 and is in the repository; thing 6 belongs to tenant 2
  // and must not come back.
  for (uint64_t id : {5, 6}) {
    database::models::Things row;
    row.ID = id;
    row.TenantID = id == 5 ? 1 : 2;
    db_->rows.push_back(row);
  }
  auto [err, ids] = discover(R"({"@type":["a","b"],"name":5,"other":"x"})");
  EXPECT_EQ(err, "");
  EXPECT_EQ(ids, std::vector<std::string>{"5"});
  std::lock_guard lock(db_->mu);
  // The types are joined to "a;b", the name 5 is not a text and becomes "", and the unknown member
  // "other" is left out. The tenant is that of the script's row in FakeDb::Find.
  store::ThingQuery want = {{"tenant_id", sql::Value(uint64_t{1})},
                            {"thing_types", sql::Value("a;b")},
                            {"name", sql::Value("")}};
  auto got = db_->queries.back();
  // The filter's members come from a map without a fixed order, so both sides are sorted by column
  // name before they are compared.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(got, want);
}

// A PropertyUpdated event for thing 5's property.
::event::Event Updated(const std::string& name, const Value& v) {
  ::event::Event e;
  e.set_type(::event::PropertyUpdatedType);
  e.mutable_id()->set_thingid(5);
  e.mutable_id()->set_name(name);
  ::api::ValueUpdated u;
  *u.mutable_value() = v;
  // The payload is a serialized ValueUpdated that wraps the value, not the bare Value.
  u.SerializeToString(e.mutable_event());
  return e;
}

TEST_F(ScriptingTest, AStalledObserverIsEndedWhileAReaderGetsEveryValueInOrder) {
  ::scripting::ID id;
  id.set_thingid("5");
  id.set_name("count");
  // The stalled client has a connection of its own whose receive window stays small: on the
  // reader's connection, the window grows with the reader's pace and could take every value.
  ::grpc::ChannelArguments small_window;
  // gRPC enlarges the receive window by what this bandwidth probe measures; 0 turns the probe off.
  small_window.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto stalled_stub = ::scripting::Scripting::NewStub(::grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials(), small_window));
  auto stalled_ctx = Call();
  stalled_ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stalled = stalled_stub->SubscribeProperty(stalled_ctx.get(), id);
  auto reader_ctx = Call();
  reader_ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = stub_->SubscribeProperty(reader_ctx.get(), id);
  // A value handed over before a stream is registered would miss it, so both have to be in the
  // table first.
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->Subscriptions() == 2; }));

  // Large values fill the stalled client's flow-control window quickly.
  constexpr int kValues = 200;
  // One such value is 65536 bytes and already exceeds HTTP/2's initial window of 65535. All 200
  // make 12.5 MiB for each stream.
  const std::string pad(64 * 1024, 'x');
  std::vector<double> got;
  // Reads on a thread of its own, so that this client keeps pace with the loop below and is not
  // itself taken for a stalled one.
  std::thread read([&] {
    Value v;
    // The count is tested first: a Read after the 200th value would block, as the stream stays
    // open.
    while (got.size() < kValues && reader->Read(&v)) {
      got.push_back(v.struct_value().fields().at("n").number_value());
    }
  });
  for (int i = 0; i < kValues; ++i) {
    Value v;
    auto& fields = *v.mutable_struct_value()->mutable_fields();
    fields["n"].set_number_value(i);
    fields["pad"].set_string_value(pad);
    // Goes to the service directly and not over the bus, so the repository keeps its old value.
    service_->PropertyUpdate(Updated("count", v));
  }
  // Another property's event and an undecodable one reach no stream.
  service_->PropertyUpdate(Updated("other", Value()));
  // The thread fills `got` without a lock, so the checks have to wait for the join.
  read.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);

  // The stalled call ends with CANCELLED and leaves the table.
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->Subscriptions() == 1; }));
  Value v;
  // Values that were sent before the end may still be waiting in the client. They are read away
  // until Read returns false, and then Finish gives the status.
  while (stalled->Read(&v)) {
  }
  EXPECT_EQ(stalled->Finish().error_code(), StatusCode::CANCELLED);

  // The reader goes on, and its cancellation removes it.
  Value last;
  last.set_number_value(-1);
  service_->PropertyUpdate(Updated("count", last));
  // This also shows that the event for "other" stayed out of the stream: it was handed over
  // earlier and would have been read before the -1.
  ASSERT_TRUE(reader->Read(&v));
  EXPECT_EQ(v.number_value(), -1);
  reader_ctx->TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
  // The server notices the cancellation in its own time, hence the wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->Subscriptions() == 0; }));
}

// Values that come faster than a stream is written go out in batches; the first batch of a stream
// may hold several values, and every stream still gets every value in order.
TEST_F(ScriptingTest, ObserversOfABurstGetEveryValueInOrder) {
  ::scripting::ID id;
  id.set_thingid("5");
  id.set_name("count");
  constexpr int kObservers = 3;
  constexpr int kValues = 5000;
  std::vector<std::unique_ptr<::grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<::grpc::ClientReader<Value>>> readers;
  for (int k = 0; k < kObservers; ++k) {
    contexts.push_back(Call());
    readers.push_back(stub_->SubscribeProperty(contexts.back().get(), id));
  }
  // Every observer has to be registered before the first value, or its sequence would not begin
  // with 0.
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->Subscriptions() == kObservers; }));
  // The readers begin to read only after the last value is handed over, so the service has to keep
  // what it has not yet written.
  for (int i = 0; i < kValues; ++i) {
    Value v;
    v.set_number_value(i);
    service_->PropertyUpdate(Updated("count", v));
  }
  for (auto& reader : readers) {
    Value v;
    // Serves as the count and as the value expected next: the loop stops at the first missing or
    // misplaced value, and the failure then shows its position.
    int next = 0;
    while (next < kValues && reader->Read(&v) && v.number_value() == next) ++next;
    EXPECT_EQ(next, kValues) << "the values stop or leave their order here";
  }
  // An observation has no end of its own, so the client ends it.
  for (auto& ctx : contexts) ctx->TryCancel();
}

}  // namespace
}  // namespace veyra::module::workflow::tunnel
