#include "module/agency/internal/rest/router.h"

#include <gtest/gtest.h>

#include "common/boot/logger/testing/log_capture.h"
#include "module/agency/internal/testing/store.h"
#include "module/agency/internal/types/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::module::agency::rest {
namespace {

namespace models = ::veyra::database::models;

// Takes the three ways through Presenter::Error: a failure of the table, one that wraps such a
// failure, and one the table does not know.
TEST(Presenter, ErrorsAreIndentedOrEmpty) {
  Presenter p{boot::Logger()};
  http::Response res;
  p.Error(res, types::kErrAgentNotFound);
  EXPECT_EQ(res.StatusToSend(), 404);
  EXPECT_EQ(res.Body(), "{\n  \"error\": \"agent not found\"\n}\n");
  EXPECT_EQ(res.Headers()["Content-Type"], "application/json; charset=utf-8");

  // A wrapped failure of the table answers like the failure itself.
  http::Response wrapped;
  p.Error(wrapped, Error::Wrap(types::kErrConfigInvalid, "name: is required"));
  EXPECT_EQ(wrapped.StatusToSend(), 400);
  EXPECT_EQ(wrapped.Body(), "{\n  \"error\": \"name: is required\"\n}\n");

  // Has to exist before the call to Error, which is when the line is logged.
  boot::testing::LogCapture log;
  http::Response other;
  p.Error(other, Error::New("2 Errors: ..."));
  EXPECT_EQ(other.StatusToSend(), 500);
  EXPECT_EQ(other.Body(), "");
  // An empty answer does not claim to be JSON.
  EXPECT_EQ(other.Headers()["Content-Type"], "");
  // The client got an empty body, so the log is where the failure must show.
  EXPECT_TRUE(log.Contains("internal error during request"));
}

TEST(Documents, AgentAndAcknowledgment) {
  types::Agent a;
  a.record.ID = 4;
  a.record.Name = "plc<1>";
  a.record.Token = "tok";
  a.record.Type = "modbus.tcp";
  a.record.State = {3, ""};
  a.record.TenantID = 2;
  EXPECT_EQ(AgentJson(a).dump(),
            R"({"id":4,"name":"plc<1>","token":"tok","type":"modbus.tcp","controller_id":"",)"
            R"("Controller":null,"state":{"status":"connected"},"enabled":true,)"
            R"("deny_thing":false,"TenantId":2,"Tenant":null})");
  // Fills what was empty above, so description, title and reason now appear, each at its fixed
  // place.
  a.record.Description = "d";
  a.record.Title = "t";
  a.record.ControllerID = "ctl";
  // A code without a name: the status becomes "" but is still written, next to the reason.
  a.record.State = {40, "why"};
  a.tenant = models::Tenant{2, "default", "", "", "\x01\x02", true};
  EXPECT_EQ(AgentJson(a).dump(),
            R"({"id":4,"name":"plc<1>","token":"tok","type":"modbus.tcp","description":"d",)"
            R"("controller_id":"ctl","Controller":null,"state":{"status":"","reason":"why"},)"
            R"("title":"t","enabled":true,"deny_thing":false,"TenantId":2,"Tenant":{"ID":2,)"
            R"("Name":"default","Title":"","Description":"","Logo":"AQI=","Management":true}})");

  EXPECT_EQ(AckJson({4, 1700000000, {1, ""}}).dump(),
            R"({"agentId":4,"timestamp":1700000000,"state":{"status":"unassigned"}})");
  // The type and the numbers 1 and 2 do not appear in the answer, and the empty title is left out.
  EXPECT_EQ(ThingJson({9, "mb01", "modbus.tcp", 1, "", "d", 2}).dump(),
            R"({"id":"9","name":"mb01","description":"d"})");
}

// An authority that grants every request with a fixed answer and keeps the questions.
class GrantAll : public authorization::RecoveryClient {
 public:
  // The question is stored before the answer is built, and the answer does not depend on it: the
  // same agent and references come back even when no reference was asked for.
  Result<authorization::AuthResponse> Request(const Context&,
                                              const authorization::AuthRequest& request) override {
    asked.push_back(request);
    authorization::AuthResponse out;
    out.mutable_authorization()->set_visibility(::authorization::ALL);
    out.mutable_authorization()->add_allowed_resources(agent);
    for (uint64_t t : references) out.mutable_authorization()->add_references(t);
    return out;
  }
  Result<authorization::PasswordAck> SendPassword(const Context&,
                                                  const authorization::PasswordRequest&) override {
    return Fail(Error::New("unused"));
  }
  // Grows with each request; the test clears it so that index 0 is the question of the request at
  // hand.
  std::vector<authorization::AuthRequest> asked;
  uint64_t agent = 0;
  std::vector<uint64_t> references;
};

// Starts with one thing assigned, so that a removal nobody asked for would show as an empty set in
// the cache.
TEST(Routes, AnEmptyThingListNamesNoThing) {
  testing::Store store("sqlite");
  ASSERT_TRUE(store.ok());
  auto pub = std::make_shared<testing::RecordingPublisher>();
  // Shared with the repository, which lets the test see the effect of a route directly.
  auto cache = std::make_shared<agent::AgentCache>(
      boot::Logger(), std::make_shared<persistence::Database>(store.db()), pub);
  auto repo = agency::Repository::New(boot::Logger(), std::make_shared<bus::Bus>(), cache,
                                      [] { return std::string("gw:1"); });
  ASSERT_TRUE(repo);
  types::Agent a;
  a.record.Name = "plc01";
  a.record.Type = "modbus.tcp";
  ASSERT_TRUE((*repo)->Create(a, store.tenant(0)));
  uint64_t thing = store.AddThing("mb01", "modbus.tcp");
  ASSERT_TRUE((*repo)->AddThings(a.ID(), {thing}));

  auto authority = std::make_shared<GrantAll>();
  authority->agent = a.ID();
  // What the authority would name for an empty list: every thing of the tenant.
  authority->references = {thing};
  auto router = NewAgencyRouter(
      *repo, authorization::Authorize(authority).SetScope(::authorization::AGENTS), boot::Logger());
  // Serves one PUT and returns its status. The path starts at the agent, because the router is
  // used without its mount point.
  auto put = [&](const std::string& path, const std::string& body) {
    http::Request req("PUT", path, body);
    req.Headers().set("Authorization", "Bearer t");
    http::Response res;
    router->Serve(req, res);
    return res.StatusToSend();
  };
  for (const char* body : {"[]", "null"}) {
    authority->asked.clear();
    EXPECT_EQ(put("/plc01/things/remove", body), 204) << body;
    // Stops the test on a mismatch, as the next line reads element 0.
    ASSERT_EQ(authority->asked.size(), 1u);
    EXPECT_FALSE(authority->asked[0].definition().has_references());
    EXPECT_EQ(cache->Find(a.ID())->things.size(), 1u) << body;
  }
  authority->asked.clear();
  EXPECT_EQ(put("/plc01/things/remove", R"(["mb01"])"), 204);
  // A reference into `asked`, so it must not be used after the next clear().
  const auto& def = authority->asked.at(0).definition();
  EXPECT_EQ(def.privilege(), ::authorization::WRITE);
  EXPECT_EQ(def.references().scope(), ::authorization::THINGS);
  EXPECT_EQ(def.references().parameters(0), "mb01");
  EXPECT_TRUE(cache->Find(a.ID())->things.empty());
  // A body that is no list is refused before the authority is asked.
  authority->asked.clear();
  EXPECT_EQ(put("/plc01/things", R"({"a":1})"), 400);
  EXPECT_TRUE(authority->asked.empty());
}

}  // namespace
}  // namespace veyra::module::agency::rest
