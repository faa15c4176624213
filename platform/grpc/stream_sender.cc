#include "platform/grpc/stream_sender.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <utility>

namespace veyra::grpc {
namespace {

// The most bytes of one batch of writes: the transport's default buffer of a stream.
constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

Message Encode(const google::protobuf::MessageLite& message) {
  auto out = std::make_shared<::grpc::ByteBuffer>();
  bool own = false;
  // Serialized straight into the buffer's slices; a message built in memory cannot fail.
  (void)::grpc::SerializationTraits<google::protobuf::MessageLite>::Serialize(message, out.get(),
                                                                              &own);
  return out;
}

class OutStream::Reactor : public ::grpc::ServerWriteReactor<::grpc::ByteBuffer> {
 public:
  explicit Reactor(std::shared_ptr<OutStream> stream) : stream_(std::move(stream)) {}
  void OnWriteDone(bool ok) override { stream_->WriteDone(ok); }
  void OnCancel() override { stream_->Cancelled(); }
  void OnDone() override {
    stream_->Done();
    delete this;
  }

 private:
  std::shared_ptr<OutStream> stream_;
};

OutStream::OutStream(::grpc::CallbackServerContext* call, ::grpc::Status stalled)
    : stalled_status_(std::move(stalled)), call_(call) {}

bool OutStream::Push(const Message& message, size_t limit) {
  std::lock_guard lock(queue_mu_);
  if (closed_) return false;
  if (queue_.size() >= limit) {
    overflow_ = true;
    return false;
  }
  queue_.push_back(message);
  if (active_) return false;
  active_ = true;
  return true;
}

void OutStream::Start() {
  std::lock_guard lock(mu_);
  if (!writing_) StartBatchLocked();
}

void OutStream::StartBatchLocked() {
  if (finished_ || done_) return;
  // A batch's last write completes once the client has taken the whole batch, and the stall
  // limit applies to that write: a batch stays within what the transport buffers for a stream
  // anyway (at least one message).
  batch_.clear();
  {
    std::lock_guard lock(queue_mu_);
    size_t bytes = 0;
    while (!queue_.empty() && (batch_.empty() || bytes + queue_.front()->Length() <= kBatchBytes)) {
      bytes += queue_.front()->Length();
      batch_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Idle: the next message's producer schedules the stream again.
    if (batch_.empty()) {
      active_ = false;
      return;
    }
  }
  next_ = 0;
  WriteNextLocked();
}

void OutStream::WriteNextLocked() {
  const ::grpc::ByteBuffer* message = batch_[next_++].get();
  ::grpc::WriteOptions options;
  // The transport holds a hinted message until the batch's last one, then sends them together.
  // The first write carries the response headers, which a hint would hold back until some other
  // write on the connection: it goes out at once.
  if (next_ < batch_.size() && wrote_) options.set_buffer_hint();
  wrote_ = true;
  writing_ = true;
  write_started_ = Clock::now();
  reactor_->StartWrite(message, options);
}

void OutStream::WriteDone(bool ok) {
  std::lock_guard lock(mu_);
  writing_ = false;
  if (!ok) {
    // The client is gone, or the call was cancelled for a stall.
    FinishLocked(stalled_ ? stalled_status_ : ::grpc::Status::OK);
    return;
  }
  if (next_ < batch_.size()) {
    WriteNextLocked();
    return;
  }
  batch_.clear();
  StartBatchLocked();
}

void OutStream::CloseQueue() {
  std::lock_guard lock(queue_mu_);
  closed_ = true;
  queue_.clear();
}

void OutStream::FinishLocked(const ::grpc::Status& status) {
  if (finished_ || done_) return;
  finished_ = true;
  CloseQueue();
  reactor_->Finish(status);
}

void OutStream::End(const ::grpc::Status& status) {
  std::lock_guard lock(mu_);
  FinishLocked(status);
}

void OutStream::Watch(Clock::time_point now, Clock::duration limit) {
  std::lock_guard lock(mu_);
  if (finished_ || done_ || stalled_) return;
  bool overflow;
  {
    std::lock_guard queue_lock(queue_mu_);
    overflow = overflow_;
  }
  if (!overflow && !(writing_ && now - write_started_ >= limit)) return;
  stalled_ = true;
  CloseQueue();
  // The write that the client does not take holds the call open: cancelling it fails the write
  // and ends the call.
  call_->TryCancel();
}

void OutStream::Cancelled() {
  std::lock_guard lock(mu_);
  FinishLocked(stalled_ ? stalled_status_ : ::grpc::Status::OK);
}

void OutStream::Done() {
  std::lock_guard lock(mu_);
  done_ = true;
  reactor_ = nullptr;
  call_ = nullptr;
  CloseQueue();
  batch_.clear();
}

bool OutStream::done() const { return done_; }

StreamSender::StreamSender() : thread_([this] { Run(); }) {}

StreamSender::~StreamSender() { Stop(); }

StreamSender::Opened StreamSender::Open(::grpc::CallbackServerContext* call,
                                        ::grpc::Status stalled) {
  auto stream = std::make_shared<OutStream>(call, std::move(stalled));
  auto* reactor = new OutStream::Reactor(stream);
  stream->reactor_ = reactor;
  return {reactor, std::move(stream)};
}

void StreamSender::Send(const std::vector<std::shared_ptr<OutStream>>& streams,
                        const Message& message, size_t limit) {
  std::vector<std::shared_ptr<OutStream>> idle;
  for (const auto& s : streams) {
    if (s->Push(message, limit)) idle.push_back(s);
  }
  if (idle.empty()) return;
  {
    std::lock_guard lock(mu_);
    ready_.insert(ready_.end(), std::make_move_iterator(idle.begin()),
                  std::make_move_iterator(idle.end()));
  }
  cv_.notify_one();
}

void StreamSender::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    auto round = std::move(ready_);
    ready_.clear();
    lock.unlock();
    for (const auto& s : round) s->Start();
    round.clear();
    lock.lock();
  }
}

void StreamSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace veyra::grpc
