// Permission questions per second through the authority's gRPC service, next to the raw rate of
// the same SQL statement run directly through the SQL layer, in the same run:
//   - BM_SendAuthorizationRequest: 8 client threads, each with a channel of its own, ask READ in
//     THINGS naming two things for a user who holds three roles (one direct, two through a group);
//   - BM_SendAuthorizationRequestGeneral: the same call in scope GENERAL (no SQL);
//   - BM_VerifyPermissions: the permission check alone, called directly;
//   - BM_RawStatement: 1, 2, 4 and 8 threads run the statement of that question in a read
//     transaction each (BM_RawStatementWriteTransaction: in a write transaction, for comparison);
//   - BM_RawGrpc: the same request to a service on our gRPC server that answers at once with a
//     fixed answer of the same size: what loopback gRPC alone allows on this machine;
//   - BM_InProcessAuthorization: the question of BM_SendAuthorizationRequest through the
//     authorization client while the authority is set as the in-process one, as the server asks
//     it when both run in one process.
// Goal: the service reaches at least half of the raw rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/authorization/authorize.h"
#include "common/database/models/identity.h"
#include "common/database/models/models.h"
#include "common/database/models/records.h"
#include "module/authority/internal/service.h"
#include "module/authority/internal/verification.h"
#include "platform/base/free_port.h"
#include "platform/grpc/server.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/model.h"
#include "platform/sql/testing/scratch.h"

namespace {

namespace internal = veyra::module::authority::internal;
namespace credentials = veyra::authorization::credentials;
namespace models = veyra::database::models;
namespace sql = veyra::sql;
using veyra::Context;
using veyra::Status;

constexpr int kClients = 8;

void Must(const Status& st) {
  if (!st) {
    std::fprintf(stderr, "setup failed: %s\n", st.error().Text().c_str());
    std::abort();
  }
}

// Answers every question at once with the answer it was given.
class FixedAuthority final : public ::authorization::Authority::CallbackService {
 public:
  explicit FixedAuthority(::authorization::AuthResponse answer) : answer_(std::move(answer)) {}
  grpc::ServerUnaryReactor* SendAuthorizationRequest(grpc::CallbackServerContext* ctx,
                                                     const ::authorization::AuthRequest*,
                                                     ::authorization::AuthResponse* out) override {
    *out = answer_;
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const ::authorization::AuthResponse answer_;
};

// Our gRPC server with one service on a free loopback port, serving until destroyed.
struct Served {
  std::shared_ptr<veyra::grpc::GrpcServer> server = std::make_shared<veyra::grpc::GrpcServer>();
  std::thread serving;
  int port = veyra::FreeLoopbackPort();

  explicit Served(std::shared_ptr<grpc::Service> service) {
    server->RegisterService(std::move(service));
    serving = std::thread([this] {
      (void)server->Serve("127.0.0.1:" + std::to_string(port));  // ends when the bench stops it
    });
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      Must(veyra::Fail("the gRPC server did not come up"));
    }
  }
  ~Served() {
    server->Stop();
    serving.join();
  }
};

// One database with a tenant of 200 things, a user with three roles that read some of them, and
// the authority's service on a loopback port.
struct World {
  std::unique_ptr<sql::testing::ScratchDatabase> scratch;
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<internal::AuthorityService> service;
  std::unique_ptr<Served> served;
  std::unique_ptr<Served> fixed;
  std::string token;
  internal::Authorizer::Question question;

  World() {
    scratch = std::make_unique<sql::testing::ScratchDatabase>("sqlite");
    if (!scratch->ok()) Must(veyra::Fail(scratch->error()));
    sql::Options options = scratch->options();
    options.max_connections = kClients;
    auto opened = sql::Database::Open(options);
    if (!opened) Must(veyra::Fail(opened.error()));
    db = std::move(*opened);
    Must(db->Transaction(Context::Background(), [](sql::Tx& tx) -> Status {
      VEYRA_TRY(sql::AutoMigrate(tx, models::AllTables(), {}));
      models::Tenant t;
      t.Name = "bench";
      VEYRA_TRY(sql::Create(tx, t));
      std::vector<uint64_t> things;
      for (int i = 0; i < 200; ++i) {
        models::Things thing;
        thing.Name = "thing" + std::to_string(i);
        thing.ThingTypes = "virtual.virtual";
        thing.TenantID = t.ID;
        VEYRA_TRY(sql::Create(tx, thing));
        things.push_back(thing.ID);
      }
      models::Users u;
      u.Name = "bench";
      u.Info.Email = "bench@example.com";
      u.TenantID = t.ID;
      VEYRA_TRY(sql::Create(tx, u));
      models::Groups g;
      g.Name = "crew";
      g.TenantID = t.ID;
      VEYRA_TRY(sql::Create(tx, g));
      for (int r = 0; r < 3; ++r) {
        models::Roles role;
        role.Name = "role" + std::to_string(r);
        role.TenantID = t.ID;
        VEYRA_TRY(sql::Create(tx, role));
        models::RoleScopes rs{role.ID, "things", false, false, false};
        VEYRA_TRY(sql::Create(tx, rs));
        for (int i = r; i < 200; i += 3) {
          models::ScopeThings grant;
          grant.Reference = things[i];
          grant.RoleID = role.ID;
          grant.EnableRead = true;
          VEYRA_TRY(sql::Create(tx, grant));
        }
        const char* join = r == 0
                               ? "INSERT INTO user_has_roles (users_id, roles_id) VALUES (?, ?)"
                               : "INSERT INTO group_has_roles (groups_id, roles_id) VALUES (?, ?)";
        auto done = tx.Exec(join, {r == 0 ? u.ID : g.ID, role.ID});
        if (!done) return veyra::Fail(done.error());
      }
      auto member =
          tx.Exec("INSERT INTO group_has_users (groups_id, users_id) VALUES (?, ?)", {g.ID, u.ID});
      if (!member) return veyra::Fail(member.error());
      return veyra::Ok();
    }));

    credentials::SetSecret("bench-secret-of-thirty-two-bytes");
    credentials::Information info{1, "bench", "", 1, "", "bench@example.com"};
    token = credentials::Tokenize(info, credentials::kAccessToken)->token;
    question = {1, 1, ::authorization::READ, ::authorization::THINGS, {"thing0", "thing1"}};

    auto store = internal::Store::Over(db, std::chrono::seconds(60));
    service = std::make_shared<internal::AuthorityService>(
        std::make_shared<internal::Authorizer>(store),
        std::make_shared<internal::AppTokenChecker>(store), veyra::boot::NewLogger());
    // The server's own gRPC server, as the process entry runs it.
    served = std::make_unique<Served>(service);

    // The answer the service gives, for the server that only answers.
    ::authorization::AuthRequest req = Request(::authorization::THINGS);
    ::authorization::AuthResponse answer;
    if (!service->authority().SendAuthorizationRequest(&req, &answer).ok()) {
      Must(veyra::Fail("the service refused the question"));
    }
    fixed = std::make_unique<Served>(std::make_shared<FixedAuthority>(answer));
  }

  ::authorization::AuthRequest Request(::authorization::Scope scope) const {
    ::authorization::AuthRequest req;
    req.set_token(token);
    req.set_scope(scope);
    req.mutable_definition()->set_privilege(::authorization::READ);
    req.mutable_definition()->add_parameters("thing0");
    req.mutable_definition()->add_parameters("thing1");
    return req;
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void Ask(benchmark::State& state, ::authorization::Scope scope, int port) {
  World& w = TheWorld();
  grpc::ChannelArguments args;
  // A channel of its own per client, not one shared subchannel.
  args.SetInt("grpc.channel_id", state.thread_index());
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), args);
  // Connected before the clock runs, so that no client fails on a connection still being made.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    state.SkipWithError("the channel did not connect");
    return;
  }
  auto stub = ::authorization::Authority::NewStub(channel);
  ::authorization::AuthRequest req = w.Request(scope);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ::authorization::AuthResponse res;
    auto status = stub->SendAuthorizationRequest(&ctx, req, &res);
    if (!status.ok() || res.authorization().visibility() != ::authorization::ALL) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendAuthorizationRequest(benchmark::State& state) {
  Ask(state, ::authorization::THINGS, TheWorld().served->port);
}
BENCHMARK(BM_SendAuthorizationRequest)->Threads(1)->Threads(kClients)->UseRealTime()->MinTime(2.0);

// The same call in scope GENERAL, which needs no SQL: the cost of gRPC and the token check.
void BM_SendAuthorizationRequestGeneral(benchmark::State& state) {
  Ask(state, ::authorization::GENERAL, TheWorld().served->port);
}
BENCHMARK(BM_SendAuthorizationRequestGeneral)
    ->Threads(1)
    ->Threads(kClients)
    ->UseRealTime()
    ->MinTime(2.0);

// The same request to a server that does no work: the cost of loopback gRPC alone.
void BM_RawGrpc(benchmark::State& state) {
  Ask(state, ::authorization::THINGS, TheWorld().fixed->port);
}
BENCHMARK(BM_RawGrpc)->Threads(1)->Threads(kClients)->UseRealTime()->MinTime(2.0);

// The question through the authorization client's in-process path: token check and permission
// check on the caller's thread, no gRPC.
void BM_InProcessAuthorization(benchmark::State& state) {
  World& w = TheWorld();
  auto local = std::make_shared<internal::InProcessClient>(w.service->authority());
  if (state.thread_index() == 0) veyra::authorization::SetInProcessAuthority(local);
  veyra::authorization::Authorize client(veyra::authorization::PreferInProcess(nullptr));
  ::authorization::AuthRequest req = w.Request(::authorization::THINGS);
  for (auto _ : state) {
    auto got = client.AuthorizeRequest(Context::Background(), req);
    if (!got || got->authorization().visibility() != ::authorization::ALL) {
      state.SkipWithError(got ? "unexpected answer" : got.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) veyra::authorization::ClearInProcessAuthority(local.get());
}
BENCHMARK(BM_InProcessAuthorization)->Threads(1)->Threads(kClients)->UseRealTime()->MinTime(2.0);

// The permission check alone, without gRPC and token parsing.
void BM_VerifyPermissions(benchmark::State& state) {
  World& w = TheWorld();
  internal::Authorizer auth(internal::Store::Over(w.db, std::chrono::seconds(60)));
  ::authorization::Definition def;
  def.set_privilege(::authorization::READ);
  def.add_parameters("thing0");
  def.add_parameters("thing1");
  credentials::Information caller{1, "bench", "", 1, "", ""};
  for (auto _ : state) {
    auto got = auth.VerifyPermissions(caller, ::authorization::THINGS, def);
    if (!got || got->visibility() != ::authorization::ALL) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPermissions)->Threads(1)->Threads(kClients)->UseRealTime()->MinTime(2.0);

// The statement in a read transaction (as the check asks it), or in a write transaction, which
// on SQLite queues every reader for the write lock.
void RunRaw(benchmark::State& state, bool read) {
  World& w = TheWorld();
  auto statement = internal::Authorizer::StatementOf(w.question);
  if (!statement) {
    state.SkipWithError(statement.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    size_t rows = 0;
    auto ask = [&](sql::Tx& tx) -> Status {
      auto r = tx.Query(statement->first, statement->second);
      if (!r) return veyra::Fail(r.error());
      rows = r->size();
      return veyra::Ok();
    };
    auto st = read ? w.db->ReadTransaction(Context::Background(), ask)
                   : w.db->Transaction(Context::Background(), ask);
    if (!st || rows != 2) {
      state.SkipWithError(st ? "unexpected rows" : st.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawStatement(benchmark::State& state) { RunRaw(state, true); }
BENCHMARK(BM_RawStatement)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(kClients)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_RawStatementWriteTransaction(benchmark::State& state) { RunRaw(state, false); }
BENCHMARK(BM_RawStatementWriteTransaction)
    ->Threads(1)
    ->Threads(kClients)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
