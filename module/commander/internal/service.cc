#include "module/commander/internal/service.h"

#include <exception>
#include <string>

namespace veyra::module::commander::internal {

::grpc::ServerUnaryReactor* GrpcServer::SendCommandRequest(::grpc::CallbackServerContext* ctx,
                                                           const ::cmd::Command* request,
                                                           ::cmd::Response* response) {
  auto* reactor = ctx->DefaultReactor();
  try {
    // The call's own context is not consulted: a caller that gives up does not withdraw its
    // command.
    auto promise = handler_->Handle(*request);
    promise->Then(timeout_(), [reactor, response](const ::cmd::Response& answer) {
      *response = answer;
      reactor->Finish(::grpc::Status::OK);
    });
  } catch (const std::exception& e) {
    logger_.Error("command call failed", {boot::F("error", std::string(e.what()))});
    reactor->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "internal error"));
  } catch (...) {
    logger_.Error("command call failed");
    reactor->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "internal error"));
  }
  return reactor;
}

}  // namespace veyra::module::commander::internal
