#include "module/commander/internal/service.h"

#include <string>
#include <string_view>

#include "platform/grpc/backstop.h"

namespace veyra::module::commander::internal {

::grpc::ServerUnaryReactor* GrpcServer::SendCommandRequest(::grpc::CallbackServerContext* ctx,
                                                           const ::cmd::Command* request,
                                                           ::cmd::Response* response) {
  auto* reactor = ctx->DefaultReactor();
  ::grpc::Status queued = grpc::Backstop(
      [this](std::string_view what) {
        logger_.Error("command call failed", {boot::F("error", std::string(what))});
      },
      [&] {
        // The call's own context is not consulted: a caller that gives up does not withdraw its
        // command.
        auto promise = handler_->Handle(*request);
        promise->Then(timeout_(), [reactor, response](const ::cmd::Response& answer) {
          *response = answer;
          reactor->Finish(::grpc::Status::OK);
        });
        return ::grpc::Status::OK;
      });
  // The answer comes from the promise; only a failure to hand the command over ends it here.
  if (!queued.ok()) reactor->Finish(queued);
  return reactor;
}

}  // namespace veyra::module::commander::internal
