// An agent for tests: a client of gateway.Gateway made with the project's stubs. Its command
// stream records every command and answers it by the chosen policy.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway.grpc.pb.h"

namespace veyra::module::gateway::testing {

using Metadata = std::map<std::string, std::string>;

class FakeAgent {
 public:
  enum class AckPolicy { kSuccess, kFailure, kSilent };

  FakeAgent(std::shared_ptr<::grpc::Channel> channel, Metadata metadata)
      : stub_(::gateway::Gateway::NewStub(std::move(channel))), metadata_(std::move(metadata)) {}
  ~FakeAgent() { Disconnect(); }

  // Opens the command stream; commands are read and answered on a thread of its own.
  void Connect(AckPolicy policy = AckPolicy::kSuccess) {
    Fill(ctx_);
    stream_ = stub_->ReceiveCommand(&ctx_);
    reader_ = std::thread([this, policy] {
      ::gateway::AgentCommand command;
      while (stream_->Read(&command)) {
        {
          std::lock_guard lock(mu_);
          received_.push_back(command);
        }
        if (policy == AckPolicy::kSilent) continue;
        api::Ack ack;
        ack.set_status(policy == AckPolicy::kSuccess ? api::SUCCESS : api::FAILURE);
        if (!stream_->Write(ack)) break;
      }
      std::lock_guard lock(mu_);
      status_ = stream_->Finish();
      ended_ = true;
    });
  }

  void Disconnect() {
    if (!reader_.joinable()) return;
    ctx_.TryCancel();
    reader_.join();
  }

  std::vector<::gateway::AgentCommand> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // The stream's end status, once Ended.
  ::grpc::Status EndStatus() const {
    std::lock_guard lock(mu_);
    return status_;
  }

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
  void Fill(::grpc::ClientContext& ctx) const {
    for (const auto& [key, value] : metadata_) ctx.AddMetadata(key, value);
  }

  std::unique_ptr<::gateway::Gateway::Stub> stub_;
  Metadata metadata_;
  ::grpc::ClientContext ctx_;
  std::unique_ptr<::grpc::ClientReaderWriter<api::Ack, ::gateway::AgentCommand>> stream_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<::gateway::AgentCommand> received_;
  ::grpc::Status status_;
  bool ended_ = false;
};

}  // namespace veyra::module::gateway::testing
