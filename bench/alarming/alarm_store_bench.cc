// The alarm store's look-up that every property value will take: the alarms of one property,
// among 10,000 cached alarms, with 1, 10 and 100 alarms on the property (store: read lock, the
// property name in lower case, a new list sorted by id), next to the same nested-map look-up and
// copy without lock, case folding or sorting.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/database/connector.h"
#include "module/alarming/internal/persistence/repository.h"
#include "platform/sql/model.h"
#include "platform/sql/testing/scratch.h"

namespace {

namespace alarming = veyra::module::alarming;
namespace models = veyra::database::models;
using veyra::Status;

constexpr int kThings = 100;

// The repository works on the connector, and the connector opens the file at the scratch
// database's path, so all three are kept together for as long as the benchmarks run.
struct Store {
  std::unique_ptr<veyra::sql::testing::ScratchDatabase> scratch;
  std::shared_ptr<veyra::database::Connector> db;
  std::shared_ptr<alarming::persistence::Repository> repo;
};

Status Fill(veyra::sql::Tx& tx) {
  // Reduces the result of a statement to a Status, so that VEYRA_TRY can end Fill at the first
  // failure.
  auto exec = [&](const std::string& stmt, veyra::sql::Params params) -> Status {
    auto n = tx.Exec(stmt, params);
    if (!n) return veyra::Fail(n.error());
    return veyra::Ok();
  };
  // The level names the alarm within its property and is also its limit: level 7 gives "l7" with
  // the condition GT 7.
  auto alarm = [&](uint64_t thing, const std::string& prop, int level) -> Status {
    models::Alarm a;
    a.ThingID = thing;
    a.PropertyName = prop;
    a.Level = "l" + std::to_string(level);
    a.Severity = "warning";
    a.Title = "t";
    a.Type = "standard";
    a.Limits.Operator = "GT";
    a.Limits.Value = google::protobuf::Value();
    a.Limits.Value->set_number_value(level);
    return veyra::sql::Create(tx, a);
  };
  for (uint64_t t = 1; t <= kThings; ++t) {
    VEYRA_TRY(exec("INSERT INTO things (id, name, thing_types, tenant_id) VALUES (?, ?, '[]', 1)",
                   {t, "thing" + std::to_string(t)}));
    for (const char* prop : {"temp", "p1", "p10", "p100"}) {
      VEYRA_TRY(exec("INSERT INTO properties (thing_id, name, type) VALUES (?, ?, 'float64')",
                     {t, prop}));
    }
  }
  // Thing 1 holds the alarms that are looked up, 1 + 10 + 100 = 111 of them; each property's name
  // carries its count.
  for (int i = 0; i < 1; ++i) VEYRA_TRY(alarm(1, "p1", i));
  for (int i = 0; i < 10; ++i) VEYRA_TRY(alarm(1, "p10", i));
  for (int i = 0; i < 100; ++i) VEYRA_TRY(alarm(1, "p100", i));
  // The rest is ballast to reach 10,000: things 2 to 99 take 98 * 100 = 9,800 and thing 100 takes
  // 89, which with the 111 above makes 10,000. A change to one of these counts needs the 89
  // adjusted.
  for (uint64_t t = 2; t <= kThings; ++t) {
    for (int i = 0; i < (t == kThings ? 89 : 100); ++i) VEYRA_TRY(alarm(t, "temp", i));
  }
  return veyra::Ok();
}

Store& TheStore() {
  // Built on the first call and shared by each later run, since filling the database is slow; it
  // is never deleted, so the reference stays valid until the process ends.
  static Store* store = [] {
    auto s = new Store;
    s->scratch = std::make_unique<veyra::sql::testing::ScratchDatabase>("sqlite");
    veyra::boot::SQL settings;
    settings.Dialect = "sqlite3";
    settings.Path = s->scratch->options().path;
    // Fill makes all its inserts in one transaction, which has to end within this time.
    settings.Timeout.Transaction = std::chrono::minutes(5);
    auto db = veyra::database::Initialize(settings, false, veyra::boot::Logger());
    if (!db || !(*db)->Migrate(veyra::Context::Background()) || !(*db)->Transaction(Fill)) {
      std::fprintf(stderr, "cannot make the alarm database\n");
      std::abort();
    }
    s->db = *db;
    // Made after Fill has succeeded, because Fill writes its rows through the transaction and not
    // through this repository.
    auto repo = alarming::persistence::Repository::New(s->db);
    if (!repo) std::abort();
    s->repo = *repo;
    return s;
  }();
  return *store;
}

void BM_StoreFindAlarms(benchmark::State& state) {
  // Fetched before the timed loop, so that building the store is not measured.
  auto& repo = *TheStore().repo;
  const std::string prop = "p" + std::to_string(state.range(0));
  size_t found = 0;
  for (auto _ : state) {
    auto list = repo.FindAlarms(1, prop);
    found = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["alarms"] = static_cast<double>(found);
  // This look-up runs after the loop and adds nothing to the measured time.
  state.counters["cached"] = static_cast<double>(repo.FindAlarms(0, "").size());
  state.SetItemsProcessed(state.iterations());
}
// The arguments must be counts that Fill made a property for, such as 10 for "p10".
BENCHMARK(BM_StoreFindAlarms)->Arg(1)->Arg(10)->Arg(100);

void BM_BareNestedMap(benchmark::State& state) {
  std::map<uint64_t, std::map<std::string, std::map<std::string, std::shared_ptr<int>>>> index;
  for (uint64_t t = 1; t <= kThings; ++t) {
    // Null pointers are enough here, as these entries only give the map its size and are never
    // copied.
    for (int i = 0; i < 100; ++i) index[t]["temp"]["l" + std::to_string(i)] = nullptr;
  }
  for (int n : {1, 10, 100}) {
    for (int i = 0; i < n; ++i) {
      // Real objects, so that each copy in the loop pays for a reference count as well.
      index[1]["p" + std::to_string(n)]["l" + std::to_string(i)] = std::make_shared<int>(i);
    }
  }
  const std::string prop = "p" + std::to_string(state.range(0));
  for (auto _ : state) {
    std::vector<std::shared_ptr<int>> out;
    // Needs no check for end(), as thing 1 was filled above.
    auto t = index.find(1);
    if (auto p = t->second.find(prop); p != t->second.end()) {
      // Copies in the order of the map's string keys, where "l10" comes before "l2".
      for (const auto& [level, a] : p->second) out.push_back(a);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareNestedMap)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
