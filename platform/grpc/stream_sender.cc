#include "platform/grpc/stream_sender.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>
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

OutStream::OutStream(::grpc::CallbackServerContext* call, ::grpc::Status stalled, size_t group,
                     bool end_when_full)
    : stalled_status_(std::move(stalled)),
      group_(group),
      end_when_full_(end_when_full),
      call_(call) {}

OutStream::Pushed OutStream::Push(const Message& message, size_t limit) {
  std::lock_guard lock(mu_);
  if (finished_ || done_ || overflow_ || stalled_ || ending_) return {};
  // What the stream holds: the queue and the writes of the batch not yet started.
  const size_t held = queue_.size() + (next_ < batch_.size() ? batch_.size() - next_ : 0);
  if (held >= limit) {
    overflow_ = true;
    if (!end_when_full_ || scheduled_) return {};
    scheduled_ = true;
    return {.wake = true};
  }
  queue_.push_back(message);
  if (writing_ || scheduled_) return {.queued = true};
  scheduled_ = true;
  return {.queued = true, .wake = true};
}

void OutStream::Start() {
  std::lock_guard lock(mu_);
  scheduled_ = false;
  if (overflow_ && end_when_full_) {
    CancelLocked();
  } else if (!writing_) {
    StartBatchLocked();
  }
}

void OutStream::StartBatchLocked() {
  if (finished_ || done_) return;
  if (queue_.empty()) {
    if (ending_) FinishLocked(end_status_);
    return;
  }
  // A batch's last write completes once the client has taken the whole batch, and the stall
  // limit applies to that write: a batch stays within what the transport buffers for a stream
  // anyway (at least one message).
  batch_.clear();
  size_t bytes = 0;
  while (!queue_.empty() && (batch_.empty() || bytes + queue_.front()->Length() <= kBatchBytes)) {
    bytes += queue_.front()->Length();
    batch_.push_back(std::move(queue_.front()));
    queue_.pop_front();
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

void OutStream::FinishLocked(const ::grpc::Status& status) {
  if (finished_ || done_) return;
  finished_ = true;
  queue_.clear();
  reactor_->Finish(status);
}

void OutStream::End(const ::grpc::Status& status) {
  std::lock_guard lock(mu_);
  if (ending_ || finished_ || done_) return;
  ending_ = true;
  end_status_ = status;
  // A stream that writes, or waits for the sender, finishes once its queue is written.
  if (!writing_ && !scheduled_) StartBatchLocked();
}

void OutStream::Watch(Clock::time_point now, Clock::duration limit) {
  std::lock_guard lock(mu_);
  if (!overflow_ && !(writing_ && now - write_started_ >= limit)) return;
  CancelLocked();
}

void OutStream::CancelLocked() {
  if (finished_ || done_ || stalled_) return;
  stalled_ = true;
  queue_.clear();
  // The write that the client does not take holds the call open: cancelling it fails the write
  // and ends the call.
  call_->TryCancel();
}

void OutStream::Cancelled() {
  std::lock_guard lock(mu_);
  FinishLocked(stalled_ ? stalled_status_ : ::grpc::Status::OK);
}

void OutStream::Done() {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    reactor_ = nullptr;
    call_ = nullptr;
    queue_.clear();
    batch_.clear();
    done.swap(on_done_);
  }
  if (done) done();
}

bool OutStream::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

StreamSender::StreamSender(SenderOptions options) : end_when_full_(options.end_when_full) {
  for (size_t i = 0; i < std::max<size_t>(options.threads, 1); ++i) groups_.emplace_back();
  for (auto& g : groups_) g.thread = std::thread([this, &g] { Run(g); });
}

StreamSender::~StreamSender() { Stop(); }

StreamSender::Opened StreamSender::Open(::grpc::CallbackServerContext* call, ::grpc::Status stalled,
                                        std::function<void()> done) {
  const size_t group = next_group_.fetch_add(1, std::memory_order_relaxed) % groups_.size();
  auto stream = std::make_shared<OutStream>(call, std::move(stalled), group, end_when_full_);
  stream->on_done_ = std::move(done);
  auto* reactor = new OutStream::Reactor(stream);
  stream->reactor_ = reactor;
  return {reactor, std::move(stream)};
}

void StreamSender::Send(const std::vector<std::shared_ptr<OutStream>>& streams,
                        const Message& message, size_t limit) {
  // The idle streams by group, made when the first is found.
  std::vector<std::vector<std::shared_ptr<OutStream>>> idle;
  for (const auto& s : streams) {
    if (!s->Push(message, limit).wake) continue;
    if (idle.empty()) idle.resize(groups_.size());
    idle[s->group_].push_back(s);
  }
  for (size_t i = 0; i < idle.size(); ++i) {
    if (!idle[i].empty()) Wake(groups_[i], idle[i]);
  }
}

bool StreamSender::Send(const std::shared_ptr<OutStream>& stream, const Message& message,
                        size_t limit) {
  auto pushed = stream->Push(message, limit);
  if (pushed.wake) {
    Group& g = groups_[stream->group_];
    {
      std::lock_guard lock(g.mu);
      g.ready.push_back(stream);
    }
    g.cv.notify_one();
  }
  return pushed.queued;
}

void StreamSender::Wake(Group& group, std::vector<std::shared_ptr<OutStream>>& streams) {
  {
    std::lock_guard lock(group.mu);
    group.ready.insert(group.ready.end(), std::make_move_iterator(streams.begin()),
                       std::make_move_iterator(streams.end()));
  }
  group.cv.notify_one();
}

void StreamSender::Run(Group& group) {
  std::unique_lock lock(group.mu);
  while (true) {
    group.cv.wait(lock, [&] { return group.stopping || !group.ready.empty(); });
    if (group.stopping) return;
    auto round = std::move(group.ready);
    group.ready.clear();
    lock.unlock();
    for (const auto& s : round) s->Start();
    round.clear();
    lock.lock();
  }
}

void StreamSender::Stop() {
  for (auto& g : groups_) {
    {
      std::lock_guard lock(g.mu);
      g.stopping = true;
    }
    g.cv.notify_all();
  }
  for (auto& g : groups_) {
    if (g.thread.joinable()) g.thread.join();
  }
}

}  // namespace veyra::grpc
