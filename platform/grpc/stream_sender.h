// Server streams that many producers feed without ever waiting for a client, written by sender
// threads.
//
// A message is encoded once into a ::grpc::ByteBuffer and shared by every stream it goes to. A
// producer only appends it to the queues of its streams (`StreamSender::Send`) and wakes the
// sender once. The sender starts the writes of the streams that got messages while they were idle,
// all of them in one round: a stream writes what it has queued (up to 64 KiB) as one batch, every
// message but the last with the buffer hint, so the transport sends the batch in one piece. What
// arrives meanwhile is the next batch, started from the completion of its last write. So the cost
// of a write to the socket is paid once for as many messages as came during the previous one, and
// the thread that produces never writes to a socket.
//
// A stream whose client has not taken a write within the limit given to `Watch` (or that holds
// more than the queue limit) is cancelled and then ends with the status given at `Open`; with
// `SenderOptions::end_when_full` the sender ends a stream whose queue is full at once.
//
// The writes are started by one sender thread, or by several (`SenderOptions::threads`) that
// share the streams in turn.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veyra::grpc {

using Message = std::shared_ptr<const ::grpc::ByteBuffer>;

// Encodes a protobuf message once for any number of streams.
Message Encode(const google::protobuf::MessageLite& message);

// The queue and the writes of one server-streaming call.
class OutStream : public std::enable_shared_from_this<OutStream> {
 public:
  using Clock = std::chrono::steady_clock;

  OutStream(::grpc::CallbackServerContext* call, ::grpc::Status stalled, size_t group,
            bool end_when_full);

  // Ends the call with `status` once the messages queued before are written, unless it has
  // ended already; the stream takes no more messages.
  void End(const ::grpc::Status& status);
  // Cancels the call when a write has waited for the client longer than `limit` or the queue
  // overflowed; the call then ends with the status given at Open.
  void Watch(Clock::time_point now, Clock::duration limit);
  // True once gRPC is done with the call.
  bool done() const;

 private:
  friend class StreamSender;
  class Reactor;

  struct Pushed {
    bool queued = false;
    // The stream was idle (or is to be ended for a full queue): the sender must start it.
    bool wake = false;
  };
  Pushed Push(const Message& message, size_t limit);
  // Starts writing what is queued unless a write is under way, or ends a stream whose queue
  // is full (on the sender thread).
  void Start();
  void CancelLocked();
  void StartBatchLocked();
  void WriteNextLocked();
  void FinishLocked(const ::grpc::Status& status);
  void WriteDone(bool ok);
  void Cancelled();
  void Done();

  const ::grpc::Status stalled_status_;
  const size_t group_;
  const bool end_when_full_;
  std::function<void()> on_done_;
  // Recursive: a write's completion, and the reactions to a cancel, may run on the thread that
  // started it while it still holds the lock.
  mutable std::recursive_mutex mu_;
  ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* reactor_ = nullptr;
  ::grpc::CallbackServerContext* call_ = nullptr;
  std::deque<Message> queue_;
  std::vector<Message> batch_;
  size_t next_ = 0;
  bool wrote_ = false;
  bool writing_ = false;
  bool scheduled_ = false;
  Clock::time_point write_started_;
  bool overflow_ = false;
  bool stalled_ = false;
  // End was called: the call finishes with `end_status_` once the queue is written.
  bool ending_ = false;
  ::grpc::Status end_status_;
  bool finished_ = false;
  bool done_ = false;
};

struct SenderOptions {
  // The threads that start writes; each stream is given to one of them in turn.
  size_t threads = 1;
  // A stream whose queue is full is ended by the sender at once instead of by its next Watch.
  bool end_when_full = false;
};

class StreamSender {
 public:
  explicit StreamSender(SenderOptions options = {});
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // A new stream on `call`: `reactor` goes back to gRPC, `stream` is what producers send to.
  // A stream that is cancelled for a stall ends with `stalled`. `done`, if given, runs once gRPC
  // is done with the call (on a gRPC thread, holding no lock of the stream).
  struct Opened {
    ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* reactor;
    std::shared_ptr<OutStream> stream;
  };
  Opened Open(::grpc::CallbackServerContext* call, ::grpc::Status stalled,
              std::function<void()> done = {});

  // Appends `message` to each stream's queue (a stream that holds `limit` messages already takes
  // no more and is ended by its next Watch, or at once with `end_when_full`); never waits for a
  // client.
  void Send(const std::vector<std::shared_ptr<OutStream>>& streams, const Message& message,
            size_t limit);
  // The same for one stream; false when the stream has ended or takes no more.
  bool Send(const std::shared_ptr<OutStream>& stream, const Message& message, size_t limit);

  // Ends the sender threads; streams that are still open get no more writes started by it.
  void Stop();

 private:
  friend class OutStream;
  // The streams one thread starts.
  struct Group {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<OutStream>> ready;
    bool stopping = false;
    std::thread thread;
  };
  void Wake(Group& group, std::vector<std::shared_ptr<OutStream>>& streams);
  void Run(Group& group);

  const bool end_when_full_;
  std::deque<Group> groups_;
  std::atomic<size_t> next_group_{0};
};

}  // namespace veyra::grpc
