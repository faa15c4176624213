// The gateway.Gateway service on the external gRPC server: agents authenticate by their call
// metadata, hold their command stream, report values, action results and thing events, and ask
// for changes of things and properties.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/command.pb.h"
#include "common/boot/logger/logger.h"
#include "gateway/gateway.grpc.pb.h"
#include "module/gateway/internal/agent.h"
#include "module/gateway/internal/interceptor.h"
#include "platform/base/worker_pool.h"
#include "platform/grpc/backstop.h"
#include "platform/grpc/decoded.h"

namespace veyra::module::gateway::internal {

// Where the agents' reports are stored before they are published.
class ThingsDatabase {
 public:
  virtual ~ThingsDatabase() = default;
  virtual Status SavePropertyWrote(const ::event::Event& e) = 0;
  virtual Status SaveActionExecution(const ::event::Event& e) = 0;
  virtual Status SaveThingEvent(const ::event::Event& e) = 0;
  // Whether the agent is still stored, in a tenant that still exists.
  virtual Result<bool> AgentExists(uint64_t agent) = 0;
};

// Hands a command to the commander: SUCCESS, FAILURE with the commander's message, or the
// transport failure.
using CommandFunc = std::function<Result<api::Ack>(const ::cmd::Command&)>;

// A version in the window [v2.1.0, v2.2.0); kErrMissingVersionInfo for a text that is no version,
// kErrVersionUnsupported for one outside.
Status CheckProtocolVersion(std::string_view version);

// What authentication reads from a call's metadata, copied out of the call.
struct Credentials {
  // The call carried no metadata at all.
  bool none = true;
  std::optional<std::string> version, token, type, id, controller, secret;

  static Credentials Of(const ::grpc::CallbackServerContext& ctx);
};

class GrpcServer final : public grpc::DecodingService<::gateway::Gateway::CallbackService>,
                         public std::enable_shared_from_this<GrpcServer> {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<Publisher> publisher;
    std::shared_ptr<ThingsDatabase> database;
    CommandFunc command;
    std::shared_ptr<Interceptor> interceptor;
    // How long a synchronous request waits for its command's last event.
    Duration sync_limit = std::chrono::minutes(2);
    // Runs the command requests, which wait for the commander, off gRPC's threads; a request
    // it refuses (stopped, or too many waiting) is answered RESOURCE_EXHAUSTED "gateway busy".
    std::shared_ptr<WorkerPool> worker;
  };
  explicit GrpcServer(Deps deps);

  // The ReceiveCommand stream.
  ::grpc::ServerBidiReactor<AckIn, ::gateway::AgentCommand>* CommandStream(
      ::grpc::CallbackServerContext* ctx);
  ::grpc::ServerUnaryReactor* SendValueUpdate(::grpc::CallbackServerContext* ctx,
                                              const ::gateway::Update* request,
                                              api::Ack* response) override;
  ::grpc::ServerUnaryReactor* SendActionResponse(::grpc::CallbackServerContext* ctx,
                                                 const ::gateway::ActionResponse* request,
                                                 api::Ack* response) override;
  ::grpc::ServerUnaryReactor* SendEventTrigger(::grpc::CallbackServerContext* ctx,
                                               const ::gateway::Trigger* request,
                                               api::Ack* response) override;
  ::grpc::ServerWriteReactor<::gateway::AgentCommand>* SendSyncCommandRequest(
      ::grpc::CallbackServerContext* ctx, const ::gateway::CommandRequest* request) override;
  ::grpc::ServerUnaryReactor* SendAsyncCommandRequest(::grpc::CallbackServerContext* ctx,
                                                      const ::gateway::CommandRequest* request,
                                                      api::Ack* response) override;

  // The agent the call's metadata names, or the gRPC status that refuses the call.
  std::variant<std::shared_ptr<Agent>, ::grpc::Status> Authenticate(const Credentials& call,
                                                                    bool with_version) const;

 private:
  // Logs what escaped a handler body.
  grpc::Report Reporter() const;
  using Body = std::function<::grpc::Status(Agent&, api::Ack&)>;
  // Authenticates the call and runs the body behind the backstop.
  ::grpc::Status Run(const ::grpc::CallbackServerContext& ctx, api::Ack& response,
                     const Body& body);
  ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* ctx, api::Ack* response,
                                    const Body& body);
  api::Ack ValueUpdate(Agent& agent, const ::gateway::Update& update);
  api::Ack Report(Agent& agent, const api::ID& id, const std::string& bytes,
                  ::event::EventType type, bool need_payload);
  // The command of a request, or the refusal.
  std::variant<::cmd::Command, api::Ack> CommandOf(Agent& agent,
                                                   const ::gateway::CommandRequest& request);

  Deps deps_;
};

}  // namespace veyra::module::gateway::internal
