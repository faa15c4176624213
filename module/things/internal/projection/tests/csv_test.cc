/*
 * Tests the CSV export and import against a projection that holds two things. The commander only
 * records commands, so what an import did is judged by the commands sent, the failures returned,
 * and the names and ids the import asked about. CsvTest supplies the projection and the access
 * callbacks, and Row builds the data lines. One test feeds an event back from a second thread to
 * play a concurrent import.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/model/wot/errors.h"
#include "common/model/wot/tests/events.h"
#include "module/things/internal/projection/errors.h"
#include "module/things/internal/projection/projection.h"
#include "module/things/internal/projection/testing/stored.h"

namespace veyra::module::things::projection {
namespace {

namespace wot = model::wot;
using wot::testing::J;

// Nine fixed columns and ten attributes, 19 in all. Row fills its cells in this order.
constexpr const char* kHeader =
    "thing;thing-type;property;type;minimum;maximum;unit;read-only;title;attribute0;attribute1;"
    "attribute2;attribute3;attribute4;attribute5;attribute6;attribute7;attribute8;attribute9";

// A row of 19 cells from the first ones given.
std::string Row(std::vector<std::string> cells, char delimiter = ';') {
  // Missing cells at the end become empty ones, so a test gives only as many as it needs. Cells
  // are not quoted and must not contain the delimiter; "a,b" is fine with the default semicolon.
  cells.resize(19);
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? std::string(1, delimiter) : "") + cells[i];
  return out + "\r\n";
}

// Two stored things: "tank" with the property "level", and "pump" of two types. Commands are
// recorded and answered as done; the import runs with "async", so nothing waits for events.
class CsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wot::Thing pump = wot::NewThing(2);
    pump.Name = "pump";
    // Stored in this order on purpose for the tests: a row giving "a,b" matches, while one giving
    // just "a" does not.
    pump.Type = {"b", "a"};
    auto p = Projection::New(commander_.Func(), {model::WithThings({testing::Tank(), pump})},
                             nullptr, boot::NewLogger().Named("things"),
                             [] { return Duration(std::chrono::seconds(5)); });
    ASSERT_TRUE(p) << p.error().Text();
    projection_ = std::move(*p);
    // Records each look-up, so that tests can count them. "broken" is a look-up that itself fails,
    // in contrast to an unknown name, which is merely not found.
    access_.resolve = [this](const std::string& name, uint64_t tenant) -> Result<uint64_t> {
      resolved_.push_back(name);
      EXPECT_EQ(tenant, 4u);
      if (name == "tank") return 1;
      if (name == "pump") return 2;
      if (name == "broken") return Fail("no connection");
      return Fail(wot::kErrNotFound);
    };
    access_.may_configure = [this](uint64_t id) -> Status {
      // Recorded before the verdict, so refused questions are counted too.
      asked_.push_back(id);
      if (forbidden_.count(id)) return Fail(kErrForbidden);
      return Ok();
    };
  }

  Status Import(const std::string& file, const Context& ctx = Context::Background()) {
    std::istringstream in(file);
    return projection_->ProcessCSV(Params(Params::Map{{"async", {""}}}), in, ctx, 4, access_);
  }

  std::vector<::cmd::CommandType> SentTypes() {
    std::vector<::cmd::CommandType> out;
    for (const auto& c : commander_.Sent()) out.push_back(c.type());
    return out;
  }

  std::unique_ptr<Projection> projection_;
  CsvAccess access_;
  std::vector<std::string> resolved_;
  std::vector<uint64_t> asked_;
  std::set<uint64_t> forbidden_;
  testing::RecordingCommander commander_;
};

// The repeated id 2 adds nothing, and "pump" has no properties and so no row, which leaves the
// single row of "tank". The file starts with the UTF-8 byte order mark, and the interval 1000000
// is written as 1e+06.
TEST_F(CsvTest, Export) {
  auto file = projection_->ThingsPropertiesToCSV(Params(Params::Map{{"ids", {"2", "1", "2"}}}));
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(*file, "\xEF\xBB\xBF" + std::string(kHeader) + "\r\n" +
                       Row({"tank", "virtual.virtual", "level", "float64", "0.5", "", "", "false",
                            "", "interval=1e+06"}));
  // One unknown id fails the export, although thing 1 exists.
  EXPECT_TRUE(projection_->ThingsPropertiesToCSV(Params(Params::Map{{"ids", {"1", "9"}}}))
                  .error()
                  .Is(wot::kErrNotFound));
  EXPECT_TRUE(projection_->ThingsPropertiesToCSV(Params(Params::Map{{"ids", {"x"}}}))
                  .error()
                  .Is(kErrInvalidId));
}

TEST_F(CsvTest, AnExportImportedAgainChangesNothing) {
  auto file = projection_->ThingsPropertiesToCSV(Params(Params::Map{{"ids", {"1", "2"}}}));
  ASSERT_TRUE(file);
  EXPECT_TRUE(Import(*file));
  EXPECT_TRUE(SentTypes().empty());
  // Permission is not asked for either, since no row asks for a change.
  EXPECT_TRUE(asked_.empty());
}

TEST_F(CsvTest, WholeFileFailures) {
  const std::string row = Row({"tank", "virtual.virtual", "new1", "int32"});
  struct Case {
    const char* name;
    std::string file;
    const char* want;
    size_t sent;  // commands of the rows before the failure
  } cases[] = {
      {"empty", "", "EOF", 0},
      {"another first column", "type;thing\r\n", "faulty header of csv", 0},
      {"blanks after the mark push the delimiter out", "\xEF\xBB\xBF  thing;x\r\n",
       "faulty header of csv", 0},
      {"missing column", "thing;thing-type;property;type\r\ntank;virtual.virtual;x;int32\r\n",
       "missing columns in header: minimum, maximum, unit, read-only, title, attribute0, "
       "attribute1, attribute2, attribute3, attribute4, attribute5, attribute6, attribute7, "
       "attribute8, attribute9",
       0},
      {"extra cell on line 3", std::string(kHeader) + "\r\n" + row + "a;" + row,
       "record on line 3: wrong number of fields", 1},
      {"read-only that is no boolean",
       std::string(kHeader) + "\r\n" + row +
           Row({"tank", "virtual.virtual", "x", "int32", "", "", "", "yes"}),
       "read-only: \"yes\" is not a boolean", 1},
      {"bound that is no number", std::string(kHeader) + "\r\n" + Row({"tank", "", "", "", "x"}),
       "minimum: \"x\" is not a number", 0},
  };
  for (const auto& c : cases) {
    // Each case counts only its own commands.
    commander_.Clear();
    auto st = Import(c.file);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_EQ(SentTypes().size(), c.sent) << c.name;
  }
  // A header alone, here with a comma and the mark, is an import of nothing.
  EXPECT_TRUE(Import("\xEF\xBB\xBFthing,thing-type\r\n"));
  // The recorder was last cleared before the final case above, which sends nothing, so the count
  // is that of this import.
  EXPECT_TRUE(SentTypes().empty());
}

TEST_F(CsvTest, RowFailuresAreCollectedAndTheOtherRowsGoOn) {
  // Thing 1 is "tank", so its rows fail as soon as they would change something. Row 5 only repeats
  // the stored minimum of 0.5 and leaves the type blank, so it passes without permission.
  forbidden_ = {1};
  std::string file = std::string(kHeader) + "\n" +
                     Row({"pump", "a", "x", "int32"}) +                      // 1: wrong type
                     Row({"tank", "virtual.virtual", "level", "int32"}) +    // 2: forbidden
                     Row({"pump", "a,b", "x", "int32"}) +                    // 3: created
                     Row({"tank", "virtual.virtual", "other", "int32"}) +    // 4: forbidden
                     Row({"tank", "virtual.virtual", "level", "", "0.5"}) +  // 5: unchanged
                     Row({"broken", "virtual.virtual", "x"});                // 6: no look-up
  auto st = Import(file);
  ASSERT_FALSE(st);
  // Here the lines are counted from the first row after the header, and the failures carry a
  // number of their own in front.
  EXPECT_EQ(st.error().Text(),
            "4 Errors: 1: line 1: wrong thing type; 2: line 2: forbidden; 3: line 4: forbidden; "
            "4: line 6: no connection;");
  // The failure keeps its identity under the added line prefix, so callers can still test for it.
  EXPECT_TRUE(st.error().Parts().at(0).Is(kErrWrongThingType));
  EXPECT_EQ(SentTypes(), std::vector<::cmd::CommandType>{::cmd::CreatePropertyType});
  // Each thing is looked up and asked for once.
  EXPECT_EQ(resolved_, (std::vector<std::string>{"pump", "tank", "broken"}));
  // Row 1 fails on its type before permission is asked, so "tank" in row 2 is the first question
  // and "pump" in row 3 the second. The refusal for "tank" is remembered for row 4.
  EXPECT_EQ(asked_, (std::vector<uint64_t>{1, 2}));

  // One failing row is that failure alone.
  st = Import(std::string(kHeader) + "\n" + Row({"pump", "a", "x", "int32"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "line 1: wrong thing type");
}

// The first row changes a stored property, the second names an unknown thing and so first creates
// it.
TEST_F(CsvTest, ChangesAndNewThings) {
  std::string file =
      std::string(kHeader) + "\n" +
      Row({"tank", "virtual.virtual", "level", "", "0.5", "", "", "", "", "interval=5"}) +
      Row({"fresh", "virtual.virtual,extra", "p", "int32"});
  auto st = Import(file);
  // The new thing is not in the projection yet when the import does not wait for its events.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "line 2: not found");
  auto sent = commander_.Sent();
  // One change and one creation. No property command follows for "fresh", because its row failed
  // when the new thing was not found.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type(), ::cmd::ChangeConfigPropertiesType);
  EXPECT_EQ(sent[0].id().thingid(), 1u);
  EXPECT_EQ(sent[0].id().name(), "level");
  google::protobuf::Struct change;
  ASSERT_TRUE(change.ParseFromString(sent[0].command()));
  // The row also gives the minimum 0.5, but that equals the stored one, so only the interval is
  // sent.
  EXPECT_EQ(change.fields().size(), 1u);
  EXPECT_EQ(change.fields().at("interval").number_value(), 5);
  EXPECT_EQ(sent[1].type(), ::cmd::CreateThingType);
  EXPECT_EQ(sent[1].metadata().tenantid(), 4u);
  google::protobuf::Struct created;
  ASSERT_TRUE(created.ParseFromString(sent[1].command()));
  // The cell "virtual.virtual,extra" is split at the comma into two types.
  EXPECT_EQ(created.fields().at("@type").list_value().values_size(), 2);
  // Permission is asked for the stored thing alone, not for the one this import creates.
  EXPECT_EQ(asked_, std::vector<uint64_t>{1});
}

// Another import creates "twin" first: the creation is refused, the name is looked up again until
// the projection holds the thing, and the row applies to it as to one that was there.
TEST_F(CsvTest, AThingMadeMeanwhileIsLookedUpAgain) {
  bool made = false;
  access_.resolve = [&](const std::string& name, uint64_t) -> Result<uint64_t> {
    resolved_.push_back(name);
    // From the refusal on, the look-up knows id 3, possibly before the projection does. The row
    // can only be applied once the event below has arrived.
    if (made) return 3;
    return Fail(wot::kErrNotFound);
  };
  std::thread other;
  commander_.conflict = [&](const ::cmd::Command& cmd) {
    if (cmd.type() != ::cmd::CreateThingType) return false;
    made = true;
    // Its event reaches the projection only after the refusal.
    other = std::thread([this, description = cmd.command()] {
      // The creation command's payload serves as the event's body. The thread has its own copy,
      // since it may still run after the command is gone.
      auto core = std::make_shared<::event::Event>();
      core->set_type(::event::ThingCreatedType);
      core->mutable_id()->set_thingid(3);
      core->set_event(description);
      core->set_last_event(true);
      projection_->Handle(core);
    });
    return true;
  };
  auto st = Import(std::string(kHeader) + "\n" + Row({"twin", "virtual.virtual", "p", "int32"}));
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable ends the process.
  other.join();
  ASSERT_TRUE(st) << st.error().Text();
  // Looked up before the creation and again (until the projection holds it) after it.
  EXPECT_GE(resolved_.size(), 2u);
  // The refused creation is listed too, because the commander records a command before it answers.
  EXPECT_EQ(SentTypes(),
            (std::vector<::cmd::CommandType>{::cmd::CreateThingType, ::cmd::CreatePropertyType}));
  EXPECT_EQ(commander_.Sent().back().id().thingid(), 3u);
  // The thing came from elsewhere, so unlike one created by this import it needs permission.
  EXPECT_EQ(asked_, std::vector<uint64_t>{3});
}

TEST_F(CsvTest, AnEndedContextStopsTheImport) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Stopping early is reported as success, not as a failure; the row would otherwise have asked
  // for a new property.
  EXPECT_TRUE(Import(std::string(kHeader) + "\n" + Row({"tank", "", "new", "int32"}), ctx));
  EXPECT_TRUE(SentTypes().empty());
}

}  // namespace
}  // namespace veyra::module::things::projection
