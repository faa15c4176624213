// The thing repository's hot paths next to the bare thing model they wrap:
//   - PropertyUpdated events applied per second on a thing with 20 properties, through the
//     repository (decoding, hand-over to the owning thread, a hook) and on a bare Thing;
//   - copies per second handed out by Get of that thing, and bare Clone;
//   - memory per thing for 100,000 things with 10 numeric properties each (counters
//     "rss_per_thing" and "heap_per_thing", in bytes).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/model/repository.h"

namespace {

using veyra::model::wot::Thing;
namespace wot = veyra::model::wot;

// Payload of the created event. The id goes into the name, so the things of one repository get
// distinct names: id 7 gives "thing7".
google::protobuf::Struct ThingDefinition(uint64_t id) {
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["name"].set_string_value("thing" + std::to_string(id));
  f["title"].set_string_value("Thing " + std::to_string(id));
  f["description"].set_string_value("boiler house");
  f["@type"].mutable_list_value()->add_values()->set_string_value("virtual.virtual");
  return s;
}

// Names run from "temp0" upwards and must match those that Update builds, since an update finds
// its property by name.
google::protobuf::Struct PropertyDefinition(int n) {
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["name"].set_string_value("temp" + std::to_string(n));
  f["title"].set_string_value("Temperature " + std::to_string(n));
  f["type"].set_string_value("number");
  f["unit"].set_string_value("°C");
  f["readOnly"].set_bool_value(true);
  f["minimum"].set_number_value(-40);
  f["maximum"].set_number_value(120);
  return s;
}

// Wraps a payload the way events travel: serialized to bytes inside the envelope, so whoever
// applies it must decode it first. The result is not const, which lets Update add metadata.
std::shared_ptr<::event::Event> Core(::event::EventType type, uint64_t id, std::string name,
                                     const google::protobuf::Message& payload) {
  auto core = std::make_shared<::event::Event>();
  core->set_type(type);
  core->mutable_id()->set_thingid(id);
  core->mutable_id()->set_name(std::move(name));
  core->set_event(payload.SerializeAsString());
  return core;
}

// Sets the same timestamp in the payload and in the metadata. The timed loops call this too, so
// building and serializing the event is part of every apply figure, repository and bare alike.
std::shared_ptr<const ::event::Event> Update(uint64_t id, int property, double value, int64_t at) {
  api::ValueUpdated u;
  u.set_timestamp(at);
  u.mutable_value()->set_number_value(value);
  auto core = Core(::event::PropertyUpdatedType, id, "temp" + std::to_string(property), u);
  core->mutable_metadata()->set_timestamp(at);
  core->mutable_metadata()->set_senderid("gateway");
  return core;
}

// Decodes and applies on the calling thread. A failure aborts the process, so no figure comes from
// a half-built thing.
void ApplyTo(Thing& t, const std::shared_ptr<const ::event::Event>& core) {
  auto e = veyra::event::NewEvent(core);
  if (!e || !t.Apply(*e)) std::abort();
}

// A thing built by the events the commander and the gateway publish.
Thing MakeThing(uint64_t id, int properties) {
  Thing t = wot::NewThing(id);
  ApplyTo(t, Core(::event::ThingCreatedType, id, "", ThingDefinition(id)));
  for (int n = 0; n < properties; ++n) {
    ApplyTo(t, Core(::event::PropertyCreatedType, id, "temp" + std::to_string(n),
                    PropertyDefinition(n)));
    // Gives each property a first value at timestamp 1, such as 23.5 for temp3. The timed loops
    // count from 2, so their updates are later than this one.
    ApplyTo(t, Update(id, n, 20.5 + n, 1));
  }
  return t;
}

// Takes over the things and installs a hook that reads the version, so the cost of calling a hook
// is measured too.
std::unique_ptr<veyra::model::Repository> Repo(std::vector<Thing> things) {
  auto repo = veyra::model::NewRepository(
      {veyra::model::WithThings(std::move(things)),
       veyra::model::WithPostExecute([](const veyra::event::Event&, const Thing& t) {
         benchmark::DoNotOptimize(t.Version);
       })});
  if (!repo) std::abort();
  return std::move(*repo);
}

void BM_RepositoryApplyPropertyUpdated(benchmark::State& state) {
  auto repo = Repo({MakeThing(1, 20)});
  // One counter serves as property index, value and timestamp: 23 updates temp3 to 23 at time 23.
  int64_t i = 2;
  for (auto _ : state) {
    if (!repo->Apply(Update(1, static_cast<int>(i % 20), static_cast<double>(i), i))) {
      state.SkipWithError("apply failed");
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the work handed to the owning thread would not show in this thread's CPU
// time.
BENCHMARK(BM_RepositoryApplyPropertyUpdated)->UseRealTime();

// The same from several threads at once, as the gateway and other publishers do.
void BM_RepositoryApplyPropertyUpdatedShared(benchmark::State& state) {
  // Static, so that all threads of the run share it. Thread 0 fills it before the loop, and the
  // others touch it only inside the loop, whose start waits for every thread.
  static std::unique_ptr<veyra::model::Repository> repo;
  if (state.thread_index() == 0) repo = Repo({MakeThing(1, 20)});
  // Each thread counts for itself, so the threads send overlapping timestamps to the same
  // properties.
  int64_t i = 2;
  for (auto _ : state) {
    (void)repo->Apply(  // timed, not checked
        Update(1, static_cast<int>(i % 20), static_cast<double>(i), i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  // Every thread has left the loop at the framework's closing barrier.
  if (state.thread_index() == 0) repo.reset();
}
BENCHMARK(BM_RepositoryApplyPropertyUpdatedShared)->Threads(4)->UseRealTime();

void BM_BareApplyPropertyUpdated(benchmark::State& state) {
  Thing t = MakeThing(1, 20);
  int64_t i = 2;
  for (auto _ : state) {
    ApplyTo(t, Update(1, static_cast<int>(i % 20), static_cast<double>(i), i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareApplyPropertyUpdated);

void BM_RepositoryGet(benchmark::State& state) {
  auto repo = Repo({MakeThing(1, 20)});
  for (auto _ : state) {
    auto t = repo->Get(1);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepositoryGet)->UseRealTime();

void BM_BareClone(benchmark::State& state) {
  Thing t = MakeThing(1, 20);
  for (auto _ : state) {
    // The copy dies at the end of each pass, so its destruction is timed as well.
    Thing c = t.Clone();
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareClone);

// The second field of statm counts resident pages, taken as 4096 bytes each: 25,000 pages give
// 102,400,000 bytes. An unreadable file gives 0.
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * 4096;
}

void BM_MemoryPerThing(benchmark::State& state) {
  constexpr uint64_t kThings = 100000;
  for (auto _ : state) {
    // Returns free heap pages to the system first; otherwise new things could fill pages left by
    // earlier benchmarks and the resident size would grow too little.
    malloc_trim(0);
    const size_t rss_before = ResidentBytes();
    const size_t heap_before = mallinfo2().uordblks;
    std::unique_ptr<veyra::model::Repository> repo;
    {
      // The inner scope ends the vector's life before the second reading, so only what the
      // repository holds is counted.
      std::vector<Thing> things;
      things.reserve(kThings);
      for (uint64_t id = 1; id <= kThings; ++id) things.push_back(MakeThing(id, 10));
      repo = Repo(std::move(things));
    }
    malloc_trim(0);
    const size_t rss_after = ResidentBytes();
    const size_t heap_after = mallinfo2().uordblks;
    state.counters["rss_per_thing"] =
        static_cast<double>(rss_after - rss_before) / static_cast<double>(kThings);
    state.counters["heap_per_thing"] =
        static_cast<double>(heap_after - heap_before) / static_cast<double>(kThings);
    // Tearing down the things stays out of the reported time.
    state.PauseTiming();
    repo.reset();
    state.ResumeTiming();
  }
}
// One pass only: each pass overwrites the counters.
BENCHMARK(BM_MemoryPerThing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
