// Server streams that many producers feed without ever waiting for a client, written by one
// sender thread.
//
// A message is encoded once into a ::grpc::ByteBuffer and shared by every stream it goes to. A
// producer only appends it to the queues of its streams (`StreamSender::Send`) and wakes the
// sender once. The sender starts the writes of the streams that got messages while they were idle,
// all of them in one round: a stream writes what it has queued (up to 64 KiB) as one batch, every
// message but the last with the buffer hint, so the transport sends the batch in one piece. What
// arrives meanwhile is the next batch, started from the completion of its last write. So the cost
// of a write to the socket is paid once for as many messages as came during the previous one, and
// the thread that produces never writes to a socket, nor waits for a thread that does: a stream's
// queue has a lock of its own, which no write holds.
//
// A stream whose client has not taken a write within the limit given to `Watch` (or that holds
// more than the queue limit) is cancelled and then ends with the status given at `Open`.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

  OutStream(::grpc::CallbackServerContext* call, ::grpc::Status stalled);

  // Ends the call with `status` unless it has ended already.
  void End(const ::grpc::Status& status);
  // Cancels the call when a write has waited for the client longer than `limit` or the queue
  // overflowed; the call then ends with the status given at Open.
  void Watch(Clock::time_point now, Clock::duration limit);
  // True once gRPC is done with the call.
  bool done() const;

 private:
  friend class StreamSender;
  class Reactor;

  // Queues a message; true when the stream was idle and the sender must start it.
  bool Push(const Message& message, size_t limit);
  // Starts writing what is queued unless a write is under way (on the sender thread).
  void Start();
  void StartBatchLocked();
  void WriteNextLocked();
  void FinishLocked(const ::grpc::Status& status);
  void WriteDone(bool ok);
  void Cancelled();
  void Done();

  // Closes the queue: producers add nothing more and what waits is dropped.
  void CloseQueue();

  const ::grpc::Status stalled_status_;

  // The writer's side: one write at a time, started by the sender thread or by the completion of
  // the previous write. Recursive: a write's completion, and the reactions to a cancel, may run on
  // the thread that started it while it still holds the lock.
  std::recursive_mutex mu_;
  ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* reactor_ = nullptr;
  ::grpc::CallbackServerContext* call_ = nullptr;
  std::vector<Message> batch_;
  size_t next_ = 0;
  bool wrote_ = false;
  bool writing_ = false;
  Clock::time_point write_started_;
  bool stalled_ = false;
  bool finished_ = false;
  std::atomic<bool> done_ = false;

  // The producers' side, never held during a write, so that a producer does not wait for a
  // write on another thread: what waits, and whether the writer's side has the stream (a write
  // under way or a start scheduled), so that only an idle stream wakes the sender.
  std::mutex queue_mu_;
  std::deque<Message> queue_;
  bool active_ = false;
  bool closed_ = false;
  bool overflow_ = false;
};

class StreamSender {
 public:
  StreamSender();
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // A new stream on `call`: `reactor` goes back to gRPC, `stream` is what producers send to.
  // A stream that is cancelled for a stall ends with `stalled`.
  struct Opened {
    ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* reactor;
    std::shared_ptr<OutStream> stream;
  };
  Opened Open(::grpc::CallbackServerContext* call, ::grpc::Status stalled);

  // Appends `message` to each stream's queue (a stream that holds `limit` messages already takes
  // no more and is ended by its next Watch); never waits for a client.
  void Send(const std::vector<std::shared_ptr<OutStream>>& streams, const Message& message,
            size_t limit);

  // Ends the sender thread; streams that are still open get no more writes started by it.
  void Stop();

 private:
  friend class OutStream;
  void Schedule(std::vector<std::shared_ptr<OutStream>> streams);
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<OutStream>> ready_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veyra::grpc
