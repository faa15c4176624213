// One HTTP connection of the server: its states are described in README.md.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server_impl.h"

namespace veyra::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A request body that goes to a file as it is read.
struct FileBody {
  using value_type = std::shared_ptr<BodyFile>;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& file) : file_(file) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t written = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        auto appended = file_->Append({static_cast<const char*>(buffer.data()), buffer.size()});
        if (!appended) {
          static LogGate gate;
          Log(gate, LogLevel::kError, "http", appended.error().Text());
          ec = make_error_code(beast::errc::io_error);
          break;
        }
        written += buffer.size();
      }
      return written;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& file_;
  };
};

// One connection. Everything below runs on its strand, except the completions of its reads,
// which first end the request's context when the connection broke (the handler holds the strand
// while it runs) and then continue on the strand.
//
// At most one read is out at any time. It owns `incoming_`, which the strand appends to `buffer_`
// when the read completes; the strand alone owns `buffer_`. The states say what the connection
// waits for; `Parse` decides, from the state and what is in the buffer, what comes next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* server, tcp::socket socket, uint64_t id, RunnerPool::Lease lease);

  ~Session();

  void Start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->Parse(); });
  }

  // Posted by a graceful shutdown: a connection waiting for its next request is closed.
  void CloseIfIdle() {
    net::post(strand_, [self = shared_from_this()] {
      if (self->state_ == State::kIdle) self->CloseSocket();
    });
  }

  // Also ends the context of the request in progress. Its handler holds the strand, so that
  // context ends from here; the answer is dropped once the handler returns.
  void CloseNow();

  // Called by the sweeper from any thread; the strand looks again before it closes.
  bool PastDeadline(Clock::rep now) const {
    return deadline_.load(std::memory_order_relaxed) <= now;
  }
  // A connection that waits for (the rest of) a request or lingers may be closed to make room
  // for a new one; the one that sent last the longest ago goes first. Read under the server's
  // lock by the accepting thread.
  bool Evictable() const {
    return evictable_.load(std::memory_order_relaxed) && !evicted_.load(std::memory_order_relaxed);
  }
  Clock::rep LastHeard() const { return last_heard_.load(std::memory_order_relaxed); }
  // No time: for deadlines and unfinished requests that there are none of.
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
  // Since when it has held a request not all read (from its start while it completed none);
  // `kNever` while its requests are complete.
  Clock::rep UnfinishedSince() const { return unfinished_since_.load(std::memory_order_relaxed); }
  // The bytes of the body budget held, as other threads see them.
  uint64_t HeldBytes() const { return holding_.load(std::memory_order_relaxed); }
  const std::string& Address() const { return address_; }
  // Closed, or closed for good to make room, as other threads see it.
  bool Closing() const {
    return evicted_.load(std::memory_order_relaxed) || forced_.load(std::memory_order_relaxed);
  }
  // Closes the connection unless it has meanwhile begun to be served, or, when it had completed
  // its requests, begun to receive another.
  void Evict();
  // Under the server's lock: its socket is closed, or taken over as a WebSocket (counted as
  // such): it holds no descriptor of its own and no longer counts against the cap.
  bool LetGo() const { return let_go_; }

  void CloseIfPastDeadline();

 private:
  enum class State {
    kIdle,       // waiting for the first byte of the next request
    kReading,    // a request's head or body is coming
    kAdmitting,  // the head of a large body is being let in (or not) before the body is read
    kWaiting,    // the request is read; its handler waits for a slot
    kBusy,       // its handler runs (and holds the strand)
    kWriting,    // the answer is being written
    kLingering,  // the server's own answer went out; what still comes is dropped, then close
    kUpgraded,   // the socket belongs to a WebSocket now
    kClosed,
  };

  static constexpr size_t kReadSize = 4096;
  // While a request is handled, its connection is read only while less than this waits in the
  // buffer: enough to notice the client going away, not a store of pipelined requests.
  static constexpr size_t kKeepLimit = 4096;
  // The bytes of a streamed body made before the answer's head is written, and below which a part
  // is joined to the next.
  static constexpr size_t kStreamPart = size_t{64} << 10;
  // The bytes of a streamed body written at once, as one chunk: the parts the stream has ready go
  // out in one gathered write, so that a long body costs few writes and wake-ups.
  static constexpr size_t kStreamWrite = size_t{512} << 10;

  // The parts of a streamed body written together, kept with their room for the next ones.
  struct StreamParts {
    std::vector<std::string> parts;
    size_t used = 0;  // the first `used` parts are the ones to write
    std::vector<net::const_buffer> buffers;
  };

  // Starts the connection's one read, unless it is out already or the input has ended.
  void Read();

  void OnRead(beast::error_code ec, size_t n);

  // Reads requests out of the buffer in the idle and reading states: dispatches a complete one,
  // answers a malformed one, else reads more or closes when no more will come.
  void Parse();

  void BeginRequest();

  // Once the head is read: the body limit for this request, whether its head must be let in
  // before its body is read, and the interim answer a client that expects one waits for. False
  // when parsing stops here.
  bool CheckHead();

  // The parser of the request being read.
  bhttp::basic_parser<true>& Parser() {
    if (file_parser_) return *file_parser_;
    return *parser_;
  }

  // Reads the body from here: into a file when it is a large form, else into memory with its
  // declared length counted against the budget; and the interim answer sent when the client
  // waits for it.
  bool ExpectBody();

  // Counts the body held for this request as `total` bytes against the server's budget; beyond
  // it the request is answered 503 and false returned.
  bool Reserve(uint64_t total);

  void ReleaseBody();

  // Lets the head in (or not) with `admit`, in a handler slot, before any of the body is read
  // beyond what the buffer holds already.
  void Admit();

  void Admitted();

  void OnParseError(beast::error_code ec);

  // An answer of the server itself, after which the connection closes.
  void SendPlain(unsigned status, std::string_view text, bool retry_later = false);

  // The answer to a body past its limit, in its route's form where the route has one.
  void SendTooLarge();

  void Dispatch();

  // Runs the handler (or, while admitting, `admit`) on `message` in a handler slot, at once when
  // one is free.
  void StartHandling(Message message, std::shared_ptr<const BodyFile> body_file = nullptr);

  void OnSlot(bool granted);

  void RunHandler();

  void OnHandled();

  // With `refused`, the answer a request gets in place of having its body read: the connection
  // then closes after lingering.
  void Respond(bool refused = false);

  // With `linger`, what the client still sends is read and dropped for a moment before the
  // connection closes, so that closing on unread data does not reset the connection before the
  // client has read the answer.
  template <typename Message>
  void Write(std::shared_ptr<Message> msg, bool keep_alive, bool linger = false);

  void Written(beast::error_code ec, bool keep_alive, bool linger = false);

  // The head with chunked transfer coding, then the body taken so far and the stream's further
  // parts as chunks of about `kStreamWrite` bytes, each made once the one before went out.
  void RespondStreamed(bool keep_alive);

  // Writes the parts in use as one chunk with one gathered write, followed by the last chunk when
  // `last`; else, once they went out, the next parts.
  void WriteParts(std::shared_ptr<StreamParts> parts, bool last, bool keep_alive);

  // Takes the stream's next parts until they hold `kStreamWrite` bytes and writes them; a failing
  // stream closes the connection without the last chunk, so the client sees the body cut short.
  // A part goes into a string of its own (one that went out before, emptied, whose room a stream
  // that hands over whole buffers gets back by swapping), unless the one before is shorter than
  // `kStreamPart`: short parts are joined rather than written as many small buffers.
  void NextParts(std::shared_ptr<StreamParts> parts, bool keep_alive);

  void Linger();

  // Takes the connection over as the adopted connection `id`: the stream's state takes `hold`,
  // which lets the count go when that state is destroyed (see `Adopted` for when it goes sooner).
  void DoUpgrade(std::shared_ptr<Upgrade> upgrade, std::shared_ptr<void> hold, uint64_t id);

  // The time limit of the present state (zero: none), enforced by the server's sweeper, and
  // whether the state lets the connection be closed to make room for a new one.
  void SetDeadline(Duration d, bool evictable = false) {
    deadline_.store(d.count() > 0 ? (Clock::now() + d).time_since_epoch().count() : kNever,
                    std::memory_order_relaxed);
    evictable_.store(evictable, std::memory_order_relaxed);
  }

  // From any thread: ends the context of the request being handled.
  void CancelRequest();

  void CloseSocket();

  // Counts the connection's descriptor as gone; on the strand, once.
  void LetGoOfSocket();

  Server::Impl* const server_;
  const uint64_t id_;
  const RunnerPool::Lease lease_;
  tcp::socket socket_;
  const tcp::socket::executor_type strand_;
  const net::io_context::executor_type loop_;
  std::string remote_;
  // The client's address alone: what the budget and the WebSockets are shared by.
  std::string address_;
  beast::flat_buffer buffer_;
  std::vector<char> incoming_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // Takes over from `parser_` once the head is read when the body goes to a file.
  std::optional<bhttp::request_parser<FileBody>> file_parser_;
  State state_ = State::kIdle;
  bool reading_ = false;
  // The client sent its last byte (or the connection broke): no read starts again.
  bool input_ended_ = false;
  bool head_checked_ = false;
  // While lingering: when the reading and dropping ends, whatever still comes.
  Clock::time_point linger_end_{};
  std::atomic<Clock::rep> deadline_{kNever};
  std::atomic<Clock::rep> last_heard_{0};
  std::atomic<Clock::rep> unfinished_since_{kNever};
  // From its start it waits for its first request.
  std::atomic<bool> evictable_{true};
  // `held_`, as other threads see it.
  std::atomic<uint64_t> holding_{0};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> forced_{false};
  // Under the server's lock: its socket is closed or counted as a WebSocket's.
  bool let_go_ = false;
  // While admitting: `admit` is run in place of the handler, and what it answered.
  bool admitting_ = false;
  bool admitted_ = false;
  uint64_t body_limit_ = 0;
  // The bytes of this request's body counted against the server's budget.
  uint64_t held_ = 0;
  std::shared_ptr<Request> req_;
  std::shared_ptr<Response> res_;
  // Written on the strand under the lock; read from other threads under it.
  std::mutex cancel_mu_;
  CancelFunc cancel_;
};

}  // namespace veyra::http
