#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/peer_activity.h"
#include "platform/http/runner_pool.h"
#include "platform/http/websocket.h"

namespace veyra::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The client's address, an IPv4 address in IPv6 written as IPv4.
net::ip::address ClientAddress(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address addr = ClientAddress(ep);
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The text changes once a second; each I/O thread keeps the last one it made.
const std::string& HttpDate() {
  thread_local time_t shown = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != shown) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    shown = now;
  }
  return text;
}

bool IsUtf8Text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
      ++i;
      continue;
    }
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A content type for a body whose handler named none, from its first bytes.
std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t start = head.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos) {
    std::string lower(head.substr(start, 16));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("<!doctype html") || lower.starts_with("<html") ||
        lower.starts_with("<head") || lower.starts_with("<body")) {
      return "text/html; charset=utf-8";
    }
  }
  return IsUtf8Text(head.substr(0, head.size() > 508 ? 508 : head.size()))
             ? "text/plain; charset=utf-8"
             : "application/octet-stream";
}

bool StatusHasBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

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

// Whether a body of that content type is a form (which may go to a file).
bool IsForm(beast::string_view content_type) {
  constexpr beast::string_view kForm = "multipart/form-data";
  return content_type.size() >= kForm.size() &&
         beast::iequals(content_type.substr(0, kForm.size()), kForm);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

Result<Listener> Listener::Open(std::string_view address, uint16_t port) {
  net::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  std::string shown = std::string(address) + ":" + std::to_string(port);
  auto fail = [&](std::string_view op) {
    return Fail("listen tcp " + shown + ": " + std::string(op) + ": " + LowerFirst(ec.message()));
  };
  auto open = [&](const tcp::endpoint& ep, bool dual) -> bool {
    acceptor.open(ep.protocol(), ec);
    if (ec) return false;
    // Asio opens sockets without close-on-exec: no child process may inherit the listener.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (dual) acceptor.set_option(net::ip::v6_only(false), ec);
    ec.clear();
    acceptor.bind(ep, ec);
    if (ec) return false;
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = false;
  if (address.empty()) {
    ok = open(tcp::endpoint(tcp::v6(), port), true);
    if (!ok && acceptor.is_open() == false) {
      // No IPv6 on this host: every IPv4 interface.
      ok = open(tcp::endpoint(tcp::v4(), port), false);
    }
  } else {
    auto addr = net::ip::make_address(std::string(address), ec);
    if (ec) return Fail("listen tcp " + shown + ": invalid address");
    ok = open(tcp::endpoint(addr, port), false);
  }
  if (!ok) return fail("bind");
  Listener out;
  out.port_ = acceptor.local_endpoint(ec).port();
  out.v6_ = acceptor.local_endpoint(ec).address().is_v6();
  out.fd_ = acceptor.release(ec);
  if (ec) return fail("release");
  return out;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), v6_(other.v6_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    v6_ = other.v6_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::Release() { return std::exchange(fd_, -1); }

// ---------------------------------------------------------------------------------------------
// Server internals

namespace {
class Session;
using Clock = std::chrono::steady_clock;
// How long what a client still sends after an answer that ends its connection is read and dropped.
constexpr Duration kLinger = std::chrono::seconds(1);

// The connections the server counts against its cap but no longer reads itself: WebSockets taken
// over, until their owners let them go, and connections handed over to another server, until it
// closes its descriptor. Shared with the WebSockets' deleters, which may run after the server is
// gone.
struct Adopted {
  struct Conn {
    std::string address;
    std::string user;
    // The descriptor the kernel is asked about.
    int fd = -1;
    // A WebSocket.
    std::weak_ptr<WebSocketStream> ws;
    // A connection handed over: the server's own descriptor is `fd`; the other server's, by its
    // number and the socket's inode, shows whether that one still holds it.
    int given = -1;
    ino_t inode = 0;
    Clock::time_point handshake_end = Clock::time_point::max();
    uint64_t handshake_bytes = 0;
    bool evicted = false;
  };

  // The server's own descriptors of connections handed over that outlived it.
  ~Adopted() {
    for (const auto& [id, c] : conns) {
      if (c.given >= 0) ::close(c.fd);
    }
  }

  // Under `mu`: forgets the connection (and closes the server's descriptor of one handed over).
  void Erase(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.given >= 0) {
      ::close(c.fd);
      --handed;
    } else {
      --websockets;
      auto drop = [](std::unordered_map<std::string, size_t>& counts, const std::string& key) {
        auto at = counts.find(key);
        if (at != counts.end() && --at->second == 0) counts.erase(at);
      };
      drop(by_address, c.address);
      if (!c.user.empty()) drop(by_user, c.user);
    }
    conns.erase(it);
  }
  // Under `mu`: forgets the connections handed over that the other server let go of; with
  // `closed_only` only those this server closed, which it waits for to make room.
  void ForgetReleased(bool closed_only) {
    std::vector<uint64_t> gone;
    for (const auto& [id, c] : conns) {
      if (c.given < 0 || (closed_only && !c.evicted)) continue;
      struct stat st {};
      if (::fstat(c.given, &st) != 0 || st.st_ino != c.inode) gone.push_back(id);
    }
    for (uint64_t id : gone) Erase(id);
  }
  // Under `mu`: the descriptors held, two for a connection handed over.
  size_t Descriptors() const { return websockets + 2 * handed; }

  std::mutex mu;
  std::unordered_map<uint64_t, Conn> conns;
  // Open WebSockets by client address and by user.
  std::unordered_map<std::string, size_t> by_address;
  std::unordered_map<std::string, size_t> by_user;
  size_t websockets = 0;
  size_t handed = 0;
  uint64_t next = 1;
};
}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o), ctx(Context::Background()) {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    cancel_ctx = cancel;
    if (options.max_connections == 0) {
      options.max_connections = DefaultMaxConnections(options.max_loops);
    }
  }

  // One call of `Serve`: its acceptor, where its connections go and how it ended.
  struct Serving {
    explicit Serving(net::io_context& io) : acceptor(net::make_strand(io)), retry(io) {}
    tcp::acceptor acceptor;
    net::steady_timer retry;
    HandOver hand_over;
    Duration backoff{0};
    bool done = false;
    Status result;
  };
  // The connection that makes room at the cap: a session, or one adopted (`adopted` its id);
  // with `force` one whose request is under way.
  struct Victim {
    std::shared_ptr<Session> session;
    uint64_t adopted = 0;
    bool force = false;
    explicit operator bool() const { return session || adopted != 0; }
  };

  static size_t DefaultMaxConnections(size_t loops);
  void StartIo();
  void StopIo();
  void Accept(std::shared_ptr<Serving> serving);
  void FinishServing(const std::shared_ptr<Serving>& serving, Status result);
  void BeginShutdown();
  void CloseAll();
  std::vector<std::shared_ptr<Session>> LiveSessions();
  void Sweep();
  // Forgets the adopted connections that their holders let go, and shuts down those handed over
  // that did not complete their handshake in time.
  void SweepAdopted();
  // Under `mu`: the connection that sent last the longest ago of the sessions that may make room
  // (those of the client address that holds the most connections first, when it holds more than
  // `address`) and the adopted connections. When none may make room, that address's quietest
  // connection is closed whatever it is doing: no address keeps the cap from the others. The
  // sessions looked at are kept in `seen`, to be let go once `mu` is released (a session's end
  // takes it).
  Victim PickVictim(std::vector<std::shared_ptr<Session>>& seen, const std::string& address);
  void Evict(const Victim& victim);
  // Accepted at the cap: whether there is room for a connection from `address`, made by closing
  // another connection if need be.
  bool MakeRoom(const std::string& address);
  // Counts `more` bytes of a body from `address` against the budget. When it is spent, the
  // address that holds the most makes room, if it holds more than `address` would: its
  // connections that sent last the longest ago of those that hold some of it while they wait for
  // the rest of their body are closed until they free `more`, so that a client that announces
  // bodies and goes quiet keeps neither the budget nor a fair share of it from the others; the
  // request that made room is served. False when no room can be made.
  bool TakeBudget(const std::string& address, uint64_t more);
  void ReturnBudget(const std::string& address, uint64_t bytes);
  // Registers a WebSocket about to be taken over; 0 when its address or user has its limit of
  // open ones.
  uint64_t AdoptWebSocket(const std::string& address, const std::string& user);
  void HandOverConnection(const Serving& serving, tcp::socket socket, std::string address);

  const Handler handler;
  ServerOptions options;
  Context ctx;
  CancelFunc cancel_ctx;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down{false};
  // Set by `CloseAll` before it closes the connections: requests still dispatched end at once.
  std::atomic<bool> hard_closed{false};
  bool closed = false;
  uint64_t next_session = 1;
  size_t active_serves = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  std::list<std::shared_ptr<Serving>> servings;
  const std::shared_ptr<Adopted> adopted = std::make_shared<Adopted>();
  // The bytes of request bodies held now (`options.body_budget`), in all and by client address.
  mutable std::mutex budget_mu;
  uint64_t body_held = 0;
  std::unordered_map<std::string, uint64_t> held_by_address;

  // Destroyed explicitly after the threads are joined, before the members above.
  std::optional<RunnerPool> runners;
  // Looks for connections past their time limit; runs on the first loop.
  std::optional<net::steady_timer> sweeper;
  Duration sweep_every{0};
};

namespace {

// One connection. Everything below runs on its strand, except the completions of its reads,
// which first end the request's context when the connection broke (the handler holds the strand
// while it runs) and then continue on the strand.
//
// At most one read is out at any time. It owns `incoming_`, which the strand appends to `buffer_`
// when the read completes; the strand alone owns `buffer_`. The states say what the connection
// waits for; `Parse` decides, from the state and what is in the buffer, what comes next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* server, tcp::socket socket, uint64_t id, RunnerPool::Lease lease)
      : server_(server),
        id_(id),
        lease_(std::move(lease)),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        loop_(lease_.Loop().get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ = FormatEndpoint(ep);
      address_ = ClientAddress(ep).to_string();
    }
    last_heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  ~Session() {
    ReleaseBody();
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(id_);
    server_->cv.notify_all();
  }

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
  void CloseNow() {
    forced_.store(true, std::memory_order_relaxed);
    net::post(strand_, [self = shared_from_this()] {
      self->CloseSocket();
      self->cancel_();
    });
    CancelRequest();
  }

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
  // The bytes of the body budget held, as other threads see them.
  uint64_t HeldBytes() const { return holding_.load(std::memory_order_relaxed); }
  const std::string& Address() const { return address_; }
  // Closed, or closed for good to make room, as other threads see it.
  bool Closing() const {
    return evicted_.load(std::memory_order_relaxed) || forced_.load(std::memory_order_relaxed);
  }
  // Closes the connection unless it has meanwhile begun to be served.
  void Evict() {
    evicted_.store(true, std::memory_order_relaxed);
    net::post(strand_, [self = shared_from_this()] {
      if (self->state_ == State::kIdle || self->state_ == State::kReading ||
          self->state_ == State::kLingering) {
        self->CloseSocket();
      } else {
        self->evicted_.store(false, std::memory_order_relaxed);
      }
    });
  }

  void CloseIfPastDeadline() {
    net::post(strand_, [self = shared_from_this()] {
      if (!self->PastDeadline(Clock::now().time_since_epoch().count())) return;
      if (self->state_ == State::kIdle || self->state_ == State::kReading ||
          self->state_ == State::kLingering) {
        self->CloseSocket();
      }
    });
  }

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
  static constexpr size_t kMaxDrain = size_t{1} << 20;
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
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

  // Starts the connection's one read, unless it is out already or the input has ended.
  void Read() {
    if (reading_ || input_ended_ || state_ == State::kClosed) return;
    reading_ = true;
    if (incoming_.empty()) incoming_.resize(kReadSize);
    socket_.async_read_some(
        net::buffer(incoming_),
        net::bind_executor(loop_, [self = shared_from_this()](beast::error_code ec, size_t n) {
          // An orderly end of input (a half-close) leaves the request be: its answer is still
          // wanted. A broken connection ends it.
          if (ec && ec != net::error::eof && ec != net::error::operation_aborted) {
            self->CancelRequest();
          }
          net::dispatch(self->strand_, [self, ec, n] { self->OnRead(ec, n); });
        }));
  }

  void OnRead(beast::error_code ec, size_t n) {
    reading_ = false;
    if (n > 0)
      last_heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(incoming_.data(), n)));
    if (state_ == State::kClosed || state_ == State::kUpgraded) return;
    if (ec) input_ended_ = true;
    switch (state_) {
      case State::kIdle:
      case State::kReading:
        return Parse();
      case State::kLingering:
        drained_ += buffer_.size();
        buffer_.consume(buffer_.size());
        if (input_ended_ || drained_ > kMaxDrain) return CloseSocket();
        return Read();
      default:
        // Kept for once the answer is written.
        return;
    }
  }

  // Reads requests out of the buffer in the idle and reading states: dispatches a complete one,
  // answers a malformed one, else reads more or closes when no more will come.
  void Parse() {
    if (state_ == State::kIdle) {
      if (server_->shutting_down) return CloseSocket();
      if (buffer_.size() == 0) {
        if (input_ended_) return CloseSocket();
        SetDeadline(server_->options.idle_timeout, true);
        return Read();
      }
      BeginRequest();
    }
    beast::error_code ec;
    while (buffer_.size() > 0 && !Parser().is_done()) {
      size_t used = 0;
      try {
        used = Parser().put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // One field longer than the parser can hold.
        ec = bhttp::error::header_limit;
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more || (!ec && used == 0)) {
        ec = {};
        break;
      }
      if (ec) return OnParseError(ec);
      if (!head_checked_ && Parser().is_header_done() && !CheckHead()) return;
      // A body of unknown length is counted as it grows, a part of `kSmallBody` at a time.
      if (head_checked_ && parser_ && parser_->get().body().size() > held_ &&
          !Reserve((parser_->get().body().size() / kSmallBody + 1) * kSmallBody)) {
        return;
      }
    }
    if (Parser().is_done()) return Dispatch();
    if (input_ended_) {
      Parser().put_eof(ec);
      if (!ec && Parser().is_done()) return Dispatch();
      return OnParseError(ec ? ec : bhttp::error::partial_message);
    }
    Read();
  }

  void BeginRequest() {
    state_ = State::kReading;
    SetDeadline(server_->options.read_timeout, true);
    file_parser_.reset();
    parser_.emplace();
    parser_->header_limit(server_->options.header_limit);
    // Lifted until the head is read (an unset limit compares wrongly in this Beast version).
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    head_checked_ = false;
  }

  // Once the head is read: the body limit for this request, whether its head must be let in
  // before its body is read, and the interim answer a client that expects one waits for. False
  // when parsing stops here.
  bool CheckHead() {
    head_checked_ = true;
    const auto& head = parser_->get();
    body_limit_ = server_->options.body_limit;
    if (server_->options.body_limit_for) {
      auto method = head.method_string();
      auto target = head.target();
      body_limit_ = server_->options.body_limit_for({method.data(), method.size()},
                                                    {target.data(), target.size()});
    }
    // A declared length is checked now, a chunked body by the parser as it comes.
    auto length = parser_->content_length();
    if (length && *length > body_limit_) {
      SendTooLarge();
      return false;
    }
    const bool large = length ? *length > kSmallBody : parser_->chunked();
    if (large && server_->options.admit && !parser_->is_done()) {
      Admit();
      return false;
    }
    return ExpectBody();
  }

  // The parser of the request being read.
  bhttp::basic_parser<true>& Parser() {
    if (file_parser_) return *file_parser_;
    return *parser_;
  }

  // Reads the body from here: into a file when it is a large form, else into memory with its
  // declared length counted against the budget; and the interim answer sent when the client
  // waits for it.
  bool ExpectBody() {
    const auto length = parser_->content_length();
    const uint64_t above = server_->options.file_forms_above;
    if ((length ? *length > above : parser_->chunked() && body_limit_ > above) &&
        !parser_->is_done() && IsForm(parser_->get()[bhttp::field::content_type])) {
      auto file = BodyFile::Create(server_->options.temp_dir);
      if (!file) {
        static LogGate gate;
        Log(gate, LogLevel::kError, "http", file.error().Text());
        SendPlain(503, "503 Service Unavailable", true);
        return false;
      }
      file_parser_.emplace(std::move(*parser_), std::move(*file));
      parser_.reset();
    } else if (length && !Reserve(*length)) {
      return false;
    }
    Parser().body_limit(body_limit_);
    Parser().eager(true);
    const auto& head = file_parser_ ? file_parser_->get().base() : parser_->get().base();
    if (Parser().is_done() || !beast::iequals(head[bhttp::field::expect], "100-continue")) {
      return true;
    }
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                     head.version());
    bhttp::async_write(socket_, *cont,
                       [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                         if (self->state_ != State::kReading) return;
                         if (ec) return self->CloseSocket();
                         self->Parse();
                       });
    return false;
  }

  // Counts the body held for this request as `total` bytes against the server's budget; beyond
  // it the request is answered 503 and false returned.
  bool Reserve(uint64_t total) {
    if (total <= held_) return true;
    if (!server_->TakeBudget(address_, total - held_)) {
      SendPlain(503, "503 Service Unavailable", true);
      return false;
    }
    held_ = total;
    holding_.store(held_, std::memory_order_relaxed);
    return true;
  }

  void ReleaseBody() {
    if (held_ == 0) return;
    server_->ReturnBudget(address_, held_);
    held_ = 0;
    holding_.store(0, std::memory_order_relaxed);
  }

  // Lets the head in (or not) with `admit`, in a handler slot, before any of the body is read
  // beyond what the buffer holds already.
  void Admit() {
    admitting_ = true;
    Message head;
    head.base() = parser_->get().base();
    StartHandling(std::move(head));
  }

  void Admitted() {
    admitting_ = false;
    const bool admitted = admitted_;
    admitted_ = false;
    if (!admitted) return Respond(true);
    // Without a login, a small body only: what it may cost must not depend on what it announces.
    if (!req_->Authenticated()) {
      body_limit_ = std::min(body_limit_, kSmallBody);
      if (auto length = parser_->content_length(); length && *length > body_limit_) {
        return SendPlain(413, "413 Request Entity Too Large");
      }
    }
    req_.reset();
    res_.reset();
    state_ = State::kReading;
    SetDeadline(server_->options.read_timeout, true);
    if (ExpectBody()) Parse();
  }

  void OnParseError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return SendTooLarge();
    // The body's file could not be written (logged where it failed).
    if (ec == beast::errc::io_error) return SendPlain(503, "503 Service Unavailable", true);
    if (ec == bhttp::error::header_limit) {
      return SendPlain(431, "431 Request Header Fields Too Large");
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SendPlain(400, "400 Bad Request");
    }
    CloseSocket();
  }

  // An answer of the server itself, after which the connection closes.
  void SendPlain(unsigned status, std::string_view text, bool retry_later = false) {
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    msg->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    msg->set(bhttp::field::date, HttpDate());
    if (retry_later) msg->set(bhttp::field::retry_after, "1");
    msg->body() = std::string(text);
    msg->prepare_payload();
    msg->keep_alive(false);
    Write(std::move(msg), false, true);
  }

  // The answer to a body past its limit, in its route's form where the route has one.
  void SendTooLarge() {
    const auto& head = file_parser_ ? file_parser_->get().base() : parser_->get().base();
    Response res;
    const auto method = head.method_string();
    const auto target = head.target();
    if (!server_->options.too_large ||
        !server_->options.too_large({method.data(), method.size()}, {target.data(), target.size()},
                                    res)) {
      return SendPlain(413, "413 Request Entity Too Large");
    }
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(res.StatusToSend()), 11);
    static_cast<Fields&>(*msg) = std::move(res.Headers());
    msg->set(bhttp::field::date, HttpDate());
    if (msg->find(bhttp::field::content_type) == msg->end() && !res.Body().empty()) {
      msg->set(bhttp::field::content_type, SniffContentType(res.Body()));
    }
    msg->body() = res.TakeBody();
    msg->prepare_payload();
    msg->keep_alive(false);
    Write(std::move(msg), false, true);
  }

  void Dispatch() {
    if (!file_parser_) return StartHandling(parser_->release());
    auto message = file_parser_->release();
    Message head;
    head.base() = std::move(message.base());
    StartHandling(std::move(head), std::move(message.body()));
  }

  // Runs the handler (or, while admitting, `admit`) on `message` in a handler slot, at once when
  // one is free.
  void StartHandling(Message message, std::shared_ptr<const BodyFile> body_file = nullptr) {
    state_ = admitting_ ? State::kAdmitting : State::kBusy;
    SetDeadline(Duration(0));
    // A context of its own rather than a child of the server's: children would all register
    // with one shared context on every request. A hard close ends it through `CloseNow`.
    auto [ctx, cancel] = WithCancel(Context::Background());
    {
      std::lock_guard lock(cancel_mu_);
      cancel_ = cancel;
    }
    if (server_->hard_closed) cancel_();
    req_ = std::make_shared<Request>(std::move(message), remote_, ctx);
    req_->SetBodyFile(std::move(body_file));
    if (!admitting_) {
      parser_.reset();
      file_parser_.reset();
    }
    res_ = std::make_shared<Response>();
    // While the request is handled, a read notices the client going away. A WebSocket
    // handshake keeps the socket free of reads: the stream may be handed over.
    if (buffer_.size() < kKeepLimit && !IsWebSocketUpgrade(*req_)) Read();
    if (!server_->runners->EnterHandler()) {
      state_ = State::kWaiting;
      return server_->runners->AwaitHandler([self = shared_from_this()](bool granted) {
        net::post(self->strand_, [self, granted] { self->OnSlot(granted); });
      });
    }
    RunHandler();
    server_->runners->LeaveHandler();
    OnHandled();
  }

  void OnSlot(bool granted) {
    if (granted) server_->runners->ResumeHandler();
    if (state_ == State::kClosed) {
      if (granted) server_->runners->LeaveHandler();
      return cancel_();
    }
    if (!granted) {
      cancel_();
      return SendPlain(503, "503 Service Unavailable");
    }
    state_ = admitting_ ? State::kAdmitting : State::kBusy;
    RunHandler();
    server_->runners->LeaveHandler();
    OnHandled();
  }

  void RunHandler() {
    try {
      if (admitting_) {
        admitted_ = server_->options.admit(*req_, *res_);
      } else {
        server_->handler(*req_, *res_);
      }
    } catch (const std::exception& e) {
      Log(LogLevel::kError, "http",
          "handler of " + std::string(req_->Method()) + " " + std::string(req_->Target()) +
              " failed: " + e.what());
      res_->Reset();
      WriteError(*res_, "Internal Server Error", 500);
    } catch (...) {
      Log(LogLevel::kError, "http",
          "handler of " + std::string(req_->Method()) + " " + std::string(req_->Target()) +
              " failed");
      res_->Reset();
      WriteError(*res_, "Internal Server Error", 500);
    }
  }

  void OnHandled() {
    cancel_();
    if (state_ == State::kClosed) return;
    if (server_->hard_closed) return CloseSocket();
    if (admitting_) return Admitted();
    Respond();
  }

  // With `refused`, the answer a request gets in place of having its body read: the connection
  // then closes after lingering.
  void Respond(bool refused = false) {
    if (auto upgrade = res_->GetUpgrade(); upgrade && !refused) {
      // Only a handshake request may be taken over, and it is never read behind.
      if (reading_) return CloseSocket();
      if (uint64_t id = server_->AdoptWebSocket(address_, upgrade->options.user)) {
        return DoUpgrade(std::move(upgrade), id);
      }
      res_->Reset();
      WriteJson(*req_, *res_, 429, nlohmann::ordered_json{{"error", "too many WebSockets open"}});
    }
    bool keep_alive = req_->KeepAlive() && !server_->shutting_down && !refused;
    unsigned version = req_->Raw().version();
    bool head = req_->Method() == "HEAD";
    // A streamed body that ends within the first part goes out whole, with its length; so does
    // one that a client of HTTP/1.0 (no chunks) or a HEAD request gets.
    if (res_->Streaming() &&
        !res_->FillBody(head || version < 11 ? std::string::npos : kStreamPart)) {
      return RespondStreamed(keep_alive);
    }
    unsigned status = static_cast<unsigned>(res_->StatusToSend());
    if (status < 100 || status > 999) status = 500;
    auto fill = [&](auto& msg) {
      static_cast<Fields&>(msg) = std::move(res_->Headers());
      if (msg.find(bhttp::field::date) == msg.end()) msg.set(bhttp::field::date, HttpDate());
      if (StatusHasBody(status) && !res_->Body().empty() &&
          msg.find(bhttp::field::content_type) == msg.end()) {
        msg.set(bhttp::field::content_type, SniffContentType(res_->Body()));
      }
      msg.keep_alive(keep_alive);
    };
    if (head || !StatusHasBody(status)) {
      auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>(
          static_cast<bhttp::status>(status), version);
      fill(*msg);
      if (StatusHasBody(status)) {
        if (msg->find(bhttp::field::content_length) == msg->end()) {
          msg->content_length(res_->Body().size());
        }
      } else {
        msg->erase(bhttp::field::content_length);
        msg->erase(bhttp::field::transfer_encoding);
      }
      return Write(std::move(msg), keep_alive, refused);
    }
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), version);
    fill(*msg);
    msg->erase(bhttp::field::transfer_encoding);
    msg->body() = res_->TakeBody();
    msg->prepare_payload();
    Write(std::move(msg), keep_alive, refused);
  }

  // With `linger`, what the client still sends is read and dropped for a moment before the
  // connection closes, so that closing on unread data does not reset the connection before the
  // client has read the answer.
  template <typename Message>
  void Write(std::shared_ptr<Message> msg, bool keep_alive, bool linger = false) {
    state_ = State::kWriting;
    bhttp::async_write(
        socket_, *msg,
        [self = shared_from_this(), msg, keep_alive, linger](beast::error_code ec, size_t) {
          self->Written(ec, keep_alive, linger);
        });
  }

  void Written(beast::error_code ec, bool keep_alive, bool linger = false) {
    req_.reset();
    res_.reset();
    ReleaseBody();
    if (state_ == State::kClosed) return;
    if (ec) return CloseSocket();
    if (linger) return Linger();
    if (!keep_alive) return CloseSocket();
    // The next request: one already in the buffer, else the wait for it (the read that watched
    // the request may still be out and serves as that wait).
    state_ = State::kIdle;
    Parse();
  }

  // The head with chunked transfer coding, then the body taken so far and the stream's further
  // parts as chunks of about `kStreamWrite` bytes, each made once the one before went out.
  void RespondStreamed(bool keep_alive) {
    unsigned status = static_cast<unsigned>(res_->StatusToSend());
    if (status < 100 || status > 999) status = 500;
    auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(status), req_->Raw().version());
    static_cast<Fields&>(*msg) = std::move(res_->Headers());
    if (msg->find(bhttp::field::date) == msg->end()) msg->set(bhttp::field::date, HttpDate());
    if (msg->find(bhttp::field::content_type) == msg->end()) {
      msg->set(bhttp::field::content_type, SniffContentType(res_->Body()));
    }
    msg->keep_alive(keep_alive);
    msg->erase(bhttp::field::content_length);
    msg->chunked(true);
    // Each part goes out as it is written: the last bytes of a part (or the end of the body),
    // held back until the client acknowledges what went before, would wait for its delayed
    // acknowledgement, part after part.
    beast::error_code nodelay_ec;
    socket_.set_option(tcp::no_delay(true), nodelay_ec);
    auto parts = std::make_shared<StreamParts>();
    parts->parts.push_back(res_->TakeBody());
    parts->used = 1;
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*msg);
    state_ = State::kWriting;
    bhttp::async_write_header(socket_, *serializer,
                              [self = shared_from_this(), msg, serializer, parts, keep_alive](
                                  beast::error_code ec, size_t) {
                                if (ec || self->state_ == State::kClosed) {
                                  return self->Written(ec, false);
                                }
                                self->WriteParts(parts, false, keep_alive);
                              });
  }

  // Writes the parts in use as one chunk with one gathered write, followed by the last chunk when
  // `last`; else, once they went out, the next parts.
  void WriteParts(std::shared_ptr<StreamParts> parts, bool last, bool keep_alive) {
    auto& buffers = parts->buffers;
    buffers.clear();
    for (size_t i = 0; i < parts->used; ++i) {
      if (!parts->parts[i].empty()) buffers.push_back(net::buffer(parts->parts[i]));
    }
    if (buffers.empty()) {
      if (!last) return NextParts(std::move(parts), keep_alive);
      return net::async_write(socket_, bhttp::make_chunk_last(),
                              [self = shared_from_this(), keep_alive](
                                  beast::error_code ec, size_t) { self->Written(ec, keep_alive); });
    }
    if (last) {
      return net::async_write(
          socket_, beast::buffers_cat(bhttp::make_chunk(buffers), bhttp::make_chunk_last()),
          [self = shared_from_this(), parts, keep_alive](beast::error_code ec, size_t) {
            self->Written(ec, keep_alive);
          });
    }
    net::async_write(socket_, bhttp::make_chunk(buffers),
                     [self = shared_from_this(), parts, keep_alive](beast::error_code ec, size_t) {
                       if (ec || self->state_ == State::kClosed) return self->Written(ec, false);
                       self->NextParts(parts, keep_alive);
                     });
  }

  // Takes the stream's next parts until they hold `kStreamWrite` bytes and writes them; a failing
  // stream closes the connection without the last chunk, so the client sees the body cut short.
  // A part goes into a string of its own (one that went out before, emptied, whose room a stream
  // that hands over whole buffers gets back by swapping), unless the one before is shorter than
  // `kStreamPart`: short parts are joined rather than written as many small buffers.
  void NextParts(std::shared_ptr<StreamParts> parts, bool keep_alive) {
    parts->used = 0;
    size_t bytes = 0;
    std::string piece;
    while (bytes < kStreamWrite) {
      const bool join = parts->used > 0 && parts->parts[parts->used - 1].size() < kStreamPart;
      if (!join && parts->used == parts->parts.size()) parts->parts.emplace_back();
      std::string& out = join ? piece : parts->parts[parts->used++];
      auto step = res_->NextPart(out);
      if (step == BodyStream::Step::kFailed) {
        req_.reset();
        res_.reset();
        return CloseSocket();
      }
      bytes += out.size();
      if (join) parts->parts[parts->used - 1].append(piece);
      if (step == BodyStream::Step::kDone) return WriteParts(std::move(parts), true, keep_alive);
    }
    WriteParts(std::move(parts), false, keep_alive);
  }

  void Linger() {
    state_ = State::kLingering;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (input_ended_ && !reading_) return CloseSocket();
    SetDeadline(kLinger, true);
    drained_ = buffer_.size();
    buffer_.consume(buffer_.size());
    Read();
  }

  // Takes the connection over as the adopted connection `id`, counted against the cap while its
  // owner holds it.
  void DoUpgrade(std::shared_ptr<Upgrade> upgrade, uint64_t id) {
    state_ = State::kUpgraded;
    SetDeadline(Duration(0));
    ReleaseBody();
    const int fd = socket_.native_handle();
    auto ws =
        std::shared_ptr<WebSocketStream>(new WebSocketStream(std::move(socket_)),
                                         [adopted = server_->adopted, id](WebSocketStream* stream) {
                                           delete stream;
                                           std::lock_guard lock(adopted->mu);
                                           adopted->Erase(id);
                                         });
    {
      std::lock_guard lock(server_->adopted->mu);
      auto& conn = server_->adopted->conns[id];
      conn.ws = ws;
      conn.fd = fd;
    }
    namespace websocket = beast::websocket;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = upgrade->options.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    if (server_->options.websocket_idle.count() > 0) {
      timeouts.idle_timeout = server_->options.websocket_idle;
      timeouts.keep_alive_pings = true;
    }
    ws->set_option(timeouts);
    ws->read_message_max(upgrade->options.read_message_max);
    if (!upgrade->options.subprotocol.empty()) {
      ws->set_option(websocket::stream_base::decorator(
          [protocol = upgrade->options.subprotocol](websocket::response_type& res) {
            res.set(bhttp::field::sec_websocket_protocol, protocol);
          }));
    }
    std::shared_ptr<const Request> req = req_;
    ws->async_accept(
        req->Raw(), [self = shared_from_this(), ws, req, upgrade](beast::error_code ec) {
          if (ec) {
            if (upgrade->options.on_fail) upgrade->options.on_fail(ec.message());
            return;
          }
          {
            std::lock_guard lock(self->server_->mu);
            if (self->server_->closed) return;
          }
          try {
            upgrade->on_open(ws, req);
          } catch (const std::exception& e) {
            Log(LogLevel::kError, "http",
                "websocket handler of " + std::string(req->Target()) + " failed: " + e.what());
          } catch (...) {
            Log(LogLevel::kError, "http",
                "websocket handler of " + std::string(req->Target()) + " failed");
          }
        });
  }

  // The time limit of the present state (zero: none), enforced by the server's sweeper, and
  // whether the state lets the connection be closed to make room for a new one.
  void SetDeadline(Duration d, bool evictable = false) {
    deadline_.store(d.count() > 0 ? (Clock::now() + d).time_since_epoch().count() : kNever,
                    std::memory_order_relaxed);
    evictable_.store(evictable, std::memory_order_relaxed);
  }

  // From any thread: ends the context of the request being handled.
  void CancelRequest() {
    CancelFunc cancel;
    {
      std::lock_guard lock(cancel_mu_);
      cancel = cancel_;
    }
    cancel();
  }

  void CloseSocket() {
    if (state_ == State::kClosed || state_ == State::kUpgraded) return;
    state_ = State::kClosed;
    SetDeadline(Duration(0));
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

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
  size_t drained_ = 0;
  std::atomic<Clock::rep> deadline_{kNever};
  std::atomic<Clock::rep> last_heard_{0};
  std::atomic<bool> evictable_{false};
  // `held_`, as other threads see it.
  std::atomic<uint64_t> holding_{0};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> forced_{false};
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

}  // namespace

size_t Server::Impl::DefaultMaxConnections(size_t loops) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  // The rest is left to the event loops (three descriptors each), files, database connections
  // and the other listeners.
  const size_t quarter = static_cast<size_t>(limit.rlim_cur) / 4;
  return std::max<size_t>(3 * quarter - std::min(3 * quarter / 2, 3 * loops), 16);
}

void Server::Impl::StartIo() {
  runners.emplace(RunnerPoolOptions{.max_loops = options.max_loops,
                                    .max_handlers = options.max_handlers,
                                    .max_wait = options.handler_wait,
                                    .spare_timeout = options.spare_timeout});
  // Limits are looked at a few times within the shortest of them, at least every quarter second.
  Duration every = std::chrono::milliseconds(250);
  for (Duration limit : {options.read_timeout, options.idle_timeout}) {
    if (limit.count() > 0) every = std::min<Duration>(every, limit / 4);
  }
  sweep_every = std::max<Duration>(every, std::chrono::milliseconds(5));
  sweeper.emplace(runners->FirstLoop());
  Sweep();
}

void Server::Impl::Sweep() {
  sweeper->expires_after(sweep_every);
  sweeper->async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now().time_since_epoch().count();
    for (auto& s : LiveSessions()) {
      if (s->PastDeadline(now)) s->CloseIfPastDeadline();
    }
    SweepAdopted();
    Sweep();
  });
}

void Server::Impl::StopIo() { runners->Stop(); }

std::vector<std::shared_ptr<Session>> Server::Impl::LiveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mu);
  live.reserve(sessions.size());
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

Server::Impl::Victim Server::Impl::PickVictim(std::vector<std::shared_ptr<Session>>& seen,
                                              const std::string& address) {
  seen.reserve(sessions.size());
  // A connection that may make room, with the time its peer last sent something.
  struct Candidate {
    Clock::rep heard;
    Session* session;
    uint64_t adopted;
  };
  // By client address: its connections and the quietest of them that may make room.
  struct Share {
    size_t count = 0;
    std::optional<Candidate> quiet;
  };
  std::unordered_map<std::string, Share> by_address;
  std::optional<Candidate> quietest;
  auto offer = [&](const std::string& addr, std::optional<Candidate> c) {
    Share& share = by_address[addr];
    ++share.count;
    if (!c) return;
    if (!share.quiet || c->heard < share.quiet->heard) share.quiet = c;
    if (!quietest || c->heard < quietest->heard) quietest = c;
  };
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    seen.push_back(std::move(s));
    Session* session = seen.back().get();
    offer(session->Address(), session->Evictable() ? std::optional<Candidate>(Candidate{
                                                         session->LastHeard(), session, 0})
                                                   : std::nullopt);
  }
  // Connections taken over or handed over are asked of the kernel when their peer last sent.
  // One already closed counts for its address until its owner lets it go.
  std::lock_guard adopted_lock(adopted->mu);
  const auto now = Clock::now();
  for (auto& [id, conn] : adopted->conns) {
    if (conn.fd < 0) continue;
    auto activity = conn.evicted ? std::nullopt : ReadPeerActivity(conn.fd);
    offer(conn.address,
          activity ? std::optional<Candidate>(Candidate{
                         (now - activity->since_data).time_since_epoch().count(), nullptr, id})
                   : std::nullopt);
  }
  // Shares by client address: an address that holds more than one connection beyond another
  // gives room from its own connections, never from that other one's, however quiet.
  auto own = by_address.find(address);
  const size_t own_count = own == by_address.end() ? 0 : own->second.count;
  const std::string* heaviest = nullptr;
  size_t most = 0;
  for (const auto& [addr, share] : by_address) {
    if (addr != address && share.count > most) {
      most = share.count;
      heaviest = &addr;
    }
  }
  const bool over_share = heaviest != nullptr && most > own_count + 1;
  std::optional<Candidate> chosen = quietest;
  if (over_share) {
    chosen = by_address[*heaviest].quiet;
  } else if (own_count > most + 1) {
    // The asking address itself holds the most: it makes room from its own or not at all.
    chosen = own->second.quiet;
  }
  Victim victim;
  if (chosen) {
    if (chosen->session != nullptr) victim.session = chosen->session->shared_from_this();
    victim.adopted = chosen->adopted;
    return victim;
  }
  if (!over_share) return victim;
  // Nothing of it quiet: the address that holds the most pays with a connection whatever it does.
  for (const auto& s : seen) {
    if (s->Address() != *heaviest || s->Closing()) continue;
    if (!victim.session || s->LastHeard() < victim.session->LastHeard()) victim.session = s;
  }
  victim.force = victim.session != nullptr;
  if (victim) return victim;
  for (const auto& [id, conn] : adopted->conns) {
    if (!conn.evicted && conn.fd >= 0 && conn.address == *heaviest) {
      victim.adopted = id;
      break;
    }
  }
  return victim;
}

void Server::Impl::Evict(const Victim& victim) {
  if (victim.session && victim.force) return victim.session->CloseNow();
  if (victim.session) return victim.session->Evict();
  std::shared_ptr<WebSocketStream> ws;
  {
    std::lock_guard lock(adopted->mu);
    auto it = adopted->conns.find(victim.adopted);
    if (it == adopted->conns.end()) return;
    Adopted::Conn& conn = it->second;
    conn.evicted = true;
    // The other server sees its connection end and closes its descriptor.
    if (conn.given >= 0) ::shutdown(conn.fd, SHUT_RDWR);
    ws = conn.ws.lock();
  }
  // The owner sees its reads fail and lets the stream go.
  if (ws) net::post(ws->get_executor(), [ws] { beast::get_lowest_layer(*ws).close(); });
}

bool Server::Impl::MakeRoom(const std::string& address) {
  Victim victim;
  std::vector<std::shared_ptr<Session>> seen;
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    size_t open = sessions.size();
    {
      std::lock_guard adopted_lock(adopted->mu);
      if (open + adopted->Descriptors() >= options.max_connections) {
        adopted->ForgetReleased(true);
      }
      open += adopted->Descriptors();
    }
    if (open < options.max_connections) return true;
    victim = PickVictim(seen, address);
  }
  if (!victim) return false;
  Evict(victim);
  return true;
}

bool Server::Impl::TakeBudget(const std::string& address, uint64_t more) {
  std::string heaviest;
  {
    std::lock_guard lock(budget_mu);
    if (body_held + more <= options.body_budget) {
      body_held += more;
      held_by_address[address] += more;
      return true;
    }
    uint64_t most = 0;
    for (const auto& [addr, bytes] : held_by_address) {
      if (bytes > most) {
        most = bytes;
        heaviest = addr;
      }
    }
    auto own = held_by_address.find(address);
    if (heaviest == address || most <= (own == held_by_address.end() ? 0 : own->second) + more) {
      return false;
    }
  }
  // That address's quiet holders, the quietest first, until they free enough.
  std::vector<std::shared_ptr<Session>> holders;
  {
    std::lock_guard lock(mu);
    for (auto& [id, weak] : sessions) {
      auto s = weak.lock();
      if (s && s->Evictable() && s->HeldBytes() > 0 && s->Address() == heaviest) {
        holders.push_back(std::move(s));
      }
    }
  }
  std::sort(holders.begin(), holders.end(),
            [](const auto& a, const auto& b) { return a->LastHeard() < b->LastHeard(); });
  uint64_t freed = 0;
  size_t count = 0;
  while (count < holders.size() && freed < more) freed += holders[count++]->HeldBytes();
  if (freed < more) return false;
  for (size_t i = 0; i < count; ++i) holders[i]->Evict();
  // Taken now, given back as those connections close.
  std::lock_guard lock(budget_mu);
  body_held += more;
  held_by_address[address] += more;
  return true;
}

void Server::Impl::ReturnBudget(const std::string& address, uint64_t bytes) {
  std::lock_guard lock(budget_mu);
  body_held -= bytes;
  auto it = held_by_address.find(address);
  if (it != held_by_address.end() && (it->second -= bytes) == 0) held_by_address.erase(it);
}

uint64_t Server::Impl::AdoptWebSocket(const std::string& address, const std::string& user) {
  std::lock_guard lock(adopted->mu);
  auto over = [](const std::unordered_map<std::string, size_t>& counts, const std::string& key,
                 size_t limit) {
    if (limit == 0) return false;
    auto it = counts.find(key);
    return it != counts.end() && it->second >= limit;
  };
  if (over(adopted->by_address, address, options.websockets_per_address) ||
      (!user.empty() && over(adopted->by_user, user, options.websockets_per_user))) {
    return 0;
  }
  const uint64_t id = adopted->next++;
  auto& conn = adopted->conns[id];
  conn.address = address;
  conn.user = user;
  ++adopted->websockets;
  ++adopted->by_address[address];
  if (!user.empty()) ++adopted->by_user[user];
  return id;
}

void Server::Impl::HandOverConnection(const Serving& serving, tcp::socket socket,
                                      std::string address) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  const int own = socket.release(ec);
  if (ec) return;
  const int given = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
  struct stat st {};
  if (given < 0 || ::fstat(given, &st) != 0) {
    if (given >= 0) ::close(given);
    ::close(own);
    return;
  }
  {
    std::lock_guard lock(adopted->mu);
    const uint64_t id = adopted->next++;
    auto& conn = adopted->conns[id];
    conn.address = std::move(address);
    conn.fd = own;
    conn.given = given;
    conn.inode = st.st_ino;
    if (serving.hand_over.handshake_timeout.count() > 0) {
      conn.handshake_end = Clock::now() + serving.hand_over.handshake_timeout;
      conn.handshake_bytes = serving.hand_over.handshake_bytes;
    }
    ++adopted->handed;
  }
  serving.hand_over.take(given);
}

void Server::Impl::SweepAdopted() {
  const auto now = Clock::now();
  std::lock_guard lock(adopted->mu);
  adopted->ForgetReleased(false);
  for (auto& [id, conn] : adopted->conns) {
    if (conn.given < 0 || now < conn.handshake_end || conn.evicted) continue;
    auto activity = ReadPeerActivity(conn.fd);
    if (activity && activity->bytes_received < conn.handshake_bytes) {
      conn.evicted = true;
      ::shutdown(conn.fd, SHUT_RDWR);
    } else {
      conn.handshake_end = Clock::time_point::max();
    }
  }
}

void Server::Impl::Accept(std::shared_ptr<Serving> serving) {
  RunnerPool::Lease lease = runners->LeaseLoop();
  net::io_context& loop = lease.Loop();
  serving->acceptor.async_accept(
      net::make_strand(loop),
      [this, serving, lease = std::move(lease)](beast::error_code ec, tcp::socket socket) mutable {
        if (!ec) {
          // Accepted without close-on-exec by Asio: no child process may inherit a connection.
          ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
          serving->backoff = Duration(0);
          // At the cap the connection that sent last the longest ago makes room; without one the
          // new connection is closed at once, so that descriptors remain for those served.
          std::shared_ptr<Session> session;
          beast::error_code peer_ec;
          const auto peer = socket.remote_endpoint(peer_ec);
          std::string address = peer_ec ? std::string() : ClientAddress(peer).to_string();
          if (!MakeRoom(address)) {
            // Closed below.
          } else if (serving->hand_over.take) {
            HandOverConnection(*serving, std::move(socket), std::move(address));
          } else {
            std::lock_guard lock(mu);
            if (!closed) {
              uint64_t id = next_session++;
              session = std::make_shared<Session>(this, std::move(socket), id, std::move(lease));
              sessions[id] = session;
            }
          }
          if (session) {
            session->Start();
          } else {
            beast::error_code ignored;
            socket.close(ignored);
          }
          return Accept(serving);
        }
        if (shutting_down || ec == net::error::operation_aborted) {
          return FinishServing(serving, Fail(kErrServerClosed));
        }
        // Running out of descriptors or buffers passes; wait a little and accept again.
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
            ec == net::error::no_memory || ec == net::error::connection_aborted ||
            ec.value() == ENFILE) {
          serving->backoff =
              serving->backoff.count() == 0
                  ? Duration(std::chrono::milliseconds(5))
                  : std::min<Duration>(serving->backoff * 2, std::chrono::seconds(1));
          serving->retry.expires_after(serving->backoff);
          serving->retry.async_wait(net::bind_executor(
              serving->acceptor.get_executor(), [this, serving](beast::error_code) {
                if (shutting_down) return FinishServing(serving, Fail(kErrServerClosed));
                Accept(serving);
              }));
          return;
        }
        FinishServing(serving, Fail("accept tcp: " + LowerFirst(ec.message())));
      });
}

void Server::Impl::FinishServing(const std::shared_ptr<Serving>& serving, Status result) {
  beast::error_code ec;
  serving->acceptor.close(ec);
  std::lock_guard lock(mu);
  serving->done = true;
  serving->result = std::move(result);
  cv.notify_all();
}

void Server::Impl::BeginShutdown() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    for (auto& serving : servings) {
      net::post(serving->acceptor.get_executor(), [serving] {
        beast::error_code ec;
        serving->acceptor.close(ec);
        serving->retry.cancel();
      });
    }
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseIfIdle();
}

void Server::Impl::CloseAll() {
  BeginShutdown();
  std::vector<std::shared_ptr<Session>> live;
  std::vector<std::shared_ptr<WebSocketStream>> sockets;
  {
    std::lock_guard lock(mu);
    closed = true;
    hard_closed = true;
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    std::lock_guard adopted_lock(adopted->mu);
    for (auto& [id, conn] : adopted->conns) {
      if (auto ws = conn.ws.lock()) sockets.push_back(std::move(ws));
      if (conn.given >= 0) ::shutdown(conn.fd, SHUT_RDWR);
    }
  }
  // Closes are queued on the connections before the contexts end, so that a handler woken by
  // its context finds its connection already closed.
  for (auto& s : live) s->CloseNow();
  cancel_ctx();
  for (auto& ws : sockets) {
    net::post(ws->get_executor(), [ws] { beast::get_lowest_layer(*ws).close(); });
  }
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {
  impl_->StartIo();
}

Server::~Server() {
  impl_->CloseAll();
  {
    // Let running `Serve` calls see their acceptors close.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->active_serves == 0; });
  }
  impl_->StopIo();
  {
    std::lock_guard lock(impl_->mu);
    impl_->servings.clear();
  }
  impl_->sweeper.reset();
  impl_->runners.reset();
}

Status Server::Serve(Listener listener) { return Serve(std::move(listener), HandOver{}); }

Status Server::Serve(Listener listener, HandOver hand_over) {
  // Kept alive until this call is done, even when the server is being destroyed meanwhile.
  std::shared_ptr<Impl> keep = impl_;
  Impl& impl = *keep;
  if (!listener.IsOpen()) return Fail("http: serve without a listening socket");
  auto serving = std::make_shared<Impl::Serving>(impl.runners->FirstLoop());
  serving->hand_over = std::move(hand_over);
  {
    std::lock_guard lock(impl.mu);
    if (impl.shutting_down) return Fail(kErrServerClosed);
    beast::error_code ec;
    serving->acceptor.assign(listener.IsV6() ? tcp::v6() : tcp::v4(), listener.Release(), ec);
    if (ec) return Fail("http: serve: " + LowerFirst(ec.message()));
    impl.servings.push_back(serving);
    ++impl.active_serves;
  }
  net::post(serving->acceptor.get_executor(), [&impl, serving] { impl.Accept(serving); });
  const Context until = serving->hand_over.until;
  const uint64_t stop_accepting = until.OnDone([serving] {
    net::post(serving->acceptor.get_executor(), [serving] {
      beast::error_code ec;
      serving->acceptor.close(ec);
      serving->retry.cancel();
    });
  });
  Status result;
  {
    std::unique_lock lock(impl.mu);
    impl.cv.wait(lock, [&] { return serving->done; });
    impl.servings.remove(serving);
    result = serving->result;
  }
  until.RemoveOnDone(stop_accepting);
  serving.reset();
  std::lock_guard lock(impl.mu);
  --impl.active_serves;
  impl.cv.notify_all();
  return result;
}

Status Server::Shutdown(Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  impl_->BeginShutdown();
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->cv.wait_until(lock, deadline, [&] { return impl_->sessions.empty(); })) {
      return Ok();
    }
  }
  impl_->CloseAll();
  return Fail(kErrDeadlineExceeded);
}

void Server::Close() { impl_->CloseAll(); }

size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

size_t Server::WebSockets() const {
  std::lock_guard lock(impl_->adopted->mu);
  return impl_->adopted->websockets;
}

size_t Server::HandedOver() const {
  std::lock_guard lock(impl_->adopted->mu);
  return impl_->adopted->handed;
}

uint64_t Server::BodyBytes() const {
  std::lock_guard lock(impl_->budget_mu);
  return impl_->body_held;
}

}  // namespace veyra::http
