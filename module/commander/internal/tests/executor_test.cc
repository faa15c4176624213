/*
 * Drives the executor from command to stored row on every SQL back-end the test library lists. The
 * fixture joins the real validation, event creation and persistence to a scratch database, and
 * records what is published instead of sending it. Run takes one command through Prepare and
 * Execute, while Query reads the tables directly. The tests can so compare three views of a
 * command: the rows, the thing held in the repository and the events. Ids returned by Create feed
 * the commands that follow, and ClearPublished separates the events of the setup from those under
 * test.
 */
#include "module/commander/internal/executor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/database/testing/scratch.h"
#include "common/model/database_data.h"
#include "common/utils/value.h"
#include "module/commander/internal/event_factory.h"
#include "module/commander/internal/persistence.h"
#include "module/commander/internal/validation.h"
#include "platform/sql/model.h"

namespace veyra::module::commander::internal {
namespace {

using namespace std::chrono_literals;

// What a caller would learn of one command. The code is UNKNOWN when the error carries none, and
// the id is the command's own after the run, which is how a test gets the id of a created or
// cloned thing.
struct Answer {
  Code code = Code::OK;
  std::string msg;
  api::ID id;
};

// The executor over a fresh database of each back-end, its own repository and a publisher that
// records.
class ExecutorTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use db_, repo_ and
    // exec_ without checking them.
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    boot::MutableConfig().Internal.SingleTenancy = true;
    boot::MutableConfig().Internal.InitialPw = "Another-Pass1";
    db_ = database::testing::Migrated(scratch_);
    ASSERT_TRUE(db_);
    // Thing 900 is put in the repository alone and has no row in the database. Its type belongs to
    // no technology, which lets a test get past the lookup of the thing and fail at the lookup of
    // its technology.
    wot::Thing odd = wot::NewThing(900);
    odd.Name = "odd";
    odd.Type = {"nope"};
    auto repo = model::NewRepository({model::WithDatabaseData(*db_), model::WithThings({odd})});
    ASSERT_TRUE(repo);
    repo_ = std::move(*repo);
    // One object serves both the database and the group callbacks below. InGroup keeps the open
    // transaction in that object and UpdateDatabase looks for it there; with two objects a command
    // of a group would not join the group's transaction.
    auto persistence = std::make_shared<WotDatabase>(db_);
    ExecutorParts parts;
    parts.cache = repo_.get();
    parts.publisher = [this](const std::vector<std::shared_ptr<const event::CoreEvent>>& events) {
      // The events are copied under the lock that Published and ClearPublished also take, so a
      // test reads a consistent list whichever thread publishes.
      std::lock_guard lock(mu_);
      for (const auto& e : events) published_.push_back(*e);
      return Ok();
    };
    parts.validator = Validate;
    parts.factory = CreateEvents;
    parts.database = [persistence](CommandRequest& r, std::vector<event::Event>& e) {
      return persistence->UpdateDatabase(r, e);
    };
    parts.group = [persistence](const std::function<Status()>& body) {
      return persistence->InGroup(body);
    };
    parts.logger = boot::NewLogger();
    exec_ = NewExecutor(std::move(parts));
  }

  // Builds a command of tenant 1 with the fixed id "cid", which the events are later checked for.
  // Creation passes thing 0, since the id is not known yet. `name` is the property or action the
  // command is about, and stays empty for a command on the whole thing.
  static CommandRequest Request(::cmd::CommandType type, uint64_t thing, const std::string& name,
                                const google::protobuf::Message* payload = nullptr,
                                const std::string& sender = "things") {
    CommandRequest r;
    r.Command.set_type(type);
    r.Command.set_command_id("cid");
    r.Command.mutable_metadata()->set_senderid(sender);
    r.Command.mutable_metadata()->set_tenantid(1);
    r.Command.mutable_id()->set_thingid(thing);
    r.Command.mutable_id()->set_name(name);
    // Without a payload the command's bytes stay empty. The bytes do not say whether they hold a
    // Struct or a Value, so the caller must pass the message that fits the command type.
    if (payload) r.Command.set_command(payload->SerializeAsString());
    return r;
  }
  // Does for one command what Executor::RunGroup does for each of several: Execute follows only a
  // successful Prepare, and the first error becomes the answer.
  Answer Run(::cmd::CommandType type, uint64_t thing, const std::string& name,
             const google::protobuf::Message* payload = nullptr,
             const std::string& sender = "things") {
    CommandRequest r = Request(type, thing, name, payload, sender);
    auto s = exec_->Prepare(r);
    if (s) s = exec_->Execute(r);
    Answer a;
    // Read after execution, because storing a new thing writes its id into the command. It is
    // copied on failure too, so a test has to check the code before it relies on the id.
    a.id = r.Command.id();
    if (!s) {
      a.code = CodeOf(s.error()).value_or(Code::UNKNOWN);
      a.msg = s.error().Text();
    }
    return a;
  }
  // The JSON text must be an object: for any other kind struct_value() gives an empty Struct, and
  // the test would send an empty definition without noticing. Malformed text makes parse throw.
  static google::protobuf::Struct Def(const char* json) {
    return utils::ToValue(nlohmann::json::parse(json)).struct_value();
  }
  uint64_t Create(const char* json) {
    auto def = Def(json);
    Answer a = Run(::cmd::CreateThingType, 0, "", &def);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one. After a refusal the test goes on, with the failure already
    // recorded.
    EXPECT_EQ(a.code, Code::OK) << a.msg;
    return a.id.thingid();
  }
  // Runs one statement with its parameters bound to the question marks in order. A failing
  // statement marks the test as failed and gives no rows, so callers assert the row count before
  // they index, or use at(), which throws instead of reading past the end.
  std::vector<sql::Row> Query(const std::string& statement, const sql::Params& params = {}) {
    std::vector<sql::Row> rows;
    EXPECT_TRUE(db_->Simple([&](sql::Tx& tx) -> Status {
      auto got = tx.Query(statement, params);
      if (!got) return Fail(got.error());
      rows = std::move(*got);
      return Ok();
    }));
    return rows;
  }
  // Returns a copy, which a later ClearPublished or a further command does not change.
  std::vector<event::CoreEvent> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  void ClearPublished() {
    std::lock_guard lock(mu_);
    published_.clear();
  }

  // gtest builds a new fixture for each test, so each one starts with its own database on the
  // back-end named by the parameter.
  sql::testing::ScratchDatabase scratch_{GetParam()};
  std::shared_ptr<database::Connector> db_;
  // Declared before exec_ and so destroyed after it, because the executor was given a plain
  // pointer to this repository and does not own it.
  std::unique_ptr<model::Repository> repo_;
  std::unique_ptr<Executor> exec_;
  std::mutex mu_;
  std::vector<event::CoreEvent> published_;
};

// Creating the virtual thing brings it to version 1 and the new property to version 2. The write
// then makes three events with the versions 3, 4 and 5, and 5 is the version the repository must
// hold at the end.
TEST_P(ExecutorTest, EventsOfOneCommandAreNumberedStampedStoredAndPublished) {
  uint64_t id = Create(R"({"@type":["virtual.virtual"],"name":"pump"})");
  ASSERT_NE(id, 0u);
  auto prop = Def(R"({"name":"s8","type":"int8"})");
  ASSERT_EQ(Run(::cmd::CreatePropertyType, id, "", &prop).id.name(), "s8");
  ClearPublished();

  google::protobuf::Value five = utils::ToValue(5);
  Answer a = Run(::cmd::WritePropertyType, id, "s8", &five);
  ASSERT_EQ(a.code, Code::OK) << a.msg;
  auto events = Published();
  ASSERT_EQ(events.size(), 3u);
  const ::event::EventType types[] = {::event::PropertyWriteAttemptType, ::event::PropertyWroteType,
                                      ::event::PropertyUpdatedType};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].type(), types[i]);
    EXPECT_EQ(events[i].version(), 3 + i);  // the thing stood at version 2
    // Only the third event closes the command. The group test below relies on this flag to pick
    // one event per command.
    EXPECT_EQ(events[i].last_event(), i == 2);
    EXPECT_EQ(events[i].command_id(), "cid");
    EXPECT_EQ(events[i].metadata().senderid(), "things");
    // All events of one command share one time stamp, taken from the first event here because its
    // value is not known in advance.
    EXPECT_EQ(events[i].metadata().timestamp(), events[0].metadata().timestamp());
    EXPECT_NE(events[i].metadata().timestamp(), 0);
    EXPECT_EQ(events[i].id().thingid(), id);
  }
  // The write was taken at once: the row holds the value and its times, and no intent is left,
  // in the database or the repository.
  auto rows = Query(
      "SELECT value_intent, value, last_measurement_time, last_received_time FROM properties "
      "WHERE thing_id = ?",
      {id});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(0).Text(), "");
  EXPECT_NE(rows[0].at(1).Text(), "");
  api::ValueUpdated update;
  ASSERT_TRUE(update.ParseFromString(events[2].event()));
  EXPECT_EQ(rows[0].at(2).Int(), update.timestamp());  // measured when the write was taken
  EXPECT_EQ(rows[0].at(3).Int(), events[2].metadata().timestamp());  // received with the event
  // A second repository filled from the database alone shows that the value can be loaded again.
  // Asking repo_ would only show what is in memory.
  auto reloaded = model::NewRepository({model::WithDatabaseData(*db_)});
  ASSERT_TRUE(reloaded);
  auto stored = (*reloaded)->Get(id);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->Properties.at("s8").Value);
  EXPECT_EQ(stored->Properties.at("s8").Value->number_value(), 5);
  auto held = repo_->Get(id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Version, 5u);
  EXPECT_FALSE(held->Properties.at("s8").ValueIntent);

  // A refused write changes nothing and publishes nothing.
  ClearPublished();
  // An int8 holds -128 to 127, so 128 is one past the upper end.
  google::protobuf::Value big = utils::ToValue(128);
  Answer refused = Run(::cmd::WritePropertyType, id, "s8", &big);
  EXPECT_EQ(refused.code, Code::INVALID_ARGUMENT);
  EXPECT_EQ(refused.msg, "out of value range");
  EXPECT_TRUE(Published().empty());
  // Still 5: the refused command used up no version number, so the next write would go on with 6.
  EXPECT_EQ(repo_->Get(id)->Version, 5u);
}

// Unlike a virtual thing, whose creation is one event, a modbus.tcp thing arrives with a property
// of its own. That makes three events, and the stored version is therefore 3.
TEST_P(ExecutorTest, CreationWithAFactoryAndTheAnswersOfCreation) {
  uint64_t id = Create(R"({"@type":["modbus.tcp"],"name":"mb1"})");
  auto events = Published();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type(), ::event::ThingCreatedType);
  EXPECT_EQ(events[1].type(), ::event::PropertyCreatedType);
  EXPECT_EQ(events[2].type(), ::event::PropertyUpdatedType);
  // The id is known only once the row is inserted, after the events were built. Persistence has to
  // write it into each of them, or the later ones would still name thing 0.
  for (const auto& e : events) EXPECT_EQ(e.id().thingid(), id);
  auto row = Query("SELECT version, tenant_id FROM things WHERE id = ?", {id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].at(0).Uint(), 3u);

  ClearPublished();
  auto same = Def(R"({"@type":["modbus.tcp"],"name":"mb1"})");
  Answer taken = Run(::cmd::CreateThingType, 0, "", &same);
  EXPECT_EQ(taken.code, Code::ALREADY_EXISTS);
  EXPECT_EQ(taken.msg, "thing already exists");
  EXPECT_TRUE(Published().empty());

  // A definition without a name is accepted from the sender "gateway", and the thing gets a
  // generated name.
  auto nameless = Def(R"({"@type":["virtual.virtual"]})");
  Answer gw = Run(::cmd::CreateThingType, 0, "", &nameless, "gateway");
  ASSERT_EQ(gw.code, Code::OK) << gw.msg;
  auto name = Query("SELECT name FROM things WHERE id = ?", {gw.id.thingid()});
  ASSERT_EQ(name.size(), 1u);
  // The prefix "thing_" takes 6 of the 42 characters, which leaves 36 generated ones.
  EXPECT_EQ(name[0].at(0).Text().size(), 42u);
  // rfind with position 0 can match at the very start only, so this is a test for the prefix.
  EXPECT_EQ(name[0].at(0).Text().rfind("thing_", 0), 0u);

  // A rename to a name the tenant holds is refused as a creation with it is.
  auto rename = Def(R"({"name":"mb1"})");
  Answer renamed = Run(::cmd::ChangeConfigPropertiesType, gw.id.thingid(), "", &rename);
  EXPECT_EQ(renamed.code, Code::ALREADY_EXISTS);
  EXPECT_EQ(renamed.msg, "thing already exists");
  // The refused rename must leave the generated name in the row.
  EXPECT_EQ(Query("SELECT name FROM things WHERE id = ?", {gw.id.thingid()}).at(0).at(0).Text(),
            name[0].at(0).Text());
}

TEST_P(ExecutorTest, PreparationAndFactoryRefusals) {
  struct Case {
    ::cmd::CommandType type;
    uint64_t thing;
    Code code;
    const char* msg;
  };
  // The rows follow the order of the checks. Things 0 and 4711 do not exist. Type 10 on thing 0 is
  // also NOT_FOUND, so the thing is looked up before the command type matters. Thing 900 exists,
  // and fails on its technology.
  const Case cases[] = {
      {::cmd::DeleteThingType, 0, Code::NOT_FOUND, "not found"},
      {::cmd::DeleteThingType, 4711, Code::NOT_FOUND, "not found"},
      {static_cast<::cmd::CommandType>(10), 0, Code::NOT_FOUND, "not found"},
      {::cmd::DeleteThingType, 900, Code::INVALID_ARGUMENT, "technology not supported"},
  };
  for (const auto& c : cases) {
    Answer a = Run(c.type, c.thing, "");
    EXPECT_EQ(a.code, c.code) << c.type << " " << c.thing;
    EXPECT_EQ(a.msg, c.msg);
  }
  uint64_t id = Create(R"({"@type":["virtual.virtual"],"name":"pump"})");
  // The same unknown type on a thing that exists gets past the lookup and is refused for the type
  // itself.
  Answer unknown = Run(static_cast<::cmd::CommandType>(10), id, "");
  EXPECT_EQ(unknown.code, Code::INTERNAL);
  EXPECT_EQ(unknown.msg, "not supported. please update the command module");
  // A Value with no kind set serialises to zero bytes, so the clone command arrives as if it had
  // no payload and is refused for the missing name.
  google::protobuf::Value garbage;
  Answer bad = Run(::cmd::CloneThingType, id, "", &garbage);
  EXPECT_EQ(bad.code, Code::INVALID_ARGUMENT);
  EXPECT_EQ(bad.msg, "new name required");
}

TEST_P(ExecutorTest, PersistenceByCommandType) {
  uint64_t id = Create(R"({"@type":["modbus.tcp"],"name":"mb1"})");
  // The names are chosen to catch a loose match. In a LIKE pattern the underscore stands for any
  // one character, so "temp_1" would also hit "tempX1", and a comparison that ignores case would
  // hit "TEMP_1".
  for (const char* name : {"temp_1", "tempX1", "TEMP_1"}) {
    auto p = Def(
        (std::string(
             R"({"type":"float64","unit":"C","area":"Coils","address":"1","quantity":1,"name":")") +
         name + "\"}")
            .c_str());
    Answer made = Run(::cmd::CreatePropertyType, id, "", &p);
    ASSERT_EQ(made.code, Code::OK) << name << " " << made.msg;
  }
  // Only the exact name goes.
  ASSERT_EQ(Run(::cmd::DeletePropertyType, id, "temp_1").code, Code::OK);
  auto left = Query("SELECT name FROM properties WHERE thing_id = ? ORDER BY name", {id});
  // The thing brought one property of its own and three were added, so 1 + 3 - 1 = 3 remain. The
  // thing's own one sorts between the other two, as left[1].
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].at(0).Text(), "TEMP_1");
  EXPECT_EQ(left[2].at(0).Text(), "tempX1");
  Answer gone = Run(::cmd::DeletePropertyType, id, "temp_1");
  EXPECT_EQ(gone.code, Code::NOT_FOUND);

  // A property's configuration keeps its stored value and intent.
  ASSERT_TRUE(db_->Simple([&](sql::Tx& tx) -> Status {
    // The marks are written straight into the table, behind the repository's back. A configuration
    // change that stored the whole property from the repository's copy would overwrite them, and
    // the checks below would see it.
    auto e = tx.Exec(
        "UPDATE properties SET value = 'v', value_intent = 'i' WHERE thing_id = ? "
        "AND name = 'TEMP_1'",
        {id});
    return e ? Ok() : Fail(e.error());
  }));
  // The stored text is kept to be compared with the later one for a difference, so the test does
  // not depend on how an attribute's value is encoded.
  auto before = Query(
      "SELECT value FROM property_attributes WHERE thing_id = ? AND property_name = "
      "'TEMP_1' AND name = 'address'",
      {id});
  // One command that reaches two tables: title and unit are columns of the property's row, while
  // the address is a row in property_attributes.
  auto conf = Def(R"({"title":"Temp","unit":"K","maximum":90,"address":"7"})");
  ASSERT_EQ(Run(::cmd::ChangeConfigPropertiesType, id, "TEMP_1", &conf).code, Code::OK);
  auto prop = Query(
      "SELECT title, unit, value, value_intent FROM properties WHERE thing_id = ? AND name = ?",
      {id, std::string("TEMP_1")});
  ASSERT_EQ(prop.size(), 1u);
  EXPECT_EQ(prop[0].at(0).Text(), "Temp");
  EXPECT_EQ(prop[0].at(1).Text(), "K");
  EXPECT_EQ(prop[0].at(2).Text(), "v");
  EXPECT_EQ(prop[0].at(3).Text(), "i");
  // A write to a thing with a device stores the intent alone; the value waits for the agent.
  google::protobuf::Value seven = utils::ToValue(7);
  ASSERT_EQ(Run(::cmd::WritePropertyType, id, "TEMP_1", &seven).code, Code::OK);
  auto written = Query("SELECT value, value_intent FROM properties WHERE thing_id = ? AND name = ?",
                       {id, std::string("TEMP_1")});
  EXPECT_EQ(written.at(0).at(0).Text(), "v");
  // The mark "i" must be replaced by a real intent and not just cleared, hence the two checks,
  // while the value keeps its mark "v".
  EXPECT_NE(written.at(0).at(1).Text(), "i");
  EXPECT_NE(written.at(0).at(1).Text(), "");
  auto after = Query(
      "SELECT value FROM property_attributes WHERE thing_id = ? AND property_name = "
      "'TEMP_1' AND name = 'address'",
      {id});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.at(0).at(0).Text(), before.at(0).at(0).Text());
  // The property was created with area, address and quantity. Three rows after the change show
  // that the new address replaced the old row and was not added as a fourth.
  EXPECT_EQ(Query("SELECT name FROM property_attributes WHERE thing_id = ? AND property_name = "
                  "'TEMP_1'",
                  {id})
                .size(),
            3u);

  auto config_before = Query(
      "SELECT value FROM thing_attributes WHERE thing_id = ? AND name = 'configuration'", {id});
  // Thing-wide: one attribute changed, one removed (null), one added.
  auto thing_conf = Def(R"({"configuration":{"slaveId":2},"sampling_interval":null,"links":[]})");
  Answer tc = Run(::cmd::ChangeConfigPropertiesType, id, "", &thing_conf, "gateway");
  ASSERT_EQ(tc.code, Code::OK) << tc.msg;
  auto attrs = Query("SELECT name FROM thing_attributes WHERE thing_id = ? ORDER BY name", {id});
  // Exactly two rows: a null in the command must remove sampling_interval, not store an empty
  // attribute under that name.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].at(0).Text(), "configuration");
  EXPECT_EQ(attrs[1].at(0).Text(), "links");
  EXPECT_NE(config_before.at(0).at(0).Text(),
            Query("SELECT value FROM thing_attributes WHERE thing_id = ? AND name = "
                  "'configuration'",
                  {id})
                .at(0)
                .at(0)
                .Text());
  auto thing_row = Query("SELECT tenant_id, version FROM things WHERE id = ?", {id});
  EXPECT_EQ(thing_row[0].at(0).Uint(), 1u);
  // The row and the repository must agree on the version, since the next command numbers its
  // events from the repository's copy.
  EXPECT_EQ(thing_row[0].at(1).Uint(), repo_->Get(id)->Version);

  // An action item is inserted when scheduled and updated when cancelled.
  ClearPublished();
  ASSERT_EQ(Run(::cmd::ScheduleActionType, id, "connect").code, Code::OK);
  auto scheduled = Published();
  ASSERT_EQ(scheduled.size(), 1u);
  // The id of the action item is made during execution and is not part of the answer. The event is
  // where the test finds it, to name the item in the cancellation.
  api::ActionRequested requested;
  ASSERT_TRUE(requested.ParseFromString(scheduled[0].event()));
  auto items = Query("SELECT status FROM action_items WHERE thing_id = ?", {id});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at(0).Text(), "pending");
  google::protobuf::Value item_id = utils::ToValue(requested.action_id());
  ASSERT_EQ(Run(::cmd::CancelActionType, id, "connect", &item_id).code, Code::OK);
  items = Query("SELECT status, completion_time FROM action_items WHERE thing_id = ?", {id});
  // Still one row, so the cancellation changed the scheduled item and did not add a second.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at(0).Text(), "canceled");
  EXPECT_NE(items[0].at(1).Int(), 0);
  // A second cancellation is the caller's mistake and changes nothing.
  ClearPublished();
  Answer again = Run(::cmd::CancelActionType, id, "connect", &item_id);
  EXPECT_EQ(again.code, Code::INVALID_ARGUMENT);
  EXPECT_EQ(again.msg, "action item already closed. current state: canceled");
  EXPECT_TRUE(Published().empty());
}

TEST_P(ExecutorTest, CloneAndDelete) {
  uint64_t id = Create(R"({"@type":["virtual.virtual"],"name":"pump"})");
  auto prop = Def(R"({"name":"s8","type":"int8"})");
  ASSERT_EQ(Run(::cmd::CreatePropertyType, id, "", &prop).code, Code::OK);
  auto name = Def(R"({"name":"pump2"})");
  ClearPublished();
  Answer clone = Run(::cmd::CloneThingType, id, "", &name);
  ASSERT_EQ(clone.code, Code::OK) << clone.msg;
  // Persistence replaces the id in the command, so the answer names the clone although the command
  // was sent to the source.
  EXPECT_NE(clone.id.thingid(), id);
  auto events = Published();
  // The source stands at version 2 after its creation and its property, so the clone's two events
  // start at 3.
  ASSERT_EQ(events.size(), 2u);
  // The clone's events follow the source's version.
  EXPECT_EQ(events[0].version(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.id().thingid(), clone.id.thingid());
  EXPECT_EQ(Query("SELECT name FROM properties WHERE thing_id = ?", {clone.id.thingid()}).size(),
            1u);

  // Deleting the clone must take its property rows along and remove it from the repository too; a
  // thing left there would still accept commands.
  ASSERT_EQ(Run(::cmd::DeleteThingType, clone.id.thingid(), "").code, Code::OK);
  EXPECT_TRUE(Query("SELECT id FROM things WHERE id = ?", {clone.id.thingid()}).empty());
  EXPECT_TRUE(
      Query("SELECT name FROM properties WHERE thing_id = ?", {clone.id.thingid()}).empty());
  EXPECT_FALSE(repo_->Get(clone.id.thingid()));
}

// The cases run in order on one thing and build on each other: the property must exist before it
// is written and configured, and the deletion has to come last. The new names differ from each
// other and from "pump", because a name already taken would be refused.
TEST_P(ExecutorTest, OnlyCommandsThatChangeWhatAPermissionReadsMoveTheGeneration) {
  uint64_t id = Create(R"({"@type":["virtual.virtual"],"name":"pump"})");
  auto prop = Def(R"({"name":"s8","type":"int8"})");
  auto title = Def(R"({"title":"Pump"})");
  auto rename = Def(R"({"name":"pump2"})");
  auto prop_conf = Def(R"({"title":"Level"})");
  auto clone = Def(R"({"name":"pump3"})");
  google::protobuf::Value seven = utils::ToValue(7);
  struct Case {
    const char* what;
    ::cmd::CommandType type;
    std::string name;
    const google::protobuf::Message* payload;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"property created", ::cmd::CreatePropertyType, "", &prop, false},
      {"value written", ::cmd::WritePropertyType, "s8", &seven, false},
      {"property configured", ::cmd::ChangeConfigPropertiesType, "s8", &prop_conf, false},
      {"thing retitled", ::cmd::ChangeConfigPropertiesType, "", &title, false},
      {"thing renamed", ::cmd::ChangeConfigPropertiesType, "", &rename, true},
      {"thing cloned", ::cmd::CloneThingType, "", &clone, true},
      {"thing deleted", ::cmd::DeleteThingType, "", nullptr, true},
  };
  for (const auto& c : cases) {
    // Read anew before each case, as the counter is shared by the process and earlier commands may
    // have moved it.
    const uint64_t before = database::models::writes::PermissionGeneration();
    Answer a = Run(c.type, id, c.name, c.payload);
    ASSERT_EQ(a.code, Code::OK) << c.what << ": " << a.msg;
    // Comparing the two booleans checks both directions: a rename, clone or deletion must raise
    // the counter, and the other commands must leave it alone. How far it rises does not matter.
    EXPECT_EQ(database::models::writes::PermissionGeneration() > before, c.moves) << c.what;
  }
}

// Seven commands go through one RunGroup, with refusals placed between successes. Each refusal
// must leave its neighbours' changes in place, and later commands must see what earlier ones of
// the same group did.
TEST_P(ExecutorTest, AGroupStoresEachCommandOrNoneOfItAndPublishesOnlyWhatWasStored) {
  uint64_t pump = Create(R"({"@type":["virtual.virtual"],"name":"pump"})");
  uint64_t valve = Create(R"({"@type":["virtual.virtual"],"name":"valve"})");
  auto prop = Def(R"({"name":"s8","type":"int8"})");
  ASSERT_EQ(Run(::cmd::CreatePropertyType, pump, "", &prop).code, Code::OK);
  ASSERT_EQ(Run(::cmd::CreatePropertyType, valve, "", &prop).code, Code::OK);
  ClearPublished();

  google::protobuf::Value one = utils::ToValue(1), two = utils::ToValue(2),
                          big = utils::ToValue(300);
  auto dup = Def(R"({"@type":["virtual.virtual"],"name":"tank"})");
  // Keeps the request next to the code expected for it. The request has to outlive the run,
  // because the id of the created thing is read from it afterwards.
  struct Step {
    CommandRequest request;
    Code code;
  };
  std::vector<Step> steps;
  steps.push_back({Request(::cmd::WritePropertyType, pump, "s8", &one), Code::OK});
  steps.push_back({Request(::cmd::DeleteThingType, valve, ""), Code::OK});
  // The thing was deleted earlier in the same group.
  steps.push_back({Request(::cmd::WritePropertyType, valve, "s8", &one), Code::NOT_FOUND});
  steps.push_back({Request(::cmd::CreateThingType, 0, "", &dup), Code::OK});
  // Refused by the database inside the group (the name was just taken): only it is undone.
  steps.push_back({Request(::cmd::CreateThingType, 0, "", &dup), Code::ALREADY_EXISTS});
  steps.push_back({Request(::cmd::WritePropertyType, pump, "s8", &big), Code::INVALID_ARGUMENT});
  // A second write to one thing follows the first: its version goes on from it.
  steps.push_back({Request(::cmd::WritePropertyType, pump, "s8", &two), Code::OK});
  // The pointers are taken once `steps` is complete; a later push_back could move the requests and
  // leave them dangling.
  std::vector<CommandRequest*> group;
  for (auto& s : steps) group.push_back(&s.request);
  auto failures = exec_->RunGroup(group);
  ASSERT_EQ(failures.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    // An empty entry means the command was done. An error without a code counts as UNKNOWN and so
    // cannot pass for an expected refusal.
    Code code = failures[i] ? CodeOf(*failures[i]).value_or(Code::UNKNOWN) : Code::OK;
    EXPECT_EQ(code, steps[i].code) << i << " " << (failures[i] ? failures[i]->Text() : "");
  }

  auto reloaded = model::NewRepository({model::WithDatabaseData(*db_)});
  ASSERT_TRUE(reloaded);
  auto stored = (*reloaded)->Get(pump);
  ASSERT_TRUE(stored);
  // The value of the last write, 2, has to win both here, in what was stored, and in the
  // repository below.
  EXPECT_EQ(stored->Properties.at("s8").Value->number_value(), 2);
  // SQLite may give the deleted valve's id to the tank made after it: things go by name here.
  EXPECT_TRUE(Query("SELECT id FROM things WHERE name = 'valve'").empty());
  // One tank: undoing the second creation must not take the first one with it, though both ran in
  // the same transaction.
  EXPECT_EQ(Query("SELECT id FROM things WHERE name = 'tank'").size(), 1u);
  EXPECT_EQ(repo_->Get(pump)->Properties.at("s8").Value->number_value(), 2);
  auto held = repo_->Get(valve);
  EXPECT_TRUE(!held || held->Name == "tank");

  // Events of the stored commands only, in the group's order, versions going on per thing.
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // thing, version
  for (const auto& e : Published()) {
    // Only the closing event of each command is kept, so the list has one pair per stored command,
    // carrying the version that command ended on.
    if (e.last_event()) seen.emplace_back(e.id().thingid(), e.version());
  }
  const uint64_t tank = steps[3].request.Command.id().thingid();
  ASSERT_NE(tank, 0u);
  // Pump stood at 2, so its first write gives 3 to 5 and its second 6 to 8; the refused 300 in
  // between used no number. Valve also stood at 2 and its deletion is 3. The new tank has one
  // event, version 1. The three refused commands do not appear.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {pump, 5}, {valve, 3}, {tank, 1}, {pump, 8}};
  EXPECT_EQ(seen, want);
}

TEST_P(ExecutorTest, ACommandOutsideAGroupThatThrewWritesInATransactionOfItsOwn) {
  WotDatabase persistence(db_);
  // InGroup must turn the exception into a failure and forget its transaction. If it still pointed
  // to the ended one, the UpdateDatabase call below would try to join it.
  EXPECT_FALSE(persistence.InGroup([]() -> Status { throw std::runtime_error("broken"); }));
  CommandRequest r = Request(::cmd::CreateThingType, 0, "");
  // Persistence is called here without the executor, so the test fills in the thing to be stored
  // by hand.
  r.Thing = wot::NewThing(0);
  r.Thing.Name = "after";
  r.Thing.Type = {"virtual.virtual"};
  std::vector<event::Event> events;
  ASSERT_TRUE(persistence.UpdateDatabase(r, events));
  EXPECT_EQ(Query("SELECT id FROM things WHERE name = 'after'").size(), 1u);
}

// gtest uses the back-end's name as the suffix of the test name, so each must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ExecutorTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::commander::internal
