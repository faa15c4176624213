/*
 * Runs the repository against a real agent cache on an SQLite store, with a publisher that records
 * the events it is given. Each fixture test creates its agents through the repository, makes its
 * calls and checks the returned value, what a later read gives and, where announcements matter,
 * the recorded events. A test that needs to bypass the repository's checks changes the agent
 * through the cache they share. No controller parts are passed in, so work on an agent's host is
 * not exercised. The gateway address has a test of its own without the fixture.
 */
#include "module/agency/internal/agency/repository.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "module/agency/internal/testing/store.h"
#include "module/agency/internal/types/errors.h"

namespace veyra::module::agency::agency {
namespace {

class RepositoryTest : public ::testing::Test {
 protected:
  // Repository::New empties the cache and nothing loads it afterwards, so a test sees just the
  // agents it creates itself.
  void SetUp() override {
    store_ = std::make_unique<testing::Store>("sqlite");
    ASSERT_TRUE(store_->ok());
    pub_ = std::make_shared<testing::RecordingPublisher>();
    cache_ = std::make_shared<agent::AgentCache>(
        boot::Logger(), std::make_shared<persistence::Database>(store_->db()), pub_);
    auto repo = Repository::New(boot::Logger(), std::make_shared<bus::Bus>(), cache_,
                                [] { return GatewayAddress("gw.example.com", 8081); });
    ASSERT_TRUE(repo);
    repo_ = *repo;
  }

  // Presets token, enabled flag and controller to values that the repository's Create has to
  // replace; the first test would find "given", false or "ctl" if it kept them. The agent returned
  // is the one Create wrote back, so it carries the stored id and token.
  Result<types::Agent> Create(const std::string& name, const std::string& type = "modbus.tcp",
                              size_t tenant = 0) {
    types::Agent a;
    a.record.Name = name;
    a.record.Type = type;
    a.record.Token = "given";
    a.record.Enabled = false;
    a.record.ControllerID = "ctl";
    VEYRA_TRY(repo_->Create(a, store_->tenant(tenant)));
    return a;
  }

  // Declared first and so destroyed last: the fixture lets go of the repository, cache and
  // publisher before the store whose database they use.
  std::unique_ptr<testing::Store> store_;
  std::shared_ptr<testing::RecordingPublisher> pub_;
  std::shared_ptr<agent::AgentCache> cache_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, CreateChecksTypeThenName) {
  struct Case {
    std::string name, type;
    const Error* err;
  };
  // The pair "ab" and "no.such" is wrong in both fields and must report the type, which pins the
  // order of the two checks.
  const std::vector<Case> cases = {
      {"Controllers", "modbus.tcp", &types::kErrAgentNameInvalid},
      {"ab", "modbus.tcp", &types::kErrAgentNameInvalid},
      {"ab", "no.such", &types::kErrAgentTypeInvalid},
      {"good01", "no.such", &types::kErrAgentTypeInvalid},
  };
  for (const auto& c : cases) {
    auto a = Create(c.name, c.type);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(a.error().Is(*c.err)) << c.name << ": " << a.error().Text();
  }
  auto a = Create("plc01");
  ASSERT_TRUE(a) << a.error().Text();
  // The preset "given" has 5 characters, so a length of 36 shows that a token was generated in its
  // place.
  EXPECT_EQ(a->record.Token.size(), 36u);
  EXPECT_FALSE(a->record.ControllerID.has_value());
  EXPECT_TRUE(a->record.Enabled);
  EXPECT_EQ(a->record.TenantID, store_->tenant(0));
  EXPECT_EQ(a->record.State.Status, ::agency::UNASSIGNED);
  // Neither another tenant nor another type frees the name: on creation it must be unique across
  // the whole cache.
  EXPECT_TRUE(Create("plc01", "opc.ua", 1).error().Is(types::kErrAgentAlreadyExists));
}

TEST_F(RepositoryTest, UpdateNameDescriptionTitle) {
  auto a = Create("plc01");
  auto b = Create("plc02");
  auto c = Create("plc03", "modbus.tcp", 1);
  ASSERT_TRUE(a && b && c);
  // An empty name means that the name stays, unlike an empty description, which is a value of its
  // own.
  ASSERT_TRUE(repo_->Update(a->ID(), {"", "desc", "title"}));

  // Tells the two kinds of "nothing" apart: the empty string clears the description, while the
  // absent title keeps "title" from the update before.
  auto u = repo_->Update(a->ID(), {"", std::string(), std::nullopt});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->record.Name, "plc01");
  EXPECT_EQ(u->record.Description, "");
  EXPECT_EQ(u->record.Title, "title");
  // A rename that differs from the agent's own name in case alone is accepted and stored as
  // written.
  EXPECT_EQ(repo_->Update(a->ID(), {"PLC01", {}, {}})->record.Name, "PLC01");
  // A name of another tenant's agent is free here; one of the own tenant is not.
  EXPECT_EQ(repo_->Update(a->ID(), {"plc03", {}, {}})->record.Name, "plc03");
  auto taken = repo_->Update(a->ID(), {"plc02", "x", "y"});
  EXPECT_TRUE(taken.error().Is(types::kErrAgentAlreadyExists));
  EXPECT_TRUE(
      repo_->Update(a->ID(), {"controllers", {}, {}}).error().Is(types::kErrAgentNameInvalid));
  // The refused updates also carried "x" and "y"; finding "plc03" and "title" shows that a failure
  // stores none of the fields.
  auto now = repo_->Find(a->ID());
  EXPECT_EQ(now->record.Name, "plc03");
  EXPECT_EQ(now->record.Title, "title");
  EXPECT_TRUE(repo_->Update(999, {}).error().Is(types::kErrAgentNotFound));
}

TEST_F(RepositoryTest, Configuration) {
  auto a = Create("plc01");
  ASSERT_TRUE(a);
  const uint64_t id = a->ID();
  auto config = repo_->GetConfiguration(id);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, nlohmann::json({{"debug", false},
                                     {"token", a->record.Token},
                                     {"id", std::to_string(id)},
                                     {"gateway", "gw.example.com:8081"}}));

  struct Case {
    std::string body;
    const Error* err;  // null: accepted
  };
  // The bodies run in order on one agent, so the settings add up. "null" removes nothing, and the
  // refused bodies must leave the stored debug value alone, which the read after the loop
  // confirms. Removing the token fails because the merged configuration is checked, not the body
  // alone. "[1]" is valid JSON but no object, and counts as invalid JSON here.
  const std::vector<Case> cases = {
      {R"({"debug": true})", nullptr},
      {"null", nullptr},
      {R"({"token": null})", &types::kErrConfigInvalid},
      {R"({"nope": "x"})", &types::kErrConfigInvalid},
      {R"([1])", &types::kErrInvalidJSON},
      {"{", &types::kErrInvalidJSON},
  };
  for (const auto& c : cases) {
    auto st = repo_->SetConfig(id, c.body);
    if (!c.err) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_TRUE(st.error().Is(*c.err)) << c.body << ": " << st.error().Text();
    }
  }
  EXPECT_EQ((*repo_->GetConfiguration(id))["debug"], true);
  // What the server fills in is not stored.
  EXPECT_EQ(repo_->Find(id)->record.Config, R"({"debug":true})");
  // A new token shows at once.
  auto refreshed = repo_->RefreshToken(id);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*repo_->GetConfiguration(id))["token"], refreshed->record.Token);

  // This type is good enough to create an agent, yet even an empty change of its configuration is
  // refused because of the type.
  auto virt = Create("virt01", "virtual.virtual");
  ASSERT_TRUE(virt);
  EXPECT_TRUE(repo_->SetConfig(virt->ID(), "{}").error().Is(types::kErrAgentTypeInvalid));
}

TEST_F(RepositoryTest, ConfigFileKeepsEveryValueInItsKey) {
  auto a = Create("plc01");
  ASSERT_TRUE(a);
  // Settings of other technologies are free texts: none may break the file or add keys.
  const nlohmann::json stored = {{"note", "a: b\ninjected: yes #c"},
                                 {"flag", "yes"},
                                 {"number", "123"},
                                 {"empty", ""},
                                 {"debug", true}};
  // Written through the cache because SetConfig checks settings against the agent schema and
  // refuses unknown keys, as "nope" shows in the test above.
  ASSERT_TRUE(cache_->Apply(a->ID(), std::nullopt, [&](uint64_t, types::Agent& ag) {
    ag.record.Config = stored.dump();
    return Ok();
  }));
  auto file = repo_->GetConfigurationFile(a->ID());
  ASSERT_TRUE(file);
  YAML::Node doc = YAML::Load(*file);
  ASSERT_TRUE(doc.IsMap()) << *file;
  // Five stored settings plus token, id and gateway make 8; debug is stored already and must not
  // appear twice.
  EXPECT_EQ(doc.size(), 8u) << *file;
  EXPECT_EQ(doc["note"].as<std::string>(), "a: b\ninjected: yes #c");
  EXPECT_FALSE(doc["injected"]);
  EXPECT_EQ(doc["flag"].Tag(), "!");  // quoted: stays a text
  EXPECT_EQ(doc["number"].as<std::string>(), "123");
  EXPECT_EQ(doc["empty"].as<std::string>(), "");
  EXPECT_EQ(doc["debug"].as<bool>(), true);
  EXPECT_EQ(doc["id"].as<std::string>(), std::to_string(a->ID()));
  EXPECT_EQ(doc["gateway"].as<std::string>(), "gw.example.com:8081");
  // One line for each of the 8 keys. The line break inside "note" has to be written as an escape,
  // or there would be a ninth.
  EXPECT_EQ(std::count(file->begin(), file->end(), '\n'), 8);
}

TEST_F(RepositoryTest, ThingsFlagsAndEnabled) {
  auto a = Create("plc01");
  ASSERT_TRUE(a);
  const uint64_t id = a->ID();
  uint64_t t = store_->AddThing("mb01", "modbus.tcp");
  ASSERT_TRUE(repo_->AddThings(id, {t}));
  for (std::string_view f : {"", "ids"}) {
    EXPECT_EQ(repo_->FindThings(id, f)->texts, std::vector<std::string>{std::to_string(t)});
  }
  EXPECT_EQ(repo_->FindThings(id, "names")->texts, std::vector<std::string>{"mb01"});
  EXPECT_EQ(repo_->FindThings(id, "full")->full.at(0).Name, "mb01");
  EXPECT_TRUE(repo_->FindThings(id, "xml").error().Is(types::kErrBadOutputFormat));
  // Both arguments are bad here; the unknown agent is reported before the unknown format.
  EXPECT_TRUE(repo_->FindThings(999, "xml").error().Is(types::kErrAgentNotFound));

  // Discards the events of the creation and the assignment, so that the count below covers the two
  // denials alone.
  pub_->Take();
  ASSERT_TRUE(repo_->DenyThings(id));
  ASSERT_TRUE(repo_->DenyThings(id));
  EXPECT_TRUE(repo_->Find(id)->record.DenyThing);
  EXPECT_EQ(pub_->Take().size(), 2u);  // announced also when it did not change

  EXPECT_TRUE(repo_->Enable(id).error().Is(types::kErrAgentEnabled));
  auto ack = repo_->Disable(id);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->AgentId, id);
  // The bound is 10^11: present-day time in seconds is about 1.7 * 10^9 and passes, in
  // milliseconds about 1.7 * 10^12 and fails.
  EXPECT_LT(ack->Timestamp, int64_t{100000000000});  // seconds, not milliseconds
  EXPECT_FALSE(repo_->Find(id)->record.Enabled);
  EXPECT_TRUE(repo_->Disable(id).error().Is(types::kErrAgentDisabled));
  // Disabling is announced with the same event type as enabling. Being first in the list, it also
  // shows that the refused Enable announced nothing.
  EXPECT_EQ(pub_->Take().at(0).type, ::event::AgentEnabledEventType);

  ASSERT_TRUE(repo_->SetAgentStateNotify(id, {::agency::CONNECTED, "up"}));
  // This report is accepted without an error, but the state filter does not store it: the reason
  // stays "up".
  ASSERT_TRUE(repo_->SetAgentStateNotify(id, {::agency::STARTED, "started"}));
  EXPECT_EQ(repo_->Find(id)->record.State.Reason, "up");
  EXPECT_TRUE(repo_->SetAgentStateNotify(999, {}).error().Is(types::kErrAgentNotFound));
  // Create dropped the preset "ctl", so there is no controller and the answer is an empty text,
  // not an error.
  EXPECT_EQ(*repo_->GetAssignedController(id), "");

  ASSERT_TRUE(repo_->Close());
  EXPECT_TRUE(repo_->Find(id).error().Is(types::kErrAgentNotFound));
}

// The brackets keep the colons of an IPv6 literal apart from the one before the port. Port 0 is
// written out like any other.
TEST(GatewayAddress, HostAndPort) {
  EXPECT_EQ(GatewayAddress("127.0.0.1", 0), "127.0.0.1:0");
  EXPECT_EQ(GatewayAddress("::1", 8081), "[::1]:8081");
}

}  // namespace
}  // namespace veyra::module::agency::agency
