// A controller for tests: a client of agency.AgentControl made with the project's stubs. Its
// command stream records every command and answers it as the test's function says (no answer:
// it stays silent).
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agency/agency.grpc.pb.h"

namespace veyra::module::agency::testing {

using CallMetadata = std::map<std::string, std::string>;

class FakeController {
 public:
  using Answer =
      std::function<std::optional<::agency::ControlResponse>(const ::agency::ControlCommand&)>;

  FakeController(std::shared_ptr<::grpc::Channel> channel, CallMetadata metadata)
      : stub_(::agency::AgentControl::NewStub(std::move(channel))),
        metadata_(std::move(metadata)) {}
  ~FakeController() { Disconnect(); }

  // Opens the command stream; commands are read and answered on a thread of its own.
  void Connect(Answer answer) {
    Disconnect();
    ctx_ = std::make_unique<::grpc::ClientContext>();
    for (const auto& [key, value] : metadata_) ctx_->AddMetadata(key, value);
    {
      std::lock_guard lock(mu_);
      ended_ = false;
    }
    stream_ = stub_->ReceiveControlCommand(ctx_.get());
    reader_ = std::thread([this, answer = std::move(answer)] {
      ::agency::ControlCommand command;
      while (stream_->Read(&command)) {
        {
          std::lock_guard lock(mu_);
          received_.push_back(command);
        }
        auto response = answer(command);
        if (response && !stream_->Write(*response)) break;
      }
      auto status = stream_->Finish();
      std::lock_guard lock(mu_);
      status_ = status;
      ended_ = true;
    });
  }

  void Disconnect() {
    if (!reader_.joinable()) return;
    ctx_->TryCancel();
    reader_.join();
  }

  std::vector<::agency::ControlCommand> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  ::grpc::Status EndStatus() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  ::grpc::Status SendState(const ::agency::ControlResponse& report, api::Ack* ack) {
    ::grpc::ClientContext ctx;
    return stub_->SendAgentState(&ctx, report, ack);
  }

  // Uploads the pieces with the given call metadata.
  ::grpc::Status SendLogs(const CallMetadata& metadata, const std::vector<std::string>& pieces,
                          api::Ack* ack) {
    ::grpc::ClientContext ctx;
    for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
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
  std::unique_ptr<::grpc::ClientContext> ctx_;
  std::unique_ptr<::grpc::ClientReaderWriter<::agency::ControlResponse, ::agency::ControlCommand>>
      stream_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<::agency::ControlCommand> received_;
  ::grpc::Status status_;
  bool ended_ = false;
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
