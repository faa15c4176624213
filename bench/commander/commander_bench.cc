// The commander over gRPC next to the raw rate of its storage engine, in one run:
//   - WriteProperty commands per second on a virtual thing from 8 concurrent gRPC clients (each
//     command is validated, stored in one transaction and published as three events);
//   - CreateThing commands per second from 8 concurrent clients;
//   - raw single-row SQLite transactions per second (BEGIN, one INSERT, COMMIT) on a file with
//     the pragmas of the server's connections: WAL, synchronous at its default FULL, foreign
//     keys on, a busy time-out.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

std::unique_ptr<cmd::Commander::Stub> Stub() {
  auto channel = grpc::CreateChannel(world->address, grpc::InsecureChannelCredentials());
  channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
  return cmd::Commander::NewStub(channel);
}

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
  (void)world->db->Simple([](veyra::sql::Tx& tx) -> veyra::Status {
    auto mode = tx.Query("PRAGMA journal_mode");
    auto sync = tx.Query("PRAGMA synchronous");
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
  world->serving = std::thread([] { (void)world->grpc->Serve(world->address); });

  auto stub = Stub();
  google::protobuf::Struct def;
  (*def.mutable_fields())["name"].set_string_value("bench");
  (*def.mutable_fields())["@type"].mutable_list_value()->add_values()->set_string_value(
      "virtual.virtual");
  cmd::Response resp;
  if (!Send(*stub, Command(cmd::CreateThingType, 0, "", def), &resp)) return false;
  world->thing = resp.id().thingid();
  google::protobuf::Struct prop;
  (*prop.mutable_fields())["name"].set_string_value("v");
  (*prop.mutable_fields())["type"].set_string_value("int32");
  return Send(*stub, Command(cmd::CreatePropertyType, world->thing, "", prop), &resp);
}

void TearDown() {
  world->grpc->Stop();
  if (world->serving.joinable()) world->serving.join();
  world->commander->Stop();
  world->commander.reset();
  std::error_code ec;
  fs::remove_all(world->dir, ec);
}

void BM_WriteProperty(benchmark::State& state) {
  auto stub = Stub();
  google::protobuf::Value v;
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
BENCHMARK(BM_WriteProperty)->Threads(8)->UseRealTime()->MinTime(3);

void BM_CreateThing(benchmark::State& state) {
  static std::atomic<int64_t> counter{0};
  auto stub = Stub();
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
BENCHMARK(BM_CreateThing)->Threads(8)->UseRealTime()->MinTime(3);

void BM_RawSqliteTransaction(benchmark::State& state) {
  std::string path = (world->dir / "raw.db").string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "name TEXT, value TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (name, value) VALUES (?, ?)", -1, &insert, nullptr);
  int64_t n = 0;
  auto one = [&] {
    std::string name = "row" + std::to_string(n++);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "CAA=", -1, SQLITE_STATIC);
    bool ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  };
  // A write-ahead log that has reached its steady size, as the server's has: a fresh one is
  // appended to, and every append also syncs the file's length.
  static bool warmed = false;
  for (int i = 0; !warmed && i < 1500; ++i) one();
  warmed = true;
  for (auto _ : state) {
    if (!one()) state.SkipWithError("transaction failed");
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteTransaction)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) {
    std::fprintf(stderr, "commander bench: set-up failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TearDown();
  return 0;
}
