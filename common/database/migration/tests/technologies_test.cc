/*
 * Checks the 2021 rules that rewrite the stored things of single technologies, such as Modbus, OPC
 * UA or MQTT. A test seeds things by their type string, adds configurations, properties and
 * actions through the fixture's helpers, runs rules by title, and reads the rows back as decoded
 * JSON, so that key order and number format do not matter. Things of other technologies are seeded
 * beside the targets to show that a rule leaves them alone. Rules in one list build on each
 * other's results. The last test calls EncodePropertyValue directly and needs no database.
 */
#include "common/database/migration/v2021/technologies.h"

#include <gtest/gtest.h>

#include "common/database/migration/tests/rule_fixture.h"

namespace veyra::database::migration::testing {
namespace {

using nlohmann::json;

// The stored things of every technology, in the present table forms.
class TechnologyRulesTest : public RuleTest {
 protected:
  // The base set-up goes first; after it the tests find the tables in place and need only add
  // rows.
  void SetUp() override {
    RuleTest::SetUp();
    CreateCurrent();
  }
  // Empties the tables so that a test can use the same thing id again. Rows that name a thing or a
  // property go before the rows they name, which keeps the order valid under foreign keys.
  void Clear() {
    for (const char* t :
         {"property_attributes", "thing_attributes", "events", "actions", "properties", "things"}) {
      ASSERT_TRUE(Exec(std::string("DELETE FROM ") + t));
    }
  }
  // Adds a thing of tenant 1 named after its id, so 4 becomes 't4'. `types` may hold several types
  // joined by semicolons. A null config writes no configuration row at all, which differs from an
  // empty object.
  void Thing(uint64_t id, const std::string& types, const json& config = nullptr) {
    ASSERT_TRUE(Exec("INSERT INTO things (id, name, thing_types, tenant_id) VALUES (?, ?, ?, 1)",
                     {id, "t" + std::to_string(id), types}));
    if (!config.is_null()) Attribute(id, "configuration", Stored(config));
  }
  // The value is inserted as it stands, so callers encode it first with Stored, StoredString or
  // Num; the readers below decode it as JSON.
  void Attribute(uint64_t thing, const std::string& name, const std::string& value) {
    ASSERT_TRUE(Exec("INSERT INTO thing_attributes (thing_id, name, value) VALUES (?, ?, ?)",
                     {thing, name, value}));
  }
  void Property(uint64_t thing, const std::string& name) {
    ASSERT_TRUE(Exec("INSERT INTO properties (thing_id, name, type) VALUES (?, ?, 'int16')",
                     {thing, name}));
  }
  void Action(uint64_t thing, const std::string& name) {
    ASSERT_TRUE(Exec("INSERT INTO actions (thing_id, name) VALUES (?, ?)", {thing, name}));
  }
  void PropertyAttribute(uint64_t thing, const std::string& prop, const std::string& name,
                         const std::string& value) {
    ASSERT_TRUE(
        Exec("INSERT INTO property_attributes (thing_id, property_name, name, value) VALUES (?, ?, "
             "?, ?)",
             {thing, prop, name, value}));
  }
  // An absent row yields the string "missing" instead of a failure, so a comparison with a number
  // or an object simply fails and prints it.
  json ThingAttribute(uint64_t thing, const std::string& name) {
    auto rows =
        Rows("SELECT value FROM thing_attributes WHERE thing_id = ? AND name = ?", {thing, name});
    return rows.empty() ? json("missing") : Json(rows[0].at(0).Text());
  }
  json Config(uint64_t thing) { return ThingAttribute(thing, "configuration"); }
  // Attribute name to value of one property.
  json PropertyAttributes(uint64_t thing, const std::string& prop) {
    // Starting from an object makes a property without attributes yield {} and not null, which is
    // what the tests compare with.
    json out = json::object();
    for (const auto& r : Rows("SELECT name, value FROM property_attributes WHERE thing_id = ? AND "
                              "property_name = ?",
                              {thing, prop})) {
      out[r.at(0).Text()] = Json(r.at(1).Text());
    }
    return out;
  }
  // The table name is joined into the statement because SQL takes no parameter there. The rows are
  // sorted by name, so expected lists must be in that order too.
  std::vector<std::string> Names(const std::string& table, uint64_t thing) {
    std::vector<std::string> out;
    for (const auto& r :
         Rows("SELECT name FROM " + table + " WHERE thing_id = ? ORDER BY name", {thing})) {
      out.push_back(r.at(0).Text());
    }
    return out;
  }
};

using List = std::vector<std::string>;

TEST_P(TechnologyRulesTest, WotV3RulesDeleteRenameAndAddEvents) {
  // Thing 5 carries its technology as the second of two types, so a rule that compares the whole
  // type string would miss it. Things 6 and 7 hold 'set_rate' and '_rate' under technologies these
  // rules must not touch.
  Thing(1, "mqtt.generic");
  Thing(2, "ovrant.rfid");
  Thing(3, "ovrant.quillo4mobile");
  Thing(4, "siemens.s7", {{"rate", 500}, {"address", "plc"}});
  Thing(5, "pump;modbus.tcp", {{"unit", 1}});
  Thing(6, "coap");
  Thing(7, "opc.ua");
  for (const auto& [thing, name] :
       std::vector<std::pair<uint64_t, std::string>>{{1, "enable_rebuild"},
                                                     {1, "disable_rebuild"},
                                                     {1, "update_identifier"},
                                                     {1, "keep"},
                                                     {2, "power"},
                                                     {3, "activate_autodelivery"},
                                                     {3, "interval_update"},
                                                     {4, "set_rate"},
                                                     {5, "set_rate"},
                                                     {6, "set_rate"}}) {
    Action(thing, name);
  }
  for (const auto& [thing, name] :
       std::vector<std::pair<uint64_t, std::string>>{{2, "_scan_state"},
                                                     {3, "_channel_status"},
                                                     {3, "_configured_logic"},
                                                     {3, "_configuration_delivery"},
                                                     {4, "_rate"},
                                                     {5, "_rate"},
                                                     {7, "_rate"}}) {
    Property(thing, name);
  }
  auto s = RunRules({"AGE-180", "AGE-379", "AGE-380", "AGE-376", "AGE-378", "AGE-377"});
  ASSERT_TRUE(s) << s.error().Text();

  // Three of the four actions go, and 'keep' shows that the rule deletes by name and not by thing.
  EXPECT_EQ(Names("actions", 1), List{"keep"});
  for (uint64_t thing : {2, 3, 4, 5}) EXPECT_TRUE(Names("actions", thing).empty()) << thing;
  // The same action was deleted from things 4 and 5, but this one belongs to a coap thing and
  // stays.
  EXPECT_EQ(Names("actions", 6), List{"set_rate"});
  EXPECT_TRUE(Names("properties", 2).empty());
  // Two of the three properties lose their underscore and stay properties;
  // '_configuration_delivery' turns up among the events instead.
  EXPECT_EQ(Names("properties", 3), (List{"channel_status", "configured_logic"}));
  EXPECT_EQ(Names("properties", 4), List{"last_poll"});
  EXPECT_EQ(Names("properties", 5), List{"last_poll"});
  EXPECT_EQ(Names("properties", 7), List{"_rate"});
  // The event name is singular here and plural for thing 3 below; the two technologies get
  // different names.
  EXPECT_EQ(Names("events", 1), List{"changed_identifier"});
  EXPECT_EQ(Names("events", 3), (List{"changed_identifiers", "configuration_delivery"}));
  auto event = Rows(
      "SELECT title, description, context_type, type, unit FROM events WHERE name = "
      "'configuration_delivery'");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].at(0).Text(), "Configuration delivery");
  EXPECT_EQ(event[0].at(1).Text(), "Notifies when the configuration was delivered");
  EXPECT_EQ(event[0].at(2).Text(), "ConfigDeliveryUpdateEvent");
  EXPECT_EQ(event[0].at(3).Text(), "object");
  EXPECT_EQ(event[0].at(4).Text(), "");
  // The rate ends at 1000 whether it was 500 before, as here, or absent, as for thing 5, and the
  // other keys are kept.
  EXPECT_EQ(Config(4), (json{{"rate", 1000}, {"address", "plc"}}));
  EXPECT_EQ(Config(5), (json{{"rate", 1000}, {"unit", 1}}));
}

TEST_P(TechnologyRulesTest, KeysDeletedAndMovedIntoAttributes) {
  Thing(1, "coap", {{"service-discovery", true}, {"a", 1}});
  Thing(2, "ovrant.quillo4mobile", {{"auto.delivery", true}});
  Thing(3, "mqtt.generic", {{"format", "json"}, {"topic", "t"}});
  Thing(4, "modbus.tcp", {{"rate", 250}, {"x", 1}});
  Thing(5, "opc.ua", {{"namespace", 3}, {"interval", 500}, {"url", "opc.tcp://h"}});
  Thing(6, "opc.ua", {{"namespace", 2}});
  // Three properties are seeded so that the values of one configuration must be copied to several
  // rows.
  for (const char* p : {"p1", "p2", "p3"}) Property(5, p);
  auto s = RunRules({"AGE-760", "AGE-720", "AGE-773", "AGE-769", "AGE-770", "AGE-764", "AGE-761"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Config(1), (json{{"a", 1}}));
  // Removing the last key leaves an empty object, not a missing row; Config would return "missing"
  // for that.
  EXPECT_EQ(Config(2), json::object());
  EXPECT_EQ(Config(3), (json{{"topic", "t"}}));
  // The rate has left the configuration and reappears as an attribute of the thing, with its value
  // 250 unchanged.
  EXPECT_EQ(Config(4), (json{{"x", 1}}));
  EXPECT_EQ(ThingAttribute(4, "sampling_interval"), 250);
  // A configuration without a rate yields the rate 0.
  EXPECT_EQ(ThingAttribute(1, "sampling_interval"), 0);
  EXPECT_EQ(Config(5), (json{{"url", "opc.tcp://h"}}));
  for (const char* p : {"p1", "p2", "p3"}) {
    // Namespace and interval belonged to the thing; now p1, p2 and p3 each hold a copy of 3 and
    // 500.
    EXPECT_EQ(PropertyAttributes(5, p), (json{{"namespace", 3}, {"interval", 500}})) << p;
  }
  // Thing 6 has no properties at this point, so its namespace has nowhere to go, yet the key is
  // removed all the same.
  EXPECT_EQ(Config(6), json::object());

  // AGE-914: the interval attributes give way to one sampling interval per thing, which an
  // existing one keeps.
  Property(6, "q");
  PropertyAttribute(6, "q", "interval", Num(10));
  Attribute(6, "sampling_interval", Num(42));
  s = RunRule("AGE-914");
  ASSERT_TRUE(s) << s.error().Text();
  for (const char* p : {"p1", "p2", "p3"})
    EXPECT_EQ(PropertyAttributes(5, p), (json{{"namespace", 3}}));
  // The result is 1000, neither the 500 that the properties held nor their sum of 1500.
  EXPECT_EQ(ThingAttribute(5, "sampling_interval"), 1000);
  EXPECT_EQ(PropertyAttributes(6, "q"), json::object());
  EXPECT_EQ(ThingAttribute(6, "sampling_interval"), 42);

  // A sampling interval that exists already meets the key of the one moved out.
  Thing(7, "siemens.s7", {{"rate", 5}});
  Attribute(7, "sampling_interval", Num(1));
  EXPECT_FALSE(RunRule("AGE-768"));
}

TEST_P(TechnologyRulesTest, ConfigurationRewrites) {
  struct Case {
    const char* rule;
    const char* technology;
    json config;
    json want;  // the configuration afterwards, or the start of the error text
  };
  // A JSON null. Where 'ip' is absent from the input, the new 'address' key is still written with
  // this value, so the expected object must contain the key.
  const json no_kind = nullptr;
  const std::vector<Case> cases = {
      {"AGE-765",
       "modbus.tcp",
       {{"address", "10.0.0.5:502"}, {"unit", 1}},
       {{"endpoint", {{"address", "10.0.0.5"}, {"port", 502}}}, {"unit", 1}}},
      {"AGE-765",
       "modbus.tcp",
       {{"address", "10.0.0.5"}},
       "ModbusTCP Migration: address conversion failed"},
      {"AGE-765",
       "modbus.tcp",
       {{"address", "fe80::1:502"}},
       "ModbusTCP Migration: address conversion failed"},
      {"AGE-765",
       "modbus.tcp",
       {{"address", "10.0.0.5:port"}},
       "ModbusTCP Migration: casting port error: parsing \"port\": invalid syntax"},
      {"AGE-938",
       "ovrant.rfid",
       {{"address", "r1"}},
       {{"endpoint", {{"address", "r1"}, {"port", 9000}}}}},
      {"AGE-939",
       "ovrant.ptl",
       {{"address", "p"}, {"port", 7}},
       {{"endpoint", {{"address", "p"}, {"port", 7}}}}},
      {"AGE-939",
       "ovrant.ptl",
       {{"address", "p"}},
       {{"endpoint", {{"address", "p"}, {"port", 0}}}}},
      {"AGE-937",
       "opc.ua",
       {{"url", "opc.tcp://10.0.0.9:4840/ua"}},
       {{"endpoint", {{"address", "opc.tcp://10.0.0.9/ua"}, {"port", 4840}}}}},
      {"AGE-937",
       "opc.ua",
       {{"url", "opc.tcp://h:4841"}},
       {{"endpoint", {{"address", "opc.tcp://h"}, {"port", 4841}}}}},
      {"AGE-937",
       "opc.ua",
       {{"url", "opc.tcp://h/ua"}},
       {{"endpoint", {{"address", "opc.tcp://h/ua"}, {"port", 4840}}}}},
      {"AGE-937",
       "opc.ua",
       {{"other", 1}},
       {{"other", 1}, {"endpoint", {{"address", ""}, {"port", 4840}}}}},
      {"AGE-937", "opc.ua", {{"url", "10.0.0.9:4840"}}, "OPCUA Migration: malformed url error: "},
      {"AGE-912",
       "siemens.s7",
       {{"address", "s"}, {"endpoint", {{"old", 1}}}},
       {{"endpoint", {{"address", "s"}, {"port", 102}}}}},
      {"AGE-940",
       "ovrant.brannic",
       {{"broker", "b"}, {"port", 1883}, {"qos", 1}},
       {{"endpoint", {{"address", "b"}, {"port", 1883}}}, {"qos", 1}}},
      {"AGE-762",
       "coap",
       {{"address", {{"ip", "1.2.3.4"}, {"port", 5683}}},
        {"multicast", {{"ip", "224.0.1.187"}, {"on", true}}}},
       {{"endpoint", {{"address", "1.2.3.4"}, {"port", 5683}}},
        {"multicast", {{"address", "224.0.1.187"}, {"on", true}}}}},
      {"AGE-762",
       "coap",
       {{"address", {{"port", 1}}}, {"multicast", json::object()}},
       {{"endpoint", {{"address", no_kind}, {"port", 1}}}, {"multicast", {{"address", no_kind}}}}},
      {"AGE-762",
       "coap",
       {{"address", "x"}, {"multicast", json::object()}},
       "critical error during migration: "},
      {"AGE-760", "coap", "not a structure", "critical error during migration: "},
  };
  for (const auto& c : cases) {
    // The cases share one database and use thing id 1 again, so the rows of the case before must
    // go first.
    Clear();
    Thing(1, c.technology, c.config);
    auto s = RunRule(c.rule);
    // Several cases share a rule, so the label adds the input configuration to tell them apart.
    std::string label = std::string(c.rule) + " " + c.config.dump();
    // A string in `want` means that the rule must fail, which works because the configurations
    // expected after a success are objects.
    if (c.want.is_string()) {
      ASSERT_FALSE(s) << label;
      // Only the start of the text is compared: entries such as "OPCUA Migration: malformed url
      // error: " leave the detail that follows open.
      EXPECT_EQ(s.error().Text().rfind(c.want.get<std::string>(), 0), 0u)
          << label << ": " << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << label << ": " << s.error().Text();
    EXPECT_EQ(Config(1), c.want) << label;
  }
}

TEST_P(TechnologyRulesTest, PropertyNamesBecomeAttributes) {
  Thing(1, "modbus.tcp");
  Property(1, "DI:17:4");
  Property(1, "last_poll");
  Thing(2, "opc.ua");
  for (const char* p : {"ns=3;i=42", "s=Temp", "plain", "ns=2;x=5"}) Property(2, p);
  // The stale namespace 0 contradicts the name 'ns=3;i=42', and the check below expects 3, so the
  // value read from the name wins.
  PropertyAttribute(2, "ns=3;i=42", "namespace", Num(0));
  Thing(3, "ovrant.quillo4mobile");
  for (const char* p : {"CSQ", "configured_logic", "channel_status", "ch1"}) Property(3, p);
  // This thing gets no properties, so that AGE-707 has a missing 'CSQ' to add; thing 3 already has
  // one.
  Thing(4, "ovrant.quillo4mobile");
  Thing(5, "mqtt.generic");
  Property(5, "temp");
  Property(5, "hum");
  // Here the existing value must win: 'hum' keeps "sensors/hum", while 'temp', which has no item,
  // gets its own name.
  PropertyAttribute(5, "hum", "item", StoredString("sensors/hum"));
  Thing(6, "siemens.s7");
  Property(6, "DB1.DBW2");
  auto s = RunRules({"AGE-707", "AGE-763", "AGE-967", "AGE-966", "AGE-969", "AGE-968"});
  ASSERT_TRUE(s) << s.error().Text();

  // The name splits at its colons into area, address and quantity: 'DI' is spelled out as
  // "Discrete Input", and 17 and 4 become numbers.
  EXPECT_EQ(PropertyAttributes(1, "DI:17:4"),
            (json{{"area", "Discrete Input"}, {"address", 17}, {"quantity", 4}}));
  // 'last_poll' is not an address, so the rule passes it over instead of failing on its missing
  // parts.
  EXPECT_EQ(PropertyAttributes(1, "last_poll"), json::object());
  EXPECT_EQ(PropertyAttributes(2, "ns=3;i=42"),
            (json{{"namespace", 3}, {"identifier_type", "Numeric"}, {"identifier", "42"}}));
  // Without an 'ns=' part no namespace attribute is written, not even a 0.
  EXPECT_EQ(PropertyAttributes(2, "s=Temp"),
            (json{{"identifier_type", "String"}, {"identifier", "Temp"}}));
  EXPECT_EQ(PropertyAttributes(2, "plain"),
            (json{{"identifier_type", "String"}, {"identifier", "plain"}}));
  // 'x' is not a known identifier type, so what follows the namespace is kept whole as a string,
  // "x=5", and not cut down to "5".
  EXPECT_EQ(PropertyAttributes(2, "ns=2;x=5"),
            (json{{"namespace", 2}, {"identifier_type", "String"}, {"identifier", "x=5"}}));
  for (const char* own : {"CSQ", "configured_logic", "channel_status"}) {
    EXPECT_EQ(PropertyAttributes(3, own), json::object()) << own;
  }
  EXPECT_EQ(PropertyAttributes(3, "ch1"), (json{{"channelId", "ch1"}}));
  // AGE-707 added the signal quality only where it was missing; AGE-966 passed it over.
  EXPECT_EQ(Names("properties", 4), List{"CSQ"});
  auto csq = Rows("SELECT title, description, read_only, type FROM properties WHERE thing_id = 4");
  EXPECT_EQ(csq.at(0).at(0).Text(), "Quality Signal");
  EXPECT_EQ(csq.at(0).at(1).Text(), "Device quality signal");
  EXPECT_TRUE(csq.at(0).at(2).Bool());
  EXPECT_EQ(csq.at(0).at(3).Text(), "int32");
  // Still the four seeded names, so AGE-707 did not add a second 'CSQ'.
  EXPECT_EQ(Names("properties", 3).size(), 4u);
  EXPECT_EQ(PropertyAttributes(5, "temp"), (json{{"item", "temp"}}));
  EXPECT_EQ(PropertyAttributes(5, "hum"), (json{{"item", "sensors/hum"}}));
  EXPECT_EQ(PropertyAttributes(6, "DB1.DBW2"), (json{{"addressing", "DB1.DBW2"}}));

  // A Modbus name without its three parts stops the rule.
  Property(1, "DO:1");
  EXPECT_FALSE(RunRule("AGE-763"));
}

TEST(EncodePropertyValue, ReadsTheModbusName) {
  struct Case {
    const char* attribute;
    const char* property;
    json want;  // "error" for a failure
  };
  // The table marks where bad input is an error and where it is not. Empty parts are skipped, so
  // "::DO::7::2" has the address 7. A missing part fails, but an address that is no number gives
  // 0, an unknown area gives an empty string and an unknown attribute gives null.
  for (const auto& c : std::vector<Case>{
           {"area", "DO:1:1", "Coils"},
           {"area", "AO:1:1", "Holding Registers"},
           {"area", "AI:1:1", "Input Registers"},
           {"area", "XX:1:1", ""},
           {"address", "DO:a:1", 0},
           {"address", "::DO::7::2", 7},
           {"quantity", "DI:17:4", 4},
           {"quantity", "DO:1", "error"},
           {"address", "DO", "error"},
           {"other", "DO:1:1", nullptr},
       }) {
    auto got = v2021::EncodePropertyValue(c.attribute, c.property);
    std::string label = std::string(c.attribute) + " " + c.property;
    // "error" can serve as the mark for a failure because no successful case in the table expects
    // that text.
    if (c.want == "error") {
      EXPECT_FALSE(got) << label;
      continue;
    }
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(Json(*got), c.want) << label;
  }
}

// Repeats the TEST_P cases for the backends; the EncodePropertyValue test is a plain TEST and runs
// once.
INSTANTIATE_TEST_SUITE_P(Backends, TechnologyRulesTest,
                         ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::database::migration::testing
