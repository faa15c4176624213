// Values reported by agents through gateway.Gateway/SendValueUpdate, in one run:
//   - BM_BareServer: the raw engine: a gRPC server of this process on loopback with the same
//     service that only decodes each update and its values and answers SUCCESS;
//   - BM_Gateway: the built server (SQLite), its gateway publishing every value on the bus to the
//     things projection, the value history and the alarms (one alarm per property).
// Ten agents (one client thread and connection each) send updates of 100 values, one per
// property of their thing. Items per second are values per second. Goal: the gateway at least
// half the bare server's rate.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/veyra_process.h"
#include "gateway/gateway.grpc.pb.h"

namespace {

namespace http = boost::beast::http;
using veyra::bench::Client;

constexpr int kAgents = 10;
constexpr int kValues = 100;

struct Agent {
  uint64_t id = 0;
  uint64_t thing = 0;
  std::string token;
};

veyra::bench::VeyraProcess* server = nullptr;
std::vector<Agent> agents;

std::string Property(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "p%02d", i);
  return name;
}

// One update of the agent's thing: a value for each property.
::gateway::Update Values(const Agent& agent, int64_t round) {
  ::gateway::Update update;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (int i = 0; i < kValues; ++i) {
    api::ValueUpdated value;
    value.set_timestamp(now);
    value.mutable_value()->set_number_value(20 + static_cast<double>((round + i) % 40));
    auto* delta = update.add_deltas();
    delta->mutable_id()->set_thingid(agent.thing);
    delta->mutable_id()->set_name(Property(i));
    delta->set_type(::gateway::Delta::READ);
    delta->set_value(value.SerializeAsString());
  }
  return update;
}

// Each benchmark thread is one agent on a connection of its own.
void Send(benchmark::State& state, int port) {
  const Agent& agent = agents.at(static_cast<size_t>(state.thread_index()));
  ::grpc::ChannelArguments args;
  args.SetInt("grpc.channel_id", state.thread_index());  // no shared subchannel
  auto stub = ::gateway::Gateway::NewStub(::grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args));
  std::vector<::gateway::Update> updates;
  for (int round = 0; round < 40; ++round) updates.push_back(Values(agent, round));
  size_t round = 0;
  int64_t values = 0;
  for (auto _ : state) {
    const auto& update = updates[round++ % updates.size()];
    ::grpc::ClientContext ctx;
    ctx.AddMetadata("token", agent.token);
    ctx.AddMetadata("type", "modbus.tcp");
    ctx.AddMetadata("id", std::to_string(agent.id));
    api::Ack ack;
    auto status = stub->SendValueUpdate(&ctx, update, &ack);
    if (!status.ok() || ack.status() != api::SUCCESS) {
      return state.SkipWithError(("update failed: " + status.error_message() + ack.msg()).c_str());
    }
    values += kValues;
  }
  state.SetItemsProcessed(values);
}

// The same service, only decoding.
class Bare final : public ::gateway::Gateway::CallbackService {
  ::grpc::ServerUnaryReactor* SendValueUpdate(::grpc::CallbackServerContext* ctx,
                                              const ::gateway::Update* request,
                                              api::Ack* response) override {
    bool decoded = true;
    for (const auto& delta : request->deltas()) {
      api::ValueUpdated value;
      decoded = decoded && value.ParseFromString(delta.value());
    }
    response->set_status(decoded ? api::SUCCESS : api::FAILURE);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }
};

Bare bare;
std::unique_ptr<::grpc::Server> bare_server;
int bare_port = 0;

void BM_BareServer(benchmark::State& state) { Send(state, bare_port); }
void BM_Gateway(benchmark::State& state) { Send(state, server->grpc_port); }

BENCHMARK(BM_BareServer)->Threads(kAgents)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Gateway)->Threads(kAgents)->UseRealTime()->MinTime(3);

// Ten things of 100 properties with an alarm each, and ten agents that manage one thing each.
bool Prepare() {
  Client c(server->port);
  auto call = [&](http::verb method, const std::string& target, const std::string& body, int want,
                  std::string* answer = nullptr) {
    std::string got;
    int status = c.Call(method, target, server->token, body, &got);
    if (status != want) {
      std::fprintf(stderr, "%s: %d %s\n", target.c_str(), status, got.c_str());
      return false;
    }
    if (answer != nullptr) *answer = std::move(got);
    return true;
  };
  for (int a = 0; a < kAgents; ++a) {
    Agent agent;
    std::string name = "mb" + std::to_string(a);
    std::string answer;
    if (!call(http::verb::post, "/api/v4/things",
              R"({"name":")" + name + R"(","@type":"modbus.tcp"})", 201, &answer)) {
      return false;
    }
    agent.thing = nlohmann::json::parse(answer).at("id").get<uint64_t>();
    for (int i = 0; i < kValues; ++i) {
      if (!call(http::verb::post, "/api/v4/things/" + name + "/properties",
                R"({"name":")" + Property(i) +
                    R"(","type":"float64","area":"Holding Registers","address":"1","quantity":4})",
                201)) {
        return false;
      }
      if (!call(http::verb::post,
                "/api/v4/alarms/config/things/" + name + "/properties/" + Property(i),
                R"({"level":"High","severity":"Critical","title":"Too hot","type":"Standard",)"
                R"("limit":{"value":70,"operator":"gt","deadband_input":"2,5","observetime":0}})",
                201)) {
        return false;
      }
    }
    std::string agent_name = "agent" + std::to_string(a);
    if (!call(http::verb::post, "/api/v4/agents",
              R"({"name":")" + agent_name + R"(","type":"modbus.tcp"})", 201, &answer)) {
      return false;
    }
    auto doc = nlohmann::json::parse(answer);
    agent.token = doc.at("token").get<std::string>();
    agent.id = doc.at("id").is_string() ? std::stoull(doc.at("id").get<std::string>())
                                        : doc.at("id").get<uint64_t>();
    if (!call(http::verb::put, "/api/v4/agents/" + agent_name + "/things", R"([")" + name + R"("])",
              204)) {
      return false;
    }
    agents.push_back(agent);
  }
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &bare_port);
  builder.RegisterService(&bare);
  bare_server = builder.BuildAndStart();
  return bare_server != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  veyra::bench::VeyraProcess s;
  server = &s;
  if (!s.Start(VEYRA_BINARY_PATH) || !Prepare()) {
    std::fprintf(stderr, "the server did not start or the things were not made; see %s\n",
                 (s.dir / "server.log").c_str());
    s.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  bare_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  s.Remove();
  benchmark::Shutdown();
  return 0;
}
