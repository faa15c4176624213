// An agent for tests: a client of gateway.Gateway made with the project's stubs. Its command
// stream records every command and answers it by the chosen policy.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway.grpc.pb.h"
#include "platform/testing/grpc_stream_peer.h"

namespace veyra::module::gateway::testing {

using Metadata = veyra::testing::CallMetadata;

class FakeAgent {
 public:
  enum class AckPolicy { kSuccess, kFailure, kSilent };

  FakeAgent(std::shared_ptr<::grpc::Channel> channel, Metadata metadata)
      : stub_(::gateway::Gateway::NewStub(std::move(channel))), metadata_(std::move(metadata)) {}

  // Opens the command stream; commands are read and answered on a thread of its own.
  void Connect(AckPolicy policy = AckPolicy::kSuccess) {
    stream_.Connect(
        metadata_, [this](::grpc::ClientContext* ctx) { return stub_->ReceiveCommand(ctx); },
        [policy](const ::gateway::AgentCommand&) -> std::optional<api::Ack> {
          if (policy == AckPolicy::kSilent) return std::nullopt;
          api::Ack ack;
          ack.set_status(policy == AckPolicy::kSuccess ? api::SUCCESS : api::FAILURE);
          return ack;
        });
  }

  void Disconnect() { stream_.Disconnect(); }
  std::vector<::gateway::AgentCommand> Received() const { return stream_.Received(); }
  // How many commands it has acknowledged.
  size_t Acknowledged() const { return stream_.Answered(); }
  bool Ended() const { return stream_.Ended(); }
  // The stream's end status, once Ended.
  ::grpc::Status EndStatus() const { return stream_.EndStatus(); }

  ::grpc::Status Update(const ::gateway::Update& update, api::Ack* ack) {
    ::grpc::ClientContext ctx;
    Fill(ctx);
    return stub_->SendValueUpdate(&ctx, update, ack);
  }
  ::grpc::Status ActionResponse(const ::gateway::ActionResponse& response, api::Ack* ack) {
    ::grpc::ClientContext ctx;
    Fill(ctx);
    return stub_->SendActionResponse(&ctx, response, ack);
  }
  ::grpc::Status Trigger(const ::gateway::Trigger& trigger, api::Ack* ack) {
    ::grpc::ClientContext ctx;
    Fill(ctx);
    return stub_->SendEventTrigger(&ctx, trigger, ack);
  }
  ::grpc::Status AsyncRequest(const ::gateway::CommandRequest& request, api::Ack* ack) {
    ::grpc::ClientContext ctx;
    Fill(ctx);
    return stub_->SendAsyncCommandRequest(&ctx, request, ack);
  }
  // The answer stream of a synchronous request, to its end.
  ::grpc::Status SyncRequest(const ::gateway::CommandRequest& request,
                             std::vector<::gateway::AgentCommand>* out) {
    ::grpc::ClientContext ctx;
    Fill(ctx);
    auto reader = stub_->SendSyncCommandRequest(&ctx, request);
    ::gateway::AgentCommand command;
    while (reader->Read(&command)) out->push_back(command);
    return reader->Finish();
  }

 private:
  void Fill(::grpc::ClientContext& ctx) const { veyra::testing::AddCallMetadata(ctx, metadata_); }

  std::unique_ptr<::gateway::Gateway::Stub> stub_;
  Metadata metadata_;
  veyra::testing::StreamPeer<api::Ack, ::gateway::AgentCommand> stream_;
};

}  // namespace veyra::module::gateway::testing
