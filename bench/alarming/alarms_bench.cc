// The alarm engine's costs: the evaluation of one property value with 1, 10 and 100 enabled
// alarms on the property (values that change no alarm's state, so the cost is the look-up, the
// decoding and the checks), and the threads and processor time of 1,000 supervised no-value
// alarms that wait idle.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.pb.h"
#include "module/alarming/internal/alarming/manager.h"
#include "module/alarming/internal/alarming/processor.h"
#include "module/alarming/internal/alarming/supervision.h"
#include "module/alarming/internal/persistence/testing/fixture.h"

namespace {

namespace alarming = veyra::module::alarming;

struct Setup {
  std::unique_ptr<alarming::testing::AlarmDb> db;
  std::shared_ptr<alarming::persistence::Repository> repo;
};

// `count` alarms of `type` on the property "Temp" of the thing 1, enabled.
Setup Make(int count, const char* type, uint64_t observe) {
  Setup s;
  s.db = std::make_unique<alarming::testing::AlarmDb>("sqlite");
  s.repo = *alarming::persistence::Repository::New(s.db->db());
  alarming::AlarmManager enabler(s.repo, alarming::IdleSupervision(), veyra::boot::Logger());
  for (int i = 0; i < count; ++i) {
    auto a = alarming::testing::Standard("l" + std::to_string(i), 1000 + i, "4");
    if (std::string(type) != alarming::kTypeStandard) {  // only standard alarms take a deadband
      a.Limits.DeadbandValue.reset();
      a.Limits.Deadband = 0;
      a.Limits.DeadbandString.clear();
    }
    a.Type = type;
    a.Limits.ObserveTime = observe;
    auto h = s.repo->CreateAlarm(1, "temp", a);
    if (!h || !enabler.EnableAlarmById((*h)->alarm.ID, s.db->user())) std::abort();
  }
  return s;
}

void BM_EvaluateValue(benchmark::State& state) {
  auto s = Make(static_cast<int>(state.range(0)), alarming::kTypeStandard, 0);
  auto manager = std::make_shared<alarming::AlarmManager>(s.repo, alarming::IdleSupervision(),
                                                          veyra::boot::Logger());
  alarming::AlarmProcessor processor(manager, s.repo, veyra::boot::Logger());
  auto ev = std::make_shared<::event::Event>();
  ev->set_type(::event::PropertyUpdatedType);
  ev->mutable_id()->set_thingid(1);
  ev->mutable_id()->set_name("Temp");
  api::ValueUpdated u;
  u.mutable_value()->set_number_value(20);
  ev->set_event(u.SerializeAsString());
  for (auto _ : state) {
    if (!processor.ProcessEvent(ev)) state.SkipWithError("evaluation failed");
  }
  state.counters["values/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateValue)->Arg(1)->Arg(10)->Arg(100);

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One iteration: 1,000 no-value alarms with an observe time of a minute, supervised for a second.
void BM_IdleNoValueAlarms(benchmark::State& state) {
  auto s = Make(1000, alarming::kTypeNoValue, 60000);
  const int before = Threads();
  for (auto _ : state) {
    alarming::Engine engine({.cache = s.repo,
                             .mail = [](const veyra::mailer::AlarmMail*) { return veyra::Ok(); },
                             .hook = [](const auto&) { return veyra::Ok(); },
                             .logger = veyra::boot::Logger()});
    alarming::AlarmManager manager(s.repo, engine.Factory(), veyra::boot::Logger());
    const double cpu = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["cpu_ms_per_s"] = (CpuSeconds() - cpu) * 1000;
    state.counters["threads_added"] = Threads() - before;
    manager.Close();
    engine.Stop();
  }
}
BENCHMARK(BM_IdleNoValueAlarms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
