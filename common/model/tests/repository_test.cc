/*
 * Exercises the repository through its public calls: small helpers build protobuf events, Apply,
 * ApplyAll or a ListApplier feed them in, and Find, Get, GetByName, Exists and All read back the
 * state they leave. Results carry either a value or an error, so the tests check which one is held
 * before reading it, and errors are compared by identity or by exact text. Hooks and callbacks
 * record what they see in locals of the test, which are declared ahead of the repository so that
 * they outlive it. The last tests add threads, to pin down how long callers wait and that no
 * update is lost.
 */
#include "common/model/repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/model/wot/tests/events.h"
#include "platform/testing/wait.h"

namespace veyra::model {
namespace {

using wot::Thing;
using wot::testing::J;
using wot::testing::S;
using wot::testing::Updated;

// Serializes the payload at once, so the pointer only has to live through the call. A null payload
// leaves the event bytes unset, which differs from bytes that cannot be decoded. Version 0 is the
// unversioned case: the tests below apply such events to things of any version.
std::shared_ptr<const ::event::Event> Core(::event::EventType type, uint64_t id,
                                           const std::string& name = "",
                                           const google::protobuf::Message* payload = nullptr,
                                           uint64_t version = 0) {
  auto core = std::make_shared<::event::Event>();
  core->set_type(type);
  core->mutable_id()->set_thingid(id);
  core->mutable_id()->set_name(name);
  core->set_version(version);
  if (payload != nullptr) core->set_event(payload->SerializeAsString());
  return core;
}

std::shared_ptr<const ::event::Event> Create(uint64_t id, const std::string& definition,
                                             uint64_t version = 0) {
  auto s = S(definition);
  return Core(::event::ThingCreatedType, id, "", &s, version);
}

std::shared_ptr<const ::event::Event> Configure(uint64_t id, const std::string& definition,
                                                const std::string& property = "") {
  auto s = S(definition);
  return Core(::event::ConfigPropertiesUpdatedType, id, property, &s);
}

std::unique_ptr<Repository> New(std::vector<RepositoryOption> options = {}) {
  auto r = NewRepository(std::move(options));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Drops the order, so cases compare only which things were found. A failed result gives the same
// empty set as an empty list, which is why Find checks its error cases separately.
std::set<uint64_t> Ids(const Result<std::vector<Thing>>& things) {
  std::set<uint64_t> ids;
  if (things) {
    for (const auto& t : *things) ids.insert(t.Id);
  }
  return ids;
}

TEST(Repository, Find) {
  auto repo = New();
  ASSERT_TRUE(repo->Apply(Create(1, R"({"name": "Pump", "title": "P", "@type": ["modbus.tcp"],
      "description": "big pump", "tag": "a", "tags": ["x", "y"], "num": 5})")));
  ASSERT_TRUE(repo->Apply(Create(2, R"({"name": "valve", "@type": "opc.ua", "tag": {"a": 1},
      "description": ""})")));
  ASSERT_TRUE(repo->Apply(Create(3, R"({"name": "other", "@type": "virtual.virtual"})")));

  struct Case {
    std::vector<std::string> query;
    std::set<uint64_t> ids;  // empty: kErrNotFound
  };
  // A query is a flat list of key and value pairs, and a thing must match all of them: two types
  // alone give 1 and 2, adding the name valve leaves 2. Ids must be plain decimal uint64, so "+2"
  // and 2^64, one above the largest, match nothing. Commas separate alternatives for "@type". The
  // description is a case-sensitive substring, so an empty one matches even thing 3, which has
  // none. The number 5 does not match the text "5".
  const Case cases[] = {
      {{}, {1, 2, 3}},
      {{"id", "2"}, {2}},
      {{"id", "two"}, {}},
      {{"id", "+2"}, {}},
      {{"id", "18446744073709551616"}, {}},
      {{"name", "Pump"}, {1}},
      {{"name", "pump"}, {}},
      {{"title", "P"}, {1}},
      {{"@type", "modbus.tcp,opc.ua"}, {1, 2}},
      {{"@type", ""}, {}},
      {{"description", ""}, {1, 2, 3}},
      {{"description", "pump"}, {1}},
      {{"description", "Pump"}, {}},
      {{"tag", "a"}, {1}},  // an object attribute never matches
      {{"tags", "y"}, {1}},
      {{"num", "5"}, {}},
      {{"@type", "modbus.tcp,opc.ua", "name", "valve"}, {2}},
  };
  for (const auto& c : cases) {
    // Adds the query to the message of a failing check, since all rows share the same lines.
    SCOPED_TRACE(::testing::PrintToString(c.query));
    auto found = repo->Find(c.query);
    if (c.ids.empty()) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().Is(wot::kErrNotFound));
    } else {
      EXPECT_EQ(Ids(found), c.ids);
    }
  }
  // A key without its value is refused with its own text, not reported as a search without a
  // match.
  auto odd = repo->Find({"name"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "query need to contain multiple of 2 Parameters");

  // With no conditions there is nothing to miss, so an empty repository answers with an empty list
  // instead of kErrNotFound.
  auto empty = New();
  auto all = empty->Find({});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(empty->All()->empty());
}

TEST(Repository, NamesFollowCreationRenameAndDeletion) {
  auto repo = New();
  ASSERT_TRUE(repo->Apply(Create(1, R"({"name": "Pump"})")));
  EXPECT_EQ(repo->GetByName("PUMP")->Id, 1u);

  // A property's configuration leaves the name alone, the thing's renames it.
  auto p = S(R"({"type": "number"})");
  // Creates property "t" so that the next event, which carries that name, has a target. It also
  // gives the replacement near the end something to drop.
  ASSERT_TRUE(repo->Apply(Core(::event::PropertyCreatedType, 1, "t", &p)));
  ASSERT_TRUE(repo->Apply(Configure(1, R"({"title": "x"})", "t")));
  EXPECT_TRUE(repo->GetByName("pump"));
  ASSERT_TRUE(repo->Apply(Configure(1, R"({"name": "Valve"})")));
  EXPECT_TRUE(repo->GetByName("pump").error().Is(wot::kErrNotFound));
  EXPECT_EQ(repo->GetByName("valve")->Id, 1u);

  // Names that differ in case (or tenants) share a lower-cased name without hiding each other.
  ASSERT_TRUE(repo->Apply(Create(2, R"({"name": "VALVE"})")));
  EXPECT_EQ(repo->GetByName("Valve")->Id, 2u);  // the one entered last
  // Thing 1 can only come back as the answer if the repository remembers each holder of a name,
  // not just the latest one.
  ASSERT_TRUE(repo->Apply(Core(::event::ThingDeletedType, 2)));
  EXPECT_EQ(repo->GetByName("Valve")->Id, 1u);
  ASSERT_TRUE(repo->Apply(Create(3, R"({"name": "valve"})")));
  // A rename has to release the old name just as a deletion does, handing "valve" back to thing 1.
  ASSERT_TRUE(repo->Apply(Configure(3, R"({"name": "gate"})")));
  EXPECT_EQ(repo->GetByName("valve")->Id, 1u);
  // Three under one name: one entered before the last leaves without changing the answer.
  ASSERT_TRUE(repo->Apply(Create(5, R"({"name": "vALVE"})")));
  ASSERT_TRUE(repo->Apply(Create(6, R"({"name": "ValvE"})")));
  // The holders are now 1, 5 and 6 in order of entry. Removing 5 leaves 6 as the latest, and
  // removing 6 then leaves 1.
  ASSERT_TRUE(repo->Apply(Core(::event::ThingDeletedType, 5)));
  EXPECT_EQ(repo->GetByName("valve")->Id, 6u);
  ASSERT_TRUE(repo->Apply(Core(::event::ThingDeletedType, 6)));
  EXPECT_EQ(repo->GetByName("valve")->Id, 1u);

  // A creation for a held id replaces the thing and its name.
  ASSERT_TRUE(repo->Apply(Create(1, R"({"name": "fresh"})")));
  EXPECT_EQ(repo->GetByName("fresh")->Id, 1u);
  EXPECT_TRUE(repo->GetByName("valve").error().Is(wot::kErrNotFound));
  // Property "t" from above is gone, so a second creation replaces the whole thing and does not
  // merge into it.
  EXPECT_TRUE(repo->Get(1)->Properties.empty());

  // Unicode lower case.
  ASSERT_TRUE(repo->Apply(Create(4, R"({"name": "Ölpumpe"})")));
  // The letter Ö lies outside ASCII, so lowering bytes one by one would miss this name.
  EXPECT_EQ(repo->GetByName("ÖLPUMPE")->Id, 4u);
}

TEST(Repository, HooksRunInOrderAfterSuccessOnly) {
  std::vector<std::string> calls;
  // True only between calls to Apply. Each hook expects false, so a hook that ran after Apply had
  // returned would be caught.
  std::atomic<bool> returned = false;
  auto hook = [&](const std::string& tag) {
    // The tag is captured by value because it is a parameter of the outer lambda and is gone once
    // that returns; the rest refers to locals of the test.
    return WithPostExecute([&, tag](const event::Event& e, const Thing& t) {
      EXPECT_FALSE(returned.load());
      calls.push_back(tag + ":" + event::EventTypeName(e.Type()) + ":" + t.Name);
    });
  };
  auto repo = New({hook("a"), hook("b")});

  ASSERT_TRUE(repo->Apply(Create(1, R"({"name": "one"})", 3)));
  returned = true;
  EXPECT_EQ(calls, (std::vector<std::string>{"a:ThingCreatedType:one", "b:ThingCreatedType:one"}));
  calls.clear();
  returned = false;

  struct Outcome {
    std::shared_ptr<const ::event::Event> core;
    std::string text;  // empty: accepted
  };
  auto u = Updated("1");
  // The rows run in order against one repository. The first renames thing 1 to "x" and is accepted
  // with version 0 although the thing was created with version 3. Thing 9 does not exist, and
  // thing 1 has no property "t", so both updates fail with the same text.
  const Outcome outcomes[] = {
      {Create(1, R"({"name": "x"})", 0), ""},  // accepted: replaces; checked below
      {Core(::event::ThingDeletedType, 9), "not found"},
      {Core(::event::PropertyUpdatedType, 9, "t", &u), "not found"},
      {Core(::event::PropertyUpdatedType, 1, "t", &u), "not found"},
      {Core(::event::ConfigPropertiesUpdatedType, 1, "", nullptr, 0), ""},
      {Core(::event::AgentConnectedType, 1), "unsupported event typ AgentConnectedType"},
  };
  for (const auto& r : outcomes) {
    auto s = repo->Apply(r.core);
    if (r.text.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), r.text);
    }
  }
  EXPECT_EQ(calls.size(), 4u);  // two accepted events, two hooks each
  calls.clear();

  // The version rule: no hook, the thing unchanged.
  ASSERT_TRUE(repo->Apply(Configure(1, R"({"title": "v5"})")));
  auto versioned = S(R"({"title": "late"})");
  // The first event with version 5 is accepted and the identical second one is refused, so a
  // version equal to the one held already counts as stale.
  ASSERT_TRUE(repo->Apply(Core(::event::ConfigPropertiesUpdatedType, 1, "", &versioned, 5)));
  // Clears the calls of the two accepted events, so that the emptiness check below speaks for the
  // stale one alone.
  calls.clear();
  auto stale = repo->Apply(Core(::event::ConfigPropertiesUpdatedType, 1, "", &versioned, 5));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(wot::kErrWrongVersion));
  EXPECT_TRUE(calls.empty());

  // Deletion hands the removed thing to the hooks.
  ASSERT_TRUE(repo->Apply(Core(::event::ThingDeletedType, 1)));
  // The name "x" dates from the first outcome above, as the later configurations touched only the
  // title. The tag is b because hooks run in the order they were given.
  EXPECT_EQ(calls.back(), "b:ThingDeletedType:x");
  EXPECT_FALSE(*repo->Exists(1));
}

// A list applied at once gives each event the status Apply gives it, in order, later events
// seeing what earlier ones changed; an undecodable event fails alone.
TEST(Repository, ApplyAllIsApplyOfEachInOrder) {
  std::vector<std::string> calls;
  auto repo = New({WithPostExecute([&](const event::Event& e, const Thing& t) {
    calls.push_back(event::EventTypeName(e.Type()) + ":" + t.Name);
  })});
  auto broken = std::make_shared<::event::Event>();
  broken->set_type(::event::PropertyUpdatedType);
  broken->mutable_id()->set_thingid(1);
  // Both bytes have the varint continuation bit set and no byte ends the number, so no protobuf
  // message can be parsed from them.
  broken->set_event("\xff\xff");
  auto u = Updated("1");
  // The two deletions show that the list is not checked up front: the first removes thing 1, so
  // the second no longer finds it. The title change after the broken event still succeeds.
  auto results = repo->ApplyAll({
      Create(1, R"({"name": "one"})"),
      Core(::event::PropertyUpdatedType, 9, "t", &u),
      broken,
      Configure(1, R"({"title": "T"})"),
      Core(::event::ThingDeletedType, 1),
      Core(::event::ThingDeletedType, 1),
  });
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(results[1].error().Text(), "not found");
  EXPECT_FALSE(results[2]);
  EXPECT_TRUE(results[3]);
  EXPECT_TRUE(results[4]);
  EXPECT_EQ(results[5].error().Text(), "not found");
  // Three of the six events were accepted, and only those reached the hook.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"ThingCreatedType:one", "ConfigPropertiesUpdatedType:one",
                                      "ThingDeletedType:one"}));
  EXPECT_TRUE(repo->ApplyAll({}).empty());
}

// Lists taken one after another are applied in their order while the next one is taken; the
// statuses of each are reported, those of the last list too, without a list after it.
TEST(Repository, ListApplierReportsEveryListInOrder) {
  // Guards reports, which the callback may fill on another thread while this one polls. Both are
  // declared before the applier, so they are still there if it reports while being destroyed.
  std::mutex mu;
  std::vector<std::vector<bool>> reports;
  auto repo = New();
  ListApplier apply(*repo, [&](std::vector<Status> statuses) {
    std::vector<bool> ok;
    for (const auto& st : statuses) ok.push_back(st.has_value());
    std::lock_guard lock(mu);
    reports.push_back(std::move(ok));
  });
  auto u = Updated("1");
  apply({Create(1, R"({"name": "one"})"), Core(::event::PropertyUpdatedType, 9, "t", &u)});
  apply({Configure(1, R"({"title": "T"})")});
  apply({Core(::event::ThingDeletedType, 1), Core(::event::ThingDeletedType, 1)});
  // Taking a list does not wait for its report, so the test polls. The lock is taken anew for each
  // look, leaving the callback room to add its entry.
  ASSERT_TRUE(veyra::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return reports.size() == 3;
  }));
  std::lock_guard lock(mu);
  // The false entries are the update of the unknown thing 9 and the second deletion of thing 1.
  EXPECT_EQ(reports, (std::vector<std::vector<bool>>{{true, false}, {true}, {true, false}}));
}

TEST(Repository, ReadsHandOutCopies) {
  Thing preloaded = wot::NewThing(5);
  preloaded.Name = "stored";
  preloaded.Version = 4;
  auto repo = New({WithThings({preloaded})});
  EXPECT_TRUE(*repo->Exists(5));
  // Preloaded things must be entered in the name index too, and keep their version, though no
  // creation event was applied for them.
  EXPECT_EQ(repo->GetByName("Stored")->Version, 4u);

  auto p = S(R"({"type": "number"})");
  ASSERT_TRUE(repo->Apply(Core(::event::PropertyCreatedType, 5, "t", &p)));
  auto copy = repo->Get(5);
  ASSERT_TRUE(copy);
  // Changes both a plain field and a container, so that a shared property map would show up in the
  // second read.
  copy->Name = "changed";
  copy->Properties.clear();
  auto again = repo->Get(5);
  EXPECT_EQ(again->Name, "stored");
  EXPECT_EQ(again->Properties.size(), 1u);
  EXPECT_TRUE(repo->Get(6).error().Is(wot::kErrNotFound));
  EXPECT_FALSE(*repo->Exists(6));
}

TEST(Repository, OptionFailureStopsConstruction) {
  const Error bad = Error::New("bad option");
  bool later_ran = false;
  // Options run in order, and the first failure ends construction and is passed on as the same
  // error.
  auto r = NewRepository({[&](RepositoryConfig&) -> Status { return Fail(bad); },
                          [&](RepositoryConfig&) -> Status {
                            later_ran = true;
                            return Ok();
                          }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(bad));
  EXPECT_FALSE(later_ran);
}

TEST(Repository, HookCallingItsOwnRepositoryFailsFast) {
  // The hook is made before the repository exists, so it reaches it through this pointer, which is
  // set before the first Apply.
  Repository* self = nullptr;
  std::optional<Error> inner;
  auto repo = New({WithPostExecute([&](const event::Event&, const Thing& t) {
    auto got = self->Get(t.Id);
    if (!got) inner = got.error();
  })});
  self = repo.get();
  // Apply still succeeds: the refused inner call is the hook's own matter and does not fail the
  // event.
  ASSERT_TRUE(repo->Apply(Create(1, "{}")));
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->Is(kErrReentrantCall));
}

TEST(Repository, CallerWaitIsBounded) {
  // One latch tells the test that the hook is running, the other holds the hook there. Waiting for
  // the first guarantees that the second Apply meets a busy repository.
  veyra::testing::Latch entered, release;
  auto repo = New({WithTimeout(std::chrono::milliseconds(50)),
                   WithPostExecute([&](const event::Event&, const Thing&) {
                     entered.Release();
                     release.Wait();
                   })});
  std::thread applier(
      [&] { (void)repo->Apply(Create(1, "{}")); });  // the test waits on it, not its result
  ASSERT_TRUE(entered.Wait());
  // A second change waits behind the hook, within its bound; reads don't wait for hooks.
  auto second = repo->Apply(Create(2, "{}"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrRepositoryTimeout));
  // Thing 1 is already readable while its hook is still held, so a change becomes visible before
  // its hooks have finished.
  auto got = repo->Get(1);
  EXPECT_TRUE(got) << got.error().Text();
  // Lets the hook go before the join, so that the applier is not left waiting on it.
  release.Release();
  applier.join();
}

// Many things, many threads: every read sees a whole thing, every update lands once.
TEST(Repository, ConcurrentGetAndApply) {
  constexpr uint64_t kThings = 10000;
  constexpr int kThreads = 16;
  constexpr int kOpsPerThread = 2000;
  std::vector<Thing> things;
  things.reserve(kThings);
  for (uint64_t id = 1; id <= kThings; ++id) {
    Thing t = wot::NewThing(id);
    t.Name = "thing" + std::to_string(id);
    wot::Property p = wot::NewProperty(id, "count");
    p.Value.Set(J("0"));
    t.Properties.emplace("count", std::move(p));
    things.push_back(std::move(t));
  }
  std::atomic<int> hook_calls = 0;
  auto repo = New({WithThings(std::move(things)),
                   WithPostExecute([&](const event::Event&, const Thing&) { ++hook_calls; })});

  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kOpsPerThread; ++i) {
        // Spreads the threads over ids 1 to 10000: n = 1, i = 2 gives 7919 + 209458 = 217377,
        // remainder 7377, id 7378. 104729 shares no factor with 10000, so one thread does not
        // repeat an id in its 2000 steps, while 32000 operations on 10000 things make ids meet
        // between threads.
        const uint64_t id = 1 + (static_cast<uint64_t>(n) * 7919 + i * 104729) % kThings;
        if (i % 2 == 0) {
          auto u = Updated(std::to_string(i), i);
          if (!repo->Apply(Core(::event::PropertyUpdatedType, id, "count", &u))) ++failures;
        } else {
          auto t = repo->Get(id);
          if (!t || t->Id != id || !t->Properties.contains("count")) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Half of the 16 * 2000 operations are updates, so exactly 16000 hook calls are due. Preloading
  // the things must therefore add none.
  EXPECT_EQ(hook_calls.load(), kThreads * kOpsPerThread / 2);
  EXPECT_EQ(repo->All()->size(), kThings);
}

}  // namespace
}  // namespace veyra::model
