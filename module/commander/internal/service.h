// The cmd.Commander service on the internal gRPC server. A call queues its command and is
// answered from the worker, the queue or the timer, never holding a gRPC thread while it waits.
// The same service for the command clients of this process, which skip gRPC.
#pragma once

#include <functional>
#include <memory>

#include "cmd/command.grpc.pb.h"
#include "common/cmdclient/commando.h"
#include "module/commander/internal/handler.h"
#include "platform/grpc/decoded.h"

namespace veyra::module::commander::internal {

class GrpcServer final : public grpc::DecodingService<::cmd::Commander::CallbackService> {
 public:
  // `timeout` is asked at every call: how long the caller waits for the outcome. `secret`, when
  // not empty, must come with every call.
  GrpcServer(std::shared_ptr<Handler> handler, std::function<Duration()> timeout,
             boot::Logger logger, std::string secret = {})
      : DecodingService("cmd.Commander", std::move(secret)),
        handler_(std::move(handler)),
        timeout_(std::move(timeout)),
        logger_(std::move(logger)) {
    Unary("SendCommandRequest", &GrpcServer::SendCommandRequest);
  }

  ::grpc::ServerUnaryReactor* SendCommandRequest(::grpc::CallbackServerContext* ctx,
                                                 const ::cmd::Command* request,
                                                 ::cmd::Response* response) override;

 private:
  std::shared_ptr<Handler> handler_;
  std::function<Duration()> timeout_;
  boot::Logger logger_;
};

// Queues the command and waits on the caller's thread for its answer, as long as a gRPC caller
// would: the time-out answer comes after `timeout`, and a context that ends first fails the call
// as the end of a gRPC call's context does (the command still runs).
class InProcessService final : public cmdclient::Commando {
 public:
  InProcessService(std::shared_ptr<Handler> handler, std::function<Duration()> timeout)
      : handler_(std::move(handler)), timeout_(std::move(timeout)) {}

  Result<::cmd::Response> SendCommand(const Context& ctx, const ::cmd::Command& command) override;

 private:
  std::shared_ptr<Handler> handler_;
  std::function<Duration()> timeout_;
};

}  // namespace veyra::module::commander::internal
