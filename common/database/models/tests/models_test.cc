/*
 * Checks how single values become text and back, how records read and write JSON and run their
 * hooks around a save and a load, and how whole things pass through a real database. The first
 * groups call the functions directly and need no database. SchemaTest gets a scratch database,
 * migrates the tables in SetUp and runs once for each back-end the fixture offers. Inside its
 * lambdas a database error travels out as a Status, and the ASSERT after the lambda reports it.
 * The last test compares SQL Server statements as text, without running them.
 */
#include "common/database/models/models.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "common/database/models/encoding.h"
#include "common/database/models/identity.h"
#include "common/database/models/records.h"
#include "common/database/models/transform.h"
#include "platform/base/input_limits.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/testing/fixture.h"

namespace veyra::database::models {
namespace {

TEST(Encoding, SecretScramble) {
  // The characters at even positions come first, then those at odd ones: "abcdef" gives "ace" and
  // "bdf", and the joined text is then base64 encoded.
  EXPECT_EQ(ScrambleSecret("abcdef"), Base64Encode("acebdf"));
  for (size_t n : {32u, 48u}) {
    std::string secret;
    // From i = 18 on the bytes are above 127 (18 * 7 + 3 = 129), and from i = 37 on they wrap (262
    // becomes 6), so the round trip is not limited to plain text.
    for (size_t i = 0; i < n; ++i) secret += static_cast<char>(i * 7 + 3);
    auto back = UnscrambleSecret(ScrambleSecret(secret));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, secret);
  }
  // A stored secret that is no base64 fails every load of the row.
  App app;
  app.Secret = "not base64!";
  EXPECT_FALSE(app.AfterLoad());
  // The failed hook leaves the stored text as it was instead of putting half-decoded bytes in its
  // place.
  EXPECT_EQ(app.Secret, "not base64!");
}

TEST(Encoding, Base64) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // Two groups of four: "Zm9v" is "foo", and "Yg==" is the single byte "b" with its padding.
  EXPECT_EQ(*Base64Decode("Zm9vYg=="), "foob");
  // The same text without its padding is refused, as six characters do not fill whole groups of
  // four.
  EXPECT_FALSE(Base64Decode("Zm9vYg"));
  EXPECT_FALSE(Base64Decode("Zm9v!mFy"));
  // Lenient decoding keeps what it read before the error.
  EXPECT_EQ(Base64DecodeLenient("Zm9v!mFy"), "foo");
}

TEST(Encoding, StoredValuesAndThingTypes) {
  EXPECT_EQ(EncodeValue(std::nullopt), "");
  // There are two layers here: the outer result tells whether the text could be read, the inner
  // optional whether it held a value. The empty text reads without error and holds none.
  auto none = DecodeValue("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  google::protobuf::Value v;
  v.set_number_value(21.5);
  auto back = DecodeValue(EncodeValue(v));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->number_value(), 21.5);
  // A value without a kind has no bytes, so it is stored like no value at all.
  EXPECT_EQ(EncodeValue(google::protobuf::Value()), "");
  // The text is sound base64, but its three bytes are no complete protobuf message, so it is the
  // second step of decoding that fails.
  EXPECT_FALSE(DecodeValue(Base64Encode("\xff\xff\xff")));
  // A value stored under a higher nesting limit than today's still reads back whole.
  google::protobuf::Value deep;
  deep.set_string_value("bottom");
  // Each round wraps the value in one more list, which puts the string twice as deep as the
  // default limit.
  for (int i = 0; i < 2 * kDefaultMaxNesting; ++i) {
    google::protobuf::Value outer;
    *outer.mutable_list_value()->add_values() = std::move(deep);
    // The old value was moved into the list's element, so `deep` has to be filled again before the
    // next round.
    deep = std::move(outer);
  }
  auto stored = DecodeValue(EncodeValue(deep));
  ASSERT_TRUE(stored && stored->has_value());
  // Protobuf messages have no operator==, so their serialized bytes are compared.
  EXPECT_EQ((*stored)->SerializeAsString(), deep.SerializeAsString());

  EXPECT_EQ(SplitThingTypes("a;b"), (std::vector<std::string>{"a", "b"}));
  // The empty text splits into a list with one empty type, not into an empty list. Code that
  // counts types has to expect this.
  EXPECT_EQ(SplitThingTypes(""), (std::vector<std::string>{""}));
  EXPECT_EQ(JoinThingTypes({"a", "b"}), "a;b");
}

// Rows that agree in every definition text share one definition; a row that differs in any one
// of them, or only in where one text ends and the next begins, gets its own. Values never count.
TEST(Transform, DefinitionTableSharesOnlyEqualDefinitions) {
  google::protobuf::Value five;
  five.set_number_value(5);
  Properties base;
  base.Name = "temp";
  base.Title = "T";
  base.Type = "float64";
  base.Unit = "K";
  base.Minimum = EncodeValue(five);
  base.Attributes.resize(1);
  base.Attributes[0].Name = "a";
  base.Attributes[0].Value = EncodeValue(five);
  using Change = void (*)(Properties&);
  // Each change is applied to a fresh copy of the base row, and its name goes into the trace of a
  // failed check.
  const std::pair<const char*, Change> variants[] = {
      {"name", [](Properties& r) { r.Name = "other"; }},
      {"title", [](Properties& r) { r.Title = "U"; }},
      {"title and description split elsewhere",
       [](Properties& r) {
         // The base has the title "T" and no description. Joined without lengths, both rows would
         // give the same text, so this entry fails if the key loses its length prefixes.
         r.Title = "";
         r.Description = "T";
       }},
      {"description", [](Properties& r) { r.Description = "d"; }},
      {"unit", [](Properties& r) { r.Unit = ""; }},
      {"read-only", [](Properties& r) { r.ReadOnly = true; }},
      {"type", [](Properties& r) { r.Type = "int32"; }},
      {"minimum", [](Properties& r) { r.Minimum = ""; }},
      {"maximum", [](Properties& r) { r.Maximum = r.Minimum; }},
      {"attribute name", [](Properties& r) { r.Attributes[0].Name = "b"; }},
      {"attribute value", [](Properties& r) { r.Attributes[0].Value = ""; }},
      {"one more attribute",
       [](Properties& r) {
         r.Attributes.push_back(r.Attributes[0]);
         r.Attributes.back().Name = "c";
       }},
  };
  DefinitionTable table;
  const auto shared = table.Definition(base);
  Properties same = base;
  // The thing, the value and the times belong to a property's state, not to its definition, so
  // changing them must lead to the same shared object.
  same.ThingID = 9;
  same.Value = EncodeValue(five);
  same.LastReceivedTime = 4;
  // This compares pointers: the table has to return the very same object, not an equal copy.
  EXPECT_EQ(table.Definition(same), shared);
  EXPECT_EQ(shared->Unit, "K");
  EXPECT_EQ(shared->Minimum->number_value(), 5);
  for (const auto& [name, change] : variants) {
    SCOPED_TRACE(name);
    Properties row = base;
    change(row);
    const auto d = table.Definition(row);
    EXPECT_NE(d, shared);
    // Asking again for the same row must find the entry just made. The size check after the loop
    // counts on this.
    EXPECT_EQ(table.Definition(row), d);
    // A definition made without the table is the yardstick: sharing must not change what a row
    // means.
    const wot::PropertyDefinition fresh = TransformPropertyDefinitionFromGorm(row);
    EXPECT_EQ(d->Name, fresh.Name);
    EXPECT_EQ(d->Title, fresh.Title);
    EXPECT_EQ(d->Description, fresh.Description);
    EXPECT_EQ(d->Unit, fresh.Unit);
    EXPECT_EQ(d->ReadOnly, fresh.ReadOnly);
    EXPECT_EQ(d->Type, fresh.Type);
    EXPECT_EQ(d->Minimum.has_value(), fresh.Minimum.has_value());
    EXPECT_EQ(d->Maximum.has_value(), fresh.Maximum.has_value());
    EXPECT_EQ(d->Attributes.size(), fresh.Attributes.size());
  }
  // The twelve variants and the base row make 13 entries. The second requests and the row `same`
  // add none.
  EXPECT_EQ(table.size(), std::size(variants) + 1);

  // Things made with a table take their definitions from it.
  Things thing;
  thing.PropertyList = {base, same};
  // A thing keeps its properties in a map by name, so without a new name the second would replace
  // the first. The new name also calls for a definition the table does not have yet.
  thing.PropertyList[1].Name = "temp2";
  wot::Thing t = TransformThingFromGorm(thing, &table);
  EXPECT_EQ(t.Properties.at("temp").SharedDefinition(), shared);
  EXPECT_EQ(t.Properties.at("temp2").Value->number_value(), 5);
  // The table is asked after the transform, so it returns the entry that the transform added.
  EXPECT_EQ(t.Properties.at("temp2").SharedDefinition(), table.Definition(thing.PropertyList[1]));
}

TEST(Records, AgentStateJson) {
  struct Case {
    nlohmann::json in;
    StateType want;
  };
  // Letter case does not matter in a state's name. A number, an unknown name and null give 0, even
  // the number 3, which is what "connected" stands for.
  for (const auto& c : std::vector<Case>{{"connected", 3},
                                         {"CONNECTED", 3},
                                         {"process_exited", 17},
                                         {3, 0},
                                         {"online", 0},
                                         {nullptr, 0}}) {
    EXPECT_EQ(StateTypeFromJson(c.in), c.want) << c.in.dump();
  }
  EXPECT_EQ(StateTypeToJson(1), "unassigned");
  // A number without a name gives the empty text rather than an error.
  EXPECT_EQ(StateTypeToJson(99), "");
}

TEST(Records, AgentConfig) {
  Agents a;
  a.ID = 7;
  a.Token = "tok";
  // The stored config has an "id" of its own, which the record's ID replaces: "x" becomes "7", as
  // text. The token is added from the record as well.
  a.Config = R"({"debug": true, "id": "x", "port": 502})";
  auto c = a.GetConfig();
  EXPECT_EQ(c["debug"], true);
  EXPECT_EQ(c["port"], 502);
  EXPECT_EQ(c["token"], "tok");
  EXPECT_EQ(c["id"], "7");
  // Valid JSON that is no object counts as an empty config, which leaves the default debug flag
  // and the record's own token and id.
  a.Config = "[1, 2]";
  EXPECT_EQ(a.GetConfig(), (nlohmann::json{{"debug", false}, {"token", "tok"}, {"id", "7"}}));
}

TEST(Records, ReactionConfigEncoding) {
  EmailReactionConfig mail{"s", "m", "a@b.de", std::nullopt, "x@y.de"};
  WebHookReactionConfig hook{"http://h/?a=1&b=2", "POST", "<b>", {"Bearer t", std::nullopt, "ua"}};
  // The third case is no config at all, which has to survive the round trip too.
  for (const auto& cfg : {std::optional<ReactionConfig>(ReactionConfig{"email", mail}),
                          std::optional<ReactionConfig>(ReactionConfig{"hook", hook}),
                          std::optional<ReactionConfig>()}) {
    auto enc = EncodeReactionConfig(cfg);
    ASSERT_TRUE(enc);
    auto dec = DecodeReactionConfig(*enc);
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ(*dec, cfg);
  }
  // The stored JSON keeps '&', '<' and '>' as they are.
  auto hook_text = Base64DecodeLenient(*EncodeReactionConfig(ReactionConfig{"hook", hook}));
  EXPECT_NE(hook_text.find(R"("Url":"http://h/?a=1&b=2")"), std::string::npos) << hook_text;
  EXPECT_NE(hook_text.find(R"("Content":"<b>")"), std::string::npos) << hook_text;
  // A kind without data stores the empty text for a reaction and loads as that kind again;
  // a template cannot store it and cannot load an empty text.
  Reaction r;
  r.Type = "email";
  r.Config = ReactionConfig{"email", std::monostate{}};
  ASSERT_TRUE(r.BeforeSave());
  EXPECT_EQ(r.ConfigString, "");
  ASSERT_TRUE(r.AfterLoad());
  ASSERT_TRUE(r.Config.has_value());
  EXPECT_EQ(r.Config->kind, "email");
  EXPECT_FALSE(r.Config->HasData());
  EXPECT_FALSE(r.HasInterval);

  ReactionTemplate t;
  t.Config = ReactionConfig{"hook", std::monostate{}};
  EXPECT_FALSE(t.BeforeSave());
  t.ConfigString = "";
  EXPECT_FALSE(t.AfterLoad());
}

TEST(Records, ReactionJson) {
  Reaction r;
  ASSERT_TRUE(ReactionFromJson(
      R"({"title": "mail", "type": "email", "alarm_id": 3, "template_id": 0,
          "interval": {"initial": ["30s", "5m"], "repeat": "30m"}})",
      r));
  EXPECT_EQ(r.AlarmID, 3u);
  // A template_id of 0 means no template, while the alarm_id of 3 is taken as it is.
  EXPECT_FALSE(r.TemplateID.has_value());
  // The list is kept as compact JSON text, without the space that the input has after the comma.
  EXPECT_EQ(r.Intervals.InitialString, "[\"30s\",\"5m\"]");
  EXPECT_EQ(r.Intervals.Repeat, "30m");
  // The JSON names a type but has no config, so the reaction gets a config of that kind without
  // data, which is then saved as the empty text.
  ASSERT_TRUE(r.Config.has_value());
  EXPECT_FALSE(r.Config->HasData());
  ASSERT_TRUE(r.BeforeSave());
  EXPECT_EQ(r.ConfigString, "");

  Reaction hook;
  ASSERT_TRUE(ReactionFromJson(
      R"({"type": "hook", "interval": {"repeat": "1m"},
          "config": {"url": "http://x", "http_method": "POST", "header": {"user_agent": "v"}}})",
      hook));
  // A missing list is kept as the JSON text "null", not as the empty text.
  EXPECT_EQ(hook.Intervals.InitialString, "null");
  const auto& cfg = std::get<WebHookReactionConfig>(hook.Config->data);
  EXPECT_EQ(cfg.Url, "http://x");
  EXPECT_EQ(cfg.Header.UserAgent, "v");
  EXPECT_FALSE(cfg.Content.has_value());

  // Failures change nothing.
  Reaction kept = hook;
  // The "10" lacks a unit such as the "s" in "30s", so the interval is refused and the whole call
  // fails.
  EXPECT_FALSE(ReactionFromJson(R"({"type": "hook", "interval": {"initial": ["10"]}})", kept));
  EXPECT_FALSE(ReactionFromJson("{", kept));
  EXPECT_EQ(kept.Intervals.InitialString, "null");

  ReactionTemplate t;
  ASSERT_TRUE(ReactionTemplateFromJson(R"({"title": "x", "type": "other"})", t));
  // The type "other" is accepted, but it yields no config.
  EXPECT_FALSE(t.Config.has_value());
}

TEST(Records, UserRoleOperations) {
  Roles a, b, admin;
  a.Name = "a";
  b.Name = "b";
  admin.Name = "super-admin";
  Groups g;
  g.RoleList = {a, b};
  Users u;
  u.RoleList = {a, admin};
  u.GroupList = {g};
  // The user's two roles and the group's two are put together without removing duplicates, so "a"
  // counts twice.
  EXPECT_EQ(u.CompileAllRoles().size(), 4u);
  // Here each name appears once, the user's own roles before the one that comes from the group.
  EXPECT_EQ(u.AllRolesToString(), (std::vector<std::string>{"a", "super-admin", "b"}));
  EXPECT_TRUE(u.ContainsRole("SUPER-ADMIN"));
  EXPECT_TRUE(u.ContainsGroupRole("B"));
  AppTokens token;
  token.ID = "app-1";
  token.Token = "secret-token";
  u.AppTokenList = {token};
  // A token is found by its ID or by its secret text. The whole text has to match, so "app" does
  // not find "app-1".
  EXPECT_TRUE(u.HasAppToken("app-1"));
  EXPECT_TRUE(u.HasAppToken("secret-token"));
  EXPECT_FALSE(u.HasAppToken("app"));
}

class SchemaTest : public sql::testing::ScratchTest {
 protected:
  void SetUp() override {
    sql::testing::ScratchTest::SetUp();
    // A fatal failure in the base SetUp ends that function but not this one. Without this check
    // the migration would go on with a database that may not be open.
    if (HasFatalFailure()) return;
    auto s = db_->Transaction(Context::Background(),
                              [](sql::Tx& tx) { return sql::AutoMigrate(tx, AllTables(), {}); });
    ASSERT_TRUE(s) << s.error().Text();
  }
};

TEST_P(SchemaTest, EveryTableWithItsIndexesAndKeys) {
  auto s = db_->Simple([](sql::Tx& tx) -> Status {
    bool lite = tx.dialect() == sql::Dialect::kSqlite;
    // SQLite makes sqlite_sequence itself to keep its AUTOINCREMENT counters, so that table must
    // not be counted. The other query reads MySQL's catalog for the current database.
    auto tables = tx.Query(lite ? "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                  "name <> 'sqlite_sequence'"
                                : "SELECT table_name FROM information_schema.tables WHERE "
                                  "table_schema = DATABASE()");
    // The ASSERT macros return without a value, which a lambda returning Status does not allow. A
    // failed query is therefore passed out and reported after the call.
    if (!tables) return Fail(tables.error());
    EXPECT_EQ(tables->size(), 37u);
    auto idx = tx.Query(lite ? "SELECT name FROM sqlite_master WHERE type = 'index'"
                             : "SELECT DISTINCT index_name FROM information_schema.statistics "
                               "WHERE table_schema = DATABASE()");
    if (!idx) return Fail(idx.error());
    std::set<std::string> names;
    for (const auto& r : *idx) names.insert(r.at(0).Text());
    // The test looks just for these names, so further indexes, such as those SQLite makes by
    // itself for unique columns, do not disturb it.
    for (const char* want : {"idx_tenant_user", "idx_tenant_group", "idx_tenant_role",
                             "idx_tenant_thing", "idx_tenant_agent", "idx_tenant_workflow",
                             "idx_tenant_webapps", "idx_tenant_templates", "idx_app_tokens_token",
                             "idx_refresh_tokens_token", "idx_agents_token", "ui_triggers_level"}) {
      EXPECT_TRUE(names.count(want)) << want;
    }
    // A migration over complete tables changes nothing and does not fail.
    return sql::AutoMigrate(tx, AllTables(), {});
  });
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_P(SchemaTest, InsertDefaultsAndCascades) {
  auto s = db_->Transaction(Context::Background(), [](sql::Tx& tx) -> Status {
    // The order matters from here on: Create fills in the new record's ID, and the records made
    // later use it in their links.
    Tenant t;
    t.Name = "t";
    VEYRA_TRY(sql::Create(tx, t));
    Controllers ctl{"c1", t.ID};
    VEYRA_TRY(sql::Create(tx, ctl));
    Agents a;
    a.Name = "a";
    a.Token = "tok";
    a.Type = "modbus.tcp";
    a.ControllerID = "c1";
    a.Enabled = false;
    a.TenantID = t.ID;
    VEYRA_TRY(sql::Create(tx, a));
    // The state was not set above. The insert gives it 1, which reads "unassigned" in JSON. The
    // false in Enabled was set on purpose and must not give way to a default.
    EXPECT_EQ(a.State.Status, 1);
    EXPECT_FALSE(a.Enabled);

    Things th;
    th.Name = "th";
    th.ThingTypes = "a;b";
    th.TenantID = t.ID;
    th.AgentID = a.ID;
    VEYRA_TRY(sql::Create(tx, th));
    Properties p;
    p.ThingID = th.ID;
    p.Name = "temp";
    p.Type = "float64";
    VEYRA_TRY(sql::Create(tx, p));

    Alarm alarm;
    alarm.ThingID = th.ID;
    alarm.PropertyName = "temp";
    alarm.Level = "high";
    alarm.Severity = "major";
    alarm.Title = "too hot";
    VEYRA_TRY(sql::Create(tx, alarm));
    Reaction r;
    r.Title = "r";
    r.Type = "hook";
    r.AlarmID = alarm.ID;
    VEYRA_TRY(sql::Create(tx, r));
    // The column's name is a reserved word in MySQL, so it is quoted in the dialect's way and read
    // back under another name.
    auto raw = tx.QueryOne("SELECT initial_string, " + sql::QuoteIdent(tx.dialect(), "repeat") +
                           " AS rep, template_id FROM reactions");
    if (!raw) return Fail(raw.error());
    // Fields left unset are stored as NULL, not as the empty text or 0.
    EXPECT_TRUE((*raw)["initial_string"].IsNull());
    EXPECT_TRUE((*raw)["rep"].IsNull());
    EXPECT_TRUE((*raw)["template_id"].IsNull());

    // Deleting the controller keeps its agent; deleting the agent keeps its thing; deleting the
    // thing takes its properties.
    if (auto d = sql::Delete<Controllers>(tx, "id = ?", {"c1"}); !d) return Fail(d.error());
    // The agent is read again, because `a` in memory still holds the old link to the controller.
    auto agent = sql::First<Agents>(tx, "id = ?", {a.ID});
    if (!agent) return Fail(agent.error());
    EXPECT_FALSE(agent->ControllerID.has_value());
    if (auto d = sql::Delete<Agents>(tx, "id = ?", {a.ID}); !d) return Fail(d.error());
    auto thing = sql::First<Things>(tx, "id = ?", {th.ID});
    if (!thing) return Fail(thing.error());
    EXPECT_FALSE(thing->AgentID.has_value());
    if (auto d = sql::Delete<Things>(tx, "id = ?", {th.ID}); !d) return Fail(d.error());
    // The reaction was linked to the alarm alone, so it goes in two steps: the thing takes the
    // alarm with it, and the alarm takes the reaction.
    for (const char* table : {"properties", "alarms", "reactions"}) {
      auto n = tx.QueryOne(std::string("SELECT COUNT(*) FROM ") + table);
      if (!n) return Fail(n.error());
      EXPECT_EQ(n->at(0).Int(), 0) << table;
    }

    // Names compare byte for byte everywhere.
    Tenant upper;
    // The tenant "t" is still in the table, and the status of this insert is the result of the
    // whole transaction.
    upper.Name = "T";
    return sql::Create(tx, upper);
  });
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_P(SchemaTest, ThingRowsRoundTrip) {
  google::protobuf::Value v21, text;
  v21.set_number_value(21);
  text.set_string_value("x");
  wot::Thing thing;
  thing.Name = "pump";
  thing.Version = 4;
  thing.Type = {"modbus.tcp", "pump"};
  wot::PropertyDefinition temp_definition;
  temp_definition.Name = "temp";
  temp_definition.Type = wot::DataType::kFloat64;
  temp_definition.Attributes["address"] = text;
  // The thing has no ID yet, so its properties start with 0. The check of ThingId after loading
  // shows that the real one was filled in.
  wot::Property temp(0, std::move(temp_definition));
  temp.Value.Set(v21);
  temp.LastReceivedTime = 1700000000123;
  thing.Properties["temp"] = temp;
  // A property with just a name and a type shows what is stored for an absent value.
  wot::Property bare = wot::NewProperty(0, "bare");
  bare.Redefine([](wot::PropertyDefinition& d) { d.Type = wot::DataType::kString; });
  thing.Properties["bare"] = bare;
  wot::Action act;
  act.Name = "reset";
  google::protobuf::Struct in;
  (*in.mutable_fields())["force"].set_bool_value(true);
  act.Input = std::make_shared<const google::protobuf::Struct>(in);
  for (const char* id : {"b", "a"}) {
    wot::ActionItem item;
    item.Id = id;
    item.Name = "reset";
    item.Status = "pending";
    // The times run against the ids: "b" is requested at 5 and "a" at 6, so a queue sorted by id
    // would come back the wrong way round.
    item.RequestTime = id[0] == 'b' ? 5 : 6;
    act.Queue.push_back(item);
  }
  thing.Actions["reset"] = act;
  wot::Event ev;
  ev.Name = "alarm";
  wot::EventItem occurrence;
  occurrence.Id = "e1";
  occurrence.Name = "alarm";
  occurrence.Data.Set(text);
  occurrence.Timestamp = 9;
  ev.Queue.push_back(occurrence);
  thing.Events["alarm"] = ev;
  // An empty value is encoded as the empty text, which is the case that the check of this
  // attribute after loading needs.
  thing.Attributes["configuration"] = google::protobuf::Value();

  auto s = db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
    Tenant t;
    t.Name = "t";
    VEYRA_TRY(sql::Create(tx, t));
    Things row;
    row.TenantID = t.ID;
    // The transform does not touch TenantID, so it may be set before this call.
    TransformThingToGorm(row, thing);
    EXPECT_EQ(row.ThingTypes, "modbus.tcp;pump");
    VEYRA_TRY(CreateThing(tx, row));
    auto raw = tx.QueryOne("SELECT value, type FROM properties WHERE name = 'bare'");
    if (!raw) return Fail(raw.error());
    // Read straight from the table, the absent value is the empty text and not NULL.
    EXPECT_EQ((*raw)["value"].Text(), "");
    EXPECT_EQ((*raw)["type"].Text(), "string");

    auto loaded = LoadThings(tx, "name = ?", {"pump"});
    if (!loaded) return Fail(loaded.error());
    EXPECT_EQ(loaded->size(), 1u);
    wot::Thing back = TransformThingFromGorm(loaded->front());
    EXPECT_EQ(back.Id, row.ID);
    EXPECT_EQ(back.Version, 4u);
    EXPECT_EQ(back.Type, thing.Type);
    const auto& p = back.Properties.at("temp");
    EXPECT_EQ(p.ThingId, row.ID);
    EXPECT_EQ(p.Type(), wot::DataType::kFloat64);
    EXPECT_EQ(p.Value->number_value(), 21);
    EXPECT_EQ(p.Attribute("address")->string_value(), "x");
    EXPECT_EQ(p.LastReceivedTime, 1700000000123);
    EXPECT_FALSE(back.Properties.at("bare").Value.has_value());
    const auto& a = back.Actions.at("reset");
    EXPECT_TRUE(a.Input && a.Input->fields().at("force").bool_value());
    // The size comes first in the same condition: a failed EXPECT does not stop the test, and
    // indexing a queue that is too short would be undefined.
    EXPECT_TRUE(a.Queue.size() == 2 && a.Queue[0].Id == "b");
    EXPECT_EQ(back.Events.at("alarm").Queue.at(0).Data->string_value(), "x");
    // An attribute stored as the empty text is there, as an empty value.
    EXPECT_EQ(back.Attributes.count("configuration"), 1u);

    // A range of ids holds its things, each with its own parts only.
    Things copy = loaded->front();
    // With 0 the insert gives a new ID. The copied parts still carry the first thing's ID until
    // CreateThing writes the new one into them.
    copy.ID = 0;
    copy.Name = "valve";
    VEYRA_TRY(CreateThing(tx, copy));
    auto ids = ThingIds(tx);
    if (!ids) return Fail(ids.error());
    EXPECT_EQ(*ids, (std::vector<uint64_t>{row.ID, copy.ID}));
    // The ranges hold the first thing, the second with an upper bound five past its ID, and both.
    // The bounds belong to the range, and no thing needs to have the upper one.
    for (auto [first, last, names] :
         {std::tuple{row.ID, row.ID, std::vector<std::string>{"pump"}},
          std::tuple{copy.ID, copy.ID + 5, std::vector<std::string>{"valve"}},
          std::tuple{row.ID, copy.ID, std::vector<std::string>{"pump", "valve"}}}) {
      auto ranged = LoadThingRange(tx, first, last);
      if (!ranged) return Fail(ranged.error());
      EXPECT_EQ(ranged->size(), names.size());
      // EXPECT_EQ does not end the round, so this keeps the loop below from indexing past a
      // shorter list.
      if (ranged->size() != names.size()) continue;
      for (size_t i = 0; i < names.size(); ++i) {
        wot::Thing t = TransformThingFromGorm((*ranged)[i]);
        EXPECT_EQ(t.Name, names[i]);
        // Both things have parts of the same names. A join by name without the thing's ID would
        // show up in these counts, for instance as two attributes on one "temp" and none on the
        // other.
        EXPECT_EQ(t.Properties.size(), 2u);
        EXPECT_EQ(t.Properties.at("temp").Attributes().size(), 1u);
        EXPECT_EQ(t.Actions.at("reset").Queue.size(), 2u);
        EXPECT_EQ(t.Events.at("alarm").Queue.size(), 1u);
        EXPECT_EQ(t.Attributes.size(), 1u);
      }
    }
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
}

// The back-end's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

TEST(SchemaDdl, SqlServerStatementsForEveryTable) {
  size_t n = 0;
  for (const auto* t : sql::DependencyOrder(AllTables())) {
    auto stmts = sql::CreateStatements(sql::Dialect::kSqlServer, *t, true);
    // A search that starts at 0 with rfind can match only at the front, so the result 0 means that
    // the statement begins with this text.
    EXPECT_EQ(stmts[0].rfind("CREATE TABLE [" + t->name + "]", 0), 0u);
    // One statement creates the table and one more creates each index, so a table with two indexes
    // gives three.
    EXPECT_EQ(stmts.size(), 1 + t->indexes.size());
    ++n;
  }
  // This is the same count as in the live databases, so adding a table means changing both tests.
  EXPECT_EQ(n, 37u);
  // The full text pins the dialect's types and quoting. The tenant link's update rule reads NO
  // ACTION, as SQL Server has no RESTRICT.
  EXPECT_EQ(sql::CreateTable(sql::Dialect::kSqlServer, Users::M().table(), true),
            "CREATE TABLE [users] ([id] bigint IDENTITY(1,1) NOT NULL,[name] nvarchar(100) NOT "
            "NULL,[created_at] bigint NOT NULL,[forename] nvarchar(100),[lastname] "
            "nvarchar(100),[email] nvarchar(100) NOT NULL UNIQUE,[tenant_id] bigint NOT NULL,"
            "[initial] bit DEFAULT 0,PRIMARY KEY ([id]),CONSTRAINT [fk_users_tenant] FOREIGN KEY "
            "([tenant_id]) REFERENCES [tenants]([id]) ON DELETE CASCADE ON UPDATE NO ACTION)");
}

}  // namespace
}  // namespace veyra::database::models
