/*
 * Runs the module against a real router, a real bus and a history file in a temporary directory.
 * Events published on the bus reach the store through the module's subscription, and requests
 * given straight to the router show whether the route is mounted. The file is opened for counting
 * only after Stop, which ends the subscription and then closes the store.
 */
#include "module/history/module.h"

#include <gtest/gtest.h>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "event/event.pb.h"
#include "module/history/internal/store/store.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/testing/temp_dir.h"

namespace veyra::module::history {
namespace {

// An event of thing 1 whose payload is a serialized ValueUpdated; the timestamp doubles as the
// value, so different timestamps give distinct samples.
std::shared_ptr<const ::event::Event> Event(::event::EventType type, const std::string& name,
                                            int64_t ts) {
  api::ValueUpdated v;
  v.set_timestamp(ts);
  v.mutable_value()->set_number_value(static_cast<double>(ts));
  auto e = std::make_shared<::event::Event>();
  e->set_type(type);
  e->mutable_id()->set_thingid(1);
  e->mutable_id()->set_name(name);
  e->set_event(v.SerializeAsString());
  return e;
}

class ModuleTest : public ::testing::Test {
 protected:
  // Without a database, Start skips the erasing of deleted things' history, so no stored thing
  // needs to exist here.
  Module::Deps Deps(std::string store = "bolt") {
    return {.logger = boot::NewLogger().Named("history"),
            .router = router_,
            .bus = bus_,
            .auth = authorization::Authorize(),
            .database = nullptr,
            .store = std::move(store),
            .data_dir = dir_.path().string(),
            .page_limit = 100};
  }
  int Status(const char* path) {
    http::Request req("GET", path);
    http::Response res;
    router_->Serve(req, res);
    return res.StatusToSend();
  }
  // The samples of a property in the history file, read after the module let go of it.
  size_t InFile(const std::string& name) {
    auto db = store::GetDB("bolt", boot::NewLogger(), dir_.path().string());
    EXPECT_TRUE(db);
    // The limit of 1000 is this call's own and lies above the 150 samples written; the module's
    // page_limit of 100 plays no part.
    auto got = (*db)->Get(1, name, 0, INT64_MAX, 1000);
    EXPECT_TRUE((*db)->Close());
    return got ? got->size() : 0;
  }

  // A Module made in a test body is destroyed before these members, so its directory, router and
  // bus outlast it.
  veyra::testing::TempDir dir_;
  std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
  std::shared_ptr<bus::Bus> bus_ = std::make_shared<bus::Bus>();
};

TEST_F(ModuleTest, RecordsUpdatedValuesUntilItStopsAndKeepsThemInTheFile) {
  const char* path = "/api/v4/things/lamp/properties/level/history";
  EXPECT_EQ(Status(path), 404);
  Module m(Deps());
  ASSERT_TRUE(m.Start(Context::Background()));
  EXPECT_NE(Status(path), 404);  // the route is there; the caller has no token

  for (int i = 1; i <= 150; ++i) {
    ASSERT_TRUE(bus_->PublishEvent(Event(::event::PropertyUpdatedType, "level", i)));
  }
  // Only PropertyUpdated events are recorded; this one must leave no sample.
  ASSERT_TRUE(bus_->PublishEvent(Event(::event::PropertyWroteType, "wrote", 1)));
  m.Stop();
  // Publishing still succeeds with the subscription gone, but nothing records the value.
  ASSERT_TRUE(bus_->PublishEvent(Event(::event::PropertyUpdatedType, "late", 1)));
  m.Stop();  // a second stop does nothing

  EXPECT_EQ(InFile("level"), 150u);
  EXPECT_EQ(InFile("wrote"), 0u);
  EXPECT_EQ(InFile("late"), 0u);
}

TEST_F(ModuleTest, AnUnknownStoreFailsTheStart) {
  // Store names are case-sensitive: "Bolt" is not "bolt".
  Module m(Deps("Bolt"));
  auto st = m.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "database type Bolt not supported");
  // The store is opened before the route is mounted, so a failed start leaves the path unknown.
  EXPECT_EQ(Status("/api/v4/things/lamp/properties/level/history"), 404);
  // Stop must also cope with a module that holds neither a subscription nor a store.
  m.Stop();
}

}  // namespace
}  // namespace veyra::module::history
