#include "module/commander/internal/service.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/grpc/backstop.h"

namespace veyra::module::commander::internal {
namespace {

// The failure of a call whose context has ended, with the text gRPC gives such a call.
std::optional<Error> Ended(const Context& ctx) {
  const auto deadline = ctx.Deadline();
  if (deadline && *deadline <= Context::Clock::now()) {
    return Error::WithText(cmdclient::kErrCallFailed, "Deadline Exceeded");
  }
  if (auto err = ctx.Err()) {
    const bool late = err->Is(kErrDeadlineExceeded);
    return Error::WithText(cmdclient::kErrCallFailed, late ? "Deadline Exceeded" : "Cancelled");
  }
  return std::nullopt;
}

}  // namespace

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

Result<::cmd::Response> InProcessService::SendCommand(const Context& ctx,
                                                      const ::cmd::Command& command) {
  if (auto ended = Ended(ctx)) return Fail(*ended);
  auto promise = handler_->Handle(command);
  Duration wait = timeout_();
  if (auto deadline = ctx.Deadline()) {
    wait = std::min(wait, std::chrono::duration_cast<Duration>(*deadline - Context::Clock::now()));
  }
  ::cmd::Response answer = promise->Await(wait);
  if (auto ended = Ended(ctx)) return Fail(*ended);
  return answer;
}

}  // namespace veyra::module::commander::internal
