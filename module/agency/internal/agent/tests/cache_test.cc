/*
 * Checks the agent cache against each database backend the test setup offers. Most tests use a
 * recording publisher and compare three views after a change: the cache, the database and the
 * events. They cover sorting, refused changes that must leave no trace, failed publications that
 * must not undo a change, concurrent changes, and the rule that a thing belongs to one agent at
 * most. The last test swaps in a real bus with a tiny queue, to show that an announcement waiting
 * for room blocks neither readers nor silent changes.
 */
#include "module/agency/internal/agent/cache.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "module/agency/internal/events/publisher.h"
#include "module/agency/internal/testing/store.h"
#include "module/agency/internal/types/errors.h"
#include "platform/testing/wait.h"

namespace veyra::module::agency::agent {
namespace {

using testing::RecordingPublisher;

// The parameter names the database backend that the store is opened with.
class CacheTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testing::Store>(GetParam());
    ASSERT_TRUE(store_->ok());
    // Kept as a member so that tests can read the database past the cache, or build a second cache
    // on the same data.
    db_ = std::make_shared<persistence::Database>(store_->db());
    pub_ = std::make_shared<RecordingPublisher>();
    cache_ = std::make_shared<AgentCache>(boot::Logger(), db_, pub_);
  }

  // Returns the id that the cache wrote back into the record. Name and tenant go into the token,
  // so agents with different names get different tokens.
  uint64_t Create(const std::string& name, size_t tenant = 0, std::string type = "modbus.tcp") {
    models::Agents r;
    r.Name = name;
    r.Type = std::move(type);
    r.Token = "token-" + name + std::to_string(tenant);
    r.TenantID = store_->tenant(tenant);
    auto st = cache_->Create(r);
    EXPECT_TRUE(st) << st.error().Text();
    return r.ID;
  }

  // Keeps the order in which FindAll returns the agents, so that callers can check the sorting.
  std::vector<std::string> Names(const std::vector<uint64_t>& ids) {
    std::vector<std::string> out;
    auto agents = cache_->FindAll(ids);
    EXPECT_TRUE(agents);
    for (const auto& a : *agents) out.push_back(a.record.Name);
    return out;
  }

  std::unique_ptr<testing::Store> store_;
  std::shared_ptr<persistence::Database> db_;
  std::shared_ptr<RecordingPublisher> pub_;
  std::shared_ptr<AgentCache> cache_;
};

TEST_P(CacheTest, CreateFindAndLoad) {
  models::Agents r;
  r.Name = "beta";
  r.Type = "modbus.tcp";
  r.Token = "t-beta";
  r.TenantID = store_->tenant(0);
  ASSERT_TRUE(cache_->Create(r));
  // The caller did not set the state; it arrives with the stored record that Create copies back.
  EXPECT_EQ(r.State.Status, 1);
  auto created = pub_->Take();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].type, ::event::AgentCreatedType);
  EXPECT_EQ(created[0].agent, r.ID);

  // The name is taken in every tenant, exactly as written.
  models::Agents dup = r;
  // The name check refuses this record before the database is asked, so the token it shares with
  // the first one plays no part.
  dup.ID = 0;
  dup.TenantID = store_->tenant(1);
  EXPECT_TRUE(cache_->Create(dup).error().Is(types::kErrAgentAlreadyExists));
  uint64_t alpha = Create("Alpha", 1);
  uint64_t alpha2 = Create("alpha2");
  Create("gamma", 1);

  EXPECT_EQ(Names({}), (std::vector<std::string>{"Alpha", "alpha2", "beta", "gamma"}));
  // Asked for in the opposite order: the result follows the names, not the list of ids.
  EXPECT_EQ(Names({alpha2, alpha}), (std::vector<std::string>{"Alpha", "alpha2"}));
  // One unknown id fails the whole call, although the other agent exists.
  EXPECT_TRUE(cache_->FindAll({alpha, 999}).error().Is(types::kErrAgentNotFound));
  // An empty list means no agents here, where FindAll takes it to mean all of them.
  EXPECT_TRUE(cache_->FindAllModel({})->empty());
  EXPECT_TRUE(cache_->Find(999).error().Is(types::kErrAgentNotFound));

  // A copy is the caller's own.
  auto copy = cache_->Find(alpha);
  copy->record.Name = "changed";
  EXPECT_EQ(cache_->Find(alpha)->record.Name, "Alpha");

  // A fresh cache loads the same agents, with their tenants.
  AgentCache loaded(boot::Logger(), db_, pub_);
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.FindAll({})->size(), 4u);
  // Load fills in the tenant, whereas Create caches just the record it was given. The same agent
  // therefore has a tenant in the loaded cache and none in the one that created it.
  EXPECT_EQ(loaded.Find(alpha)->tenant->ID, store_->tenant(1));
  EXPECT_FALSE(cache_->Find(alpha)->tenant.has_value());
  EXPECT_TRUE(loaded.Reset().FindAll({})->empty());
}

TEST_P(CacheTest, ApplyStoresPublishesOrNot) {
  uint64_t id = Create("plc01");
  pub_->Take();
  // Reads the row straight from the database, so that a change made in memory alone would show up
  // as a difference.
  auto stored = [&] {
    auto agents = db_->Load();
    for (auto& a : *agents) {
      if (a.ID() == id) return a.record;
    }
    return models::Agents{};
  };

  ASSERT_TRUE(cache_->Apply(id, std::nullopt, [](uint64_t, types::Agent& a) {
    a.record.Title = "one";
    return Ok();
  }));
  EXPECT_EQ(cache_->Find(id)->record.Title, "one");
  EXPECT_EQ(stored().Title, "one");
  EXPECT_TRUE(pub_->Take().empty());

  const Error refused = Error::New("refused");
  // The change edits its copy before it fails. Apply must then drop the copy, so the title stays
  // "one" and the event type given here is not published.
  auto st = cache_->Apply(id, ::event::AgentTokenEventType, [&](uint64_t, types::Agent& a) {
    a.record.Title = "two";
    return Status(Fail(refused));
  });
  EXPECT_TRUE(st.error().Is(refused));
  EXPECT_EQ(cache_->Find(id)->record.Title, "one");
  EXPECT_TRUE(pub_->Take().empty());

  // The controller events store the change too (the controller column is written apart).
  ASSERT_TRUE(
      cache_->Apply(id, ::event::AgentControllerAssignedType, [](uint64_t, types::Agent& a) {
        a.record.Title = "three";
        return Ok();
      }));
  EXPECT_EQ(cache_->Find(id)->record.Title, "three");
  EXPECT_EQ(stored().Title, "three");
  auto published = pub_->Take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].type, ::event::AgentControllerAssignedType);
  EXPECT_EQ(published[0].record.record.Title, "three");

  // A failing publication leaves the change stored.
  pub_->fail = true;
  EXPECT_FALSE(cache_->Apply(id, ::event::AgentEnabledEventType, [](uint64_t, types::Agent& a) {
    a.record.Enabled = false;
    return Ok();
  }));
  EXPECT_FALSE(stored().Enabled);
  EXPECT_TRUE(cache_->Apply(999, std::nullopt, [](uint64_t, types::Agent&) { return Ok(); })
                  .error()
                  .Is(types::kErrAgentNotFound));
}

// Each change appends a letter to what it reads, so two changes that read the same text would lose
// one of them. With 4 threads of 10 changes, 40 letters must remain, both in the cache and in the
// database.
TEST_P(CacheTest, ConcurrentChangesOfOneAgentAllSurvive) {
  uint64_t id = Create("plc01");
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        auto st = cache_->Apply(id, std::nullopt, [&](uint64_t, types::Agent& a) {
          // Each thread has its own letter: thread 0 adds "a", thread 2 adds "c".
          a.record.Description += static_cast<char>('a' + i);
          return Ok();
        });
        EXPECT_TRUE(st) << st.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache_->Find(id)->record.Description.size(), size_t{kThreads * kEach});
  EXPECT_EQ(db_->Load()->front().record.Description.size(), size_t{kThreads * kEach});
}

TEST_P(CacheTest, ThingsGoToOneAgentOfTheirType) {
  uint64_t a = Create("plc01");
  uint64_t b = Create("plc02");
  uint64_t t3 = store_->AddThing("mb03", "modbus.tcp");
  // The types of this thing merely begin with the agent's type, which is enough for the prefix
  // test.
  uint64_t t1 = store_->AddThing("mb01", "modbus.tcp,extra");
  uint64_t opc = store_->AddThing("opc01", "opc.ua");
  pub_->Take();

  // One refused thing assigns none of the list.
  EXPECT_TRUE(cache_->ApplyThings(a, {t1, opc}, true).error().Is(types::kErrAgentTypeNotMatch));
  EXPECT_TRUE(cache_->Find(a)->things.empty());
  EXPECT_EQ(store_->AgentOf(t1), std::nullopt);

  ASSERT_TRUE(cache_->ApplyThings(a, {t3}, true));
  // The list holds one new thing, one the agent already has and one that is not stored. The last
  // two are skipped without an error, so with the call before there are two events in all.
  ASSERT_TRUE(cache_->ApplyThings(a, {t1, t3, 999999}, true));
  auto things = cache_->Find(a)->things;
  ASSERT_EQ(things.size(), 2u);
  // Things are kept sorted by id, whatever the order in which they were assigned.
  EXPECT_LT(things[0].ID, things[1].ID);
  EXPECT_EQ(cache_->FindByThingId(t3)->things.size(), 2u);
  auto published = pub_->Take();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].type, ::event::AgentThingAssignedType);
  EXPECT_EQ(published[1].thing, t1);
  // An assignment event carries the version that the database holds for the thing.
  EXPECT_EQ(published[1].version, 3u);

  // Nothing new: no event.
  ASSERT_TRUE(cache_->ApplyThings(a, {t1}, true));
  ASSERT_TRUE(cache_->ApplyThings(a, {}, true));
  EXPECT_TRUE(pub_->Take().empty());
  EXPECT_TRUE(cache_->ApplyThings(b, {t1}, true).error().Is(types::kErrAgentThingAssigned));

  // Another agent cannot take a thing away.
  ASSERT_TRUE(cache_->DismissThings(b, {t1}, true));
  EXPECT_EQ(store_->AgentOf(t1), a);
  ASSERT_TRUE(cache_->DismissThings(a, {t1}, true));
  EXPECT_EQ(store_->AgentOf(t1), std::nullopt);
  EXPECT_TRUE(cache_->FindByThingId(t1).error().Is(types::kErrAgentNotFound));
  published = pub_->Take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].type, ::event::AgentThingUnassignedType);
  // An unassignment is published with version 0, not with the version of the thing.
  EXPECT_EQ(published[0].version, 0u);

  // Deleting the agent frees its things and announces the deletion.
  ASSERT_TRUE(cache_->Delete(a));
  EXPECT_TRUE(cache_->FindByThingId(t3).error().Is(types::kErrAgentNotFound));
  EXPECT_EQ(pub_->Take().at(0).type, ::event::AgentDeletedType);
  EXPECT_TRUE(cache_->Delete(a).error().Is(types::kErrAgentNotFound));
}

// While an announcement waits for room in a full subscriber queue, readers and the changes that
// announce nothing (those of the subscriber of thing events) go on.
TEST_P(CacheTest, AWaitingAnnouncementHoldsNoLock) {
  auto b = std::make_shared<bus::Bus>();
  // Room for a single event: the creation takes it, and the first assignment event then has to
  // wait until the end of the test pops one.
  auto full = std::make_shared<bus::Bus::EventQueue>(1);
  auto sub = b->ChanSubscribeToTopic("agency.>", full);
  ASSERT_TRUE(sub);
  cache_ = std::make_shared<AgentCache>(boot::Logger(), db_,
                                        std::make_shared<events::BusPublisher>(boot::Logger(), b));
  uint64_t id = Create("plc01");  // its announcement fills the queue
  uint64_t t1 = store_->AddThing("mb01", "modbus.tcp");
  uint64_t t2 = store_->AddThing("mb02", "modbus.tcp");
  std::thread assign([&] { EXPECT_TRUE(cache_->ApplyThings(id, {t1, t2}, true)); });
  // Finding the second thing proves that the index was updated and its lock released while the
  // events of the assignment are still to be delivered.
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return cache_->FindByThingId(t2).has_value(); }));
  auto other = std::async(std::launch::async, [&] {
    uint64_t t3 = store_->AddThing("mb03", "modbus.tcp");
    // Takes the two paths that publish nothing: a change without an event type and an assignment
    // without `propagate`. Both need the locks of the agent and the index, so they would hang if
    // the waiting call still held them.
    return cache_
               ->Apply(id, std::nullopt,
                       [](uint64_t, types::Agent& a) {
                         a.record.Title = "changed";
                         return Ok();
                       })
               .has_value() &&
           cache_->ApplyThings(id, {t3}, false).has_value();
  });
  // Nothing has been popped yet, so the queue is still full while the other changes finish.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  // Three events come out: the creation and the assignments of the first two things; the third was
  // assigned silently. Popping has to come before the join, as it makes the room the assigning
  // thread waits for.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(full->PopFor(std::chrono::seconds(10)));
  assign.join();
  EXPECT_EQ(cache_->Find(id)->things.size(), 3u);
}

// Runs each test of the fixture once per backend.
INSTANTIATE_TEST_SUITE_P(Backends, CacheTest, ::testing::ValuesIn(sql::testing::Backends()));

}  // namespace
}  // namespace veyra::module::agency::agent
