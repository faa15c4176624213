// A controller for tests: a client of agency.AgentControl made with the project's stubs. Its
// command stream records every command and answers it as the test's function says (no answer:
// it stays silent).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "agency/agency.grpc.pb.h"
#include "platform/testing/grpc_stream_peer.h"

namespace veyra::module::agency::testing {

using CallMetadata = veyra::testing::CallMetadata;

class FakeController {
 public:
  using Stream = veyra::testing::StreamPeer<::agency::ControlResponse, ::agency::ControlCommand>;
  using Answer = Stream::Answer;

  FakeController(std::shared_ptr<::grpc::Channel> channel, CallMetadata metadata)
      : stub_(::agency::AgentControl::NewStub(std::move(channel))),
        metadata_(std::move(metadata)) {}

  // Opens the command stream; commands are read and answered on a thread of its own.
  void Connect(Answer answer) {
    stream_.Connect(
        metadata_, [this](::grpc::ClientContext* ctx) { return stub_->ReceiveControlCommand(ctx); },
        std::move(answer));
  }

  void Disconnect() { stream_.Disconnect(); }
  std::vector<::agency::ControlCommand> Received() const { return stream_.Received(); }
  bool Ended() const { return stream_.Ended(); }
  ::grpc::Status EndStatus() const { return stream_.EndStatus(); }

  ::grpc::Status SendState(const ::agency::ControlResponse& report, api::Ack* ack) {
    ::grpc::ClientContext ctx;
    return stub_->SendAgentState(&ctx, report, ack);
  }

  // Uploads the pieces with the given call metadata.
  ::grpc::Status SendLogs(const CallMetadata& metadata, const std::vector<std::string>& pieces,
                          api::Ack* ack) {
    ::grpc::ClientContext ctx;
    veyra::testing::AddCallMetadata(ctx, metadata);
    auto writer = stub_->SendAgentLogs(&ctx, ack);
    for (const auto& piece : pieces) {
      ::agency::Logs logs;
      logs.set_content(piece);
      logs.set_length(static_cast<int64_t>(piece.size()));
      if (!writer->Write(logs)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }

 private:
  std::unique_ptr<::agency::AgentControl::Stub> stub_;
  CallMetadata metadata_;
  Stream stream_;
};

// The answer with `state` for the command's agent.
inline ::agency::ControlResponse AnswerOf(const ::agency::ControlCommand& command,
                                          ::agency::AgentState state, std::string reason = "") {
  ::agency::ControlResponse r;
  uint64_t agent = 0;
  switch (command.command_case()) {
    case ::agency::ControlCommand::kInstall:
      agent = command.install().agentid();
      break;
    case ::agency::ControlCommand::kStart:
      agent = command.start().agentid();
      break;
    case ::agency::ControlCommand::kStatus:
      agent = command.status().agentid();
      break;
    case ::agency::ControlCommand::kLogs:
      agent = command.logs().agentid();
      break;
    case ::agency::ControlCommand::kStop:
      agent = command.stop().agentid();
      break;
    case ::agency::ControlCommand::kDelete:
      agent = command.delete_().agentid();
      break;
    default:
      break;
  }
  r.set_agentid(agent);
  r.set_timestamp(1700000000000);
  r.set_state(state);
  r.set_reason(std::move(reason));
  return r;
}

}  // namespace veyra::module::agency::testing
