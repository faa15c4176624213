// The commander over gRPC next to the raw rate of its storage engine, in one run:
//   - WriteProperty commands per second on a virtual thing from 8 and from 64 concurrent gRPC
//     clients (each command is validated, stored and published as three events; commands that
//     arrive while a group is stored share the next group's transaction);
//   - CreateThing commands per second from 8 and 64 concurrent clients;
//   - raw single-row SQLite transactions per second (bench/common/raw_sqlite.h), the rate of one
//     command per transaction.
// "per_group" is the mean number of commands a group held during the benchmark.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/raw_sqlite.h"
#include "cmd/command.grpc.pb.h"
#include "common/boot/configuration/config.h"
#include "common/bus/event_bus.h"
#include "common/database/connector.h"
#include "module/commander/module.h"
#include "platform/base/free_port.h"
#include "platform/grpc/server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the commander, its SQLite database and its gRPC server inside the benchmark process and
// sends it commands over loopback, next to plain SQLite transactions on a second file in the same
// directory. All of this hangs off one global world, which is filled before the first benchmark
// and taken apart after the last; the benchmark threads share it. Set-up itself creates, over
// gRPC, the thing and the property that the write benchmark targets, so it succeeds only if the
// whole command path works.
struct World {
  fs::path dir;
  std::shared_ptr<veyra::database::Connector> db;
  std::unique_ptr<veyra::module::commander::Module> commander;
  std::shared_ptr<veyra::grpc::GrpcServer> grpc;
  std::thread serving;
  std::string address;
  uint64_t thing = 0;
};
World* world = nullptr;

// Callers make their stub ahead of the timed loop, so the wait for the connection, at most 10
// seconds, is not measured.
std::unique_ptr<cmd::Commander::Stub> Stub() {
  auto channel = grpc::CreateChannel(world->address, grpc::InsecureChannelCredentials());
  channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
  return cmd::Commander::NewStub(channel);
}

// The payload travels as serialized bytes inside the command, so its message must fit the type:
// the callers pass a Struct to create and a Value to write. Creating a thing uses id 0 and an
// empty name, as there is nothing to address yet.
cmd::Command Command(cmd::CommandType type, uint64_t thing, const std::string& name,
                     const google::protobuf::Message& payload) {
  cmd::Command c;
  c.set_type(type);
  c.mutable_metadata()->set_senderid("things");
  c.mutable_metadata()->set_tenantid(1);
  c.mutable_id()->set_thingid(thing);
  c.mutable_id()->set_name(name);
  c.set_command(payload.SerializeAsString());
  return c;
}

// True only if the call went through and the commander's own status is OK as well; a refusal can
// arrive in a successful call. The deadline turns a stuck call into a failure after 60 seconds.
bool Send(cmd::Commander::Stub& stub, const cmd::Command& c, cmd::Response* out) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  return stub.SendCommandRequest(&ctx, c, out).ok() && out->status() == google::rpc::OK;
}

bool SetUp() {
  world = new World;
  char tmpl[] = "/tmp/commander-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  world->dir = tmpl;
  auto& cfg = veyra::boot::MutableConfig();
  cfg.Internal.SingleTenancy = true;
  cfg.Internal.InitialPw = "Bench-Pass1";
  veyra::boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = (world->dir / "veyra.db").string();
  settings.Timeout.Transaction = 1min;
  auto db = veyra::database::Initialize(settings, false, veyra::boot::NewLogger());
  if (!db || !(*db)->Migrate(veyra::Context::Background())) return false;
  world->db = *db;
  // The durability the commander's transactions get: the connector's pragmas, unchanged.
  (void)world->db->Simple(  // the defaults stand if it fails
      [](veyra::sql::Tx& tx) -> veyra::Status {
        auto mode = tx.Query("PRAGMA journal_mode");
        auto sync = tx.Query("PRAGMA synchronous");
        // Both results need a row before front() is used. A failed query only skips the printout.
        if (mode && sync && !mode->empty() && !sync->empty()) {
          std::fprintf(stderr, "commander database: journal_mode=%s synchronous=%lld\n",
                       mode->front().at(0).Text().c_str(),
                       static_cast<long long>(sync->front().at(0).Int()));
        }
        return veyra::Ok();
      });
  world->grpc = std::make_shared<veyra::grpc::GrpcServer>();
  world->commander =
      std::make_unique<veyra::module::commander::Module>(veyra::module::commander::Module::Deps{
          veyra::boot::NewLogger(), std::make_shared<veyra::bus::Bus>(), world->db, world->grpc,
          veyra::Duration(1min)});
  if (!world->commander->Start(veyra::Context::Background())) return false;
  world->address = "127.0.0.1:" + std::to_string(veyra::FreeLoopbackPort());
  // The address is set before this thread starts, because the thread reads it. The stub made next
  // waits until the server accepts connections.
  world->serving = std::thread(
      [] { (void)world->grpc->Serve(world->address); });  // ends when the bench stops it

  auto stub = Stub();
  google::protobuf::Struct def;
  (*def.mutable_fields())["name"].set_string_value("bench");
  (*def.mutable_fields())["@type"].mutable_list_value()->add_values()->set_string_value(
      "virtual.virtual");
  cmd::Response resp;
  if (!Send(*stub, Command(cmd::CreateThingType, 0, "", def), &resp)) return false;
  // The reply carries the id given to the new thing; the property below and all later writes
  // address it.
  world->thing = resp.id().thingid();
  google::protobuf::Struct prop;
  (*prop.mutable_fields())["name"].set_string_value("v");
  (*prop.mutable_fields())["type"].set_string_value("int32");
  // The int32 property "v" has to exist before BM_WriteProperty runs, which writes to it by that
  // name.
  return Send(*stub, Command(cmd::CreatePropertyType, world->thing, "", prop), &resp);
}

void TearDown() {
  // Stopping the server ends Serve, which lets the join return. The commander is stopped after
  // that, and the directory is removed last; the error code keeps a failed removal from throwing.
  world->grpc->Stop();
  if (world->serving.joinable()) world->serving.join();
  world->commander->Stop();
  world->commander.reset();
  std::error_code ec;
  fs::remove_all(world->dir, ec);
}

// Reports the mean group size of the commands run between its making and its end (thread 0).
class GroupCounter {
 public:
  explicit GroupCounter(benchmark::State& state)
      : state_(state), before_(world->commander->GroupsRun()) {}
  // Works on differences, since the commander's totals run on across benchmarks: from 10 groups
  // and 40 commands to 30 and 200 gives 160 / 20 = 8 per group. Only thread 0 reports, because the
  // library sums a counter over the threads. With no new group the counter is left out, which
  // avoids dividing by zero.
  ~GroupCounter() {
    if (state_.thread_index() != 0) return;
    auto after = world->commander->GroupsRun();
    const double groups = static_cast<double>(after.first - before_.first);
    if (groups > 0) {
      state_.counters["per_group"] = static_cast<double>(after.second - before_.second) / groups;
    }
  }

 private:
  benchmark::State& state_;
  // Groups run so far, then the commands they held.
  std::pair<uint64_t, uint64_t> before_;
};

void BM_WriteProperty(benchmark::State& state) {
  auto stub = Stub();
  GroupCounter groups(state);
  google::protobuf::Value v;
  // Each thread starts at its own index and wraps at 1000, so thread 7 writes 7, 8, up to 999,
  // then 0; the values stay well within int32.
  int64_t n = state.thread_index();
  for (auto _ : state) {
    v.set_number_value(static_cast<double>(n++ % 1000));
    cmd::Response resp;
    if (!Send(*stub, Command(cmd::WritePropertyType, world->thing, "v", v), &resp)) {
      state.SkipWithError(("write refused: " + resp.msg()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteProperty)->Threads(8)->Threads(64)->UseRealTime()->MinTime(3);

void BM_CreateThing(benchmark::State& state) {
  // Static, so the threads share it and it keeps counting when the library calls this function
  // again with more iterations; no thing name repeats within the process.
  static std::atomic<int64_t> counter{0};
  auto stub = Stub();
  GroupCounter groups(state);
  google::protobuf::Struct def;
  (*def.mutable_fields())["@type"].mutable_list_value()->add_values()->set_string_value(
      "virtual.virtual");
  for (auto _ : state) {
    (*def.mutable_fields())["name"].set_string_value("thing" + std::to_string(counter++));
    cmd::Response resp;
    if (!Send(*stub, Command(cmd::CreateThingType, 0, "", def), &resp)) {
      state.SkipWithError(("create refused: " + resp.msg()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateThing)->Threads(8)->Threads(64)->UseRealTime()->MinTime(3);

void BM_RawSqliteTransaction(benchmark::State& state) {
  // A file of its own, so these transactions don't touch the commander's database. The
  // constructor's warm-up inserts run before the clock starts.
  veyra::bench::RawSqlite raw((world->dir / "raw.db").string());
  for (auto _ : state) {
    if (!raw.One()) state.SkipWithError("transaction failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteTransaction)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Has to precede the run, as the benchmarks use the world without checking that it exists.
  if (!SetUp()) {
    std::fprintf(stderr, "commander bench: set-up failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TearDown();
  return 0;
}
