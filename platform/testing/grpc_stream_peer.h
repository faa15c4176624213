// The client end of a bidirectional gRPC stream for tests: every message read is kept and
// answered as the test's function says (no answer: it stays silent), on a thread of its own.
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

namespace veyra::testing {

using CallMetadata = std::map<std::string, std::string>;

inline void AddCallMetadata(::grpc::ClientContext& ctx, const CallMetadata& metadata) {
  for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
}

// `Out` is what the client writes, `In` what it reads.
template <typename Out, typename In>
class StreamPeer {
 public:
  using Stream = ::grpc::ClientReaderWriter<Out, In>;
  using Open = std::function<std::unique_ptr<Stream>(::grpc::ClientContext*)>;
  using Answer = std::function<std::optional<Out>(const In&)>;

  StreamPeer() = default;
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;
  ~StreamPeer() { Disconnect(); }

  // Opens the stream with `open` and the call metadata; ends an earlier one first.
  void Connect(const CallMetadata& metadata, const Open& open, Answer answer) {
    Disconnect();
    ctx_ = std::make_unique<::grpc::ClientContext>();
    AddCallMetadata(*ctx_, metadata);
    {
      std::lock_guard lock(mu_);
      ended_ = false;
    }
    stream_ = open(ctx_.get());
    reader_ = std::thread([this, answer = std::move(answer)] {
      In message;
      while (stream_->Read(&message)) {
        {
          std::lock_guard lock(mu_);
          received_.push_back(message);
        }
        auto response = answer(message);
        if (response && !stream_->Write(*response)) break;
        if (response) {
          std::lock_guard lock(mu_);
          ++answered_;
        }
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

  std::vector<In> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // How many answers have been written.
  size_t Answered() const {
    std::lock_guard lock(mu_);
    return answered_;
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

 private:
  std::unique_ptr<::grpc::ClientContext> ctx_;
  std::unique_ptr<Stream> stream_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<In> received_;
  size_t answered_ = 0;
  ::grpc::Status status_;
  bool ended_ = false;
};

}  // namespace veyra::testing
