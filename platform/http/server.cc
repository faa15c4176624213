#include "platform/http/server.h"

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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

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

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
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
}

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o), ctx(Context::Background()) {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    cancel_ctx = cancel;
  }

  // One call of `Serve`: its acceptor and how it ended.
  struct Serving {
    explicit Serving(net::io_context& io) : acceptor(net::make_strand(io)), retry(io) {}
    tcp::acceptor acceptor;
    net::steady_timer retry;
    Duration backoff{0};
    bool done = false;
    Status result;
  };

  void StartIo();
  void StopIo();
  void Accept(std::shared_ptr<Serving> serving);
  void FinishServing(const std::shared_ptr<Serving>& serving, Status result);
  void BeginShutdown();
  void CloseAll();

  const Handler handler;
  const ServerOptions options;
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
  std::vector<std::weak_ptr<WebSocketStream>> websockets;

  // Destroyed explicitly after the threads are joined, before the members above.
  std::optional<RunnerPool> runners;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* server, tcp::socket socket, uint64_t id, RunnerPool::Lease lease)
      : server_(server),
        id_(id),
        lease_(std::move(lease)),
        stream_(std::move(socket)),
        strand_(stream_.get_executor()),
        loop_(lease_.Loop().get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }

  ~Session() {
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(id_);
    server_->cv.notify_all();
  }

  void Start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->WaitForRequest(); });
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
    net::post(strand_, [self = shared_from_this()] {
      self->CloseSocket();
      self->cancel_();
    });
    CancelFunc cancel;
    {
      std::lock_guard lock(cancel_mu_);
      cancel = cancel_;
    }
    cancel();
  }

 private:
  enum class State { kIdle, kReading, kBusy, kWriting, kUpgraded, kClosed };

  void WaitForRequest() {
    state_ = State::kIdle;
    if (server_->shutting_down) return CloseSocket();
    if (buffer_.size() > 0) return ReadHeader();
    SetTimeout(server_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->CloseSocket();
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    state_ = State::kReading;
    parser_.emplace();
    parser_->header_limit(server_->options.header_limit);
    body_limit_ = server_->options.body_limit;
    // Lifted until the head is read (an unset limit compares wrongly in this Beast version).
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    SetTimeout(server_->options.read_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    // The limit is chosen now that the head is known; a declared length is checked here, a
    // chunked body by the parser as it arrives.
    if (server_->options.body_limit_for) {
      const auto& head = parser_->get();
      auto method = head.method_string();
      auto target = head.target();
      body_limit_ = server_->options.body_limit_for({method.data(), method.size()},
                                                    {target.data(), target.size()});
    }
    if (auto length = parser_->content_length(); length && *length > body_limit_) {
      return SendPlain(413, "413 Request Entity Too Large");
    }
    parser_->body_limit(body_limit_);
    if (parser_->is_done()) return Dispatch();
    auto expect = parser_->get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       parser_->get().version());
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec2, size_t) {
                           if (ec2) return self->CloseSocket();
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return SendPlain(413, "413 Request Entity Too Large");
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
  void SendPlain(unsigned status, std::string_view text) {
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    msg->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    msg->set(bhttp::field::date, HttpDate());
    msg->body() = std::string(text);
    msg->prepare_payload();
    msg->keep_alive(false);
    Write(std::move(msg), false, true);
  }

  void Dispatch() {
    state_ = State::kBusy;
    stream_.expires_never();
    // A context of its own rather than a child of the server's: children would all register
    // with one shared context on every request. A hard close ends it through `CloseNow`.
    auto [ctx, cancel] = WithCancel(Context::Background());
    {
      std::lock_guard lock(cancel_mu_);
      cancel_ = cancel;
    }
    if (server_->hard_closed) cancel_();
    req_ = std::make_shared<Request>(parser_->release(), remote_, ctx);
    parser_.reset();
    res_ = std::make_shared<Response>();
    if (!server_->runners->EnterHandler()) {
      cancel_();
      return SendPlain(503, "503 Service Unavailable");
    }
    // A WebSocket handshake keeps the socket free of reads: the stream may be handed over.
    if (!IsWebSocketUpgrade(*req_)) Watch();
    RunHandler();
    server_->runners->LeaveHandler();
    OnHandled();
  }

  // While the handler runs, a read notices the client going away and ends the request's context,
  // so that a handler waiting for another service can give up early. Its completion runs off
  // the strand, which the handler holds.
  void Watch() {
    watching_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(4096),
        net::bind_executor(
            loop_, [self = shared_from_this(), cancel = cancel_](beast::error_code ec, size_t n) {
              if (ec && ec != net::error::operation_aborted) cancel();
              net::dispatch(self->strand_, [self, ec, n] { self->OnWatch(ec, n); });
            }));
  }

  // The watching read may outlive the request: it then serves as the wait for the next one.
  void OnWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    buffer_.commit(n);  // a pipelined request is kept for later
    if (after_watch_) return std::exchange(after_watch_, nullptr)();
    // While the answer is written, what came is kept for later and a failure shows again on
    // the next read.
    if (state_ != State::kIdle) return;
    if (ec) return CloseSocket();
    ReadHeader();
  }

  void RunHandler() {
    try {
      server_->handler(*req_, *res_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler of %s %s failed: %s\n",
                   std::string(req_->Method()).c_str(), std::string(req_->Target()).c_str(),
                   e.what());
      res_->Reset();
      WriteError(*res_, "Internal Server Error", 500);
    } catch (...) {
      std::fprintf(stderr, "http: handler of %s %s failed\n", std::string(req_->Method()).c_str(),
                   std::string(req_->Target()).c_str());
      res_->Reset();
      WriteError(*res_, "Internal Server Error", 500);
    }
  }

  void OnHandled() {
    cancel_();
    if (state_ == State::kClosed) return;
    if (server_->hard_closed) return CloseSocket();
    // The answer is written while the watching read goes on, unless the connection is handed
    // over or the wait for the next request needs its own time limit.
    if (watching_ && (res_->GetUpgrade() || server_->options.idle_timeout.count() > 0)) {
      // The answer goes out once the watching read has given up the socket.
      after_watch_ = [self = shared_from_this()] { self->Respond(); };
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    Respond();
  }

  void Respond() {
    if (state_ == State::kClosed) return;
    if (auto upgrade = res_->GetUpgrade()) return DoUpgrade(std::move(upgrade));
    bool keep_alive = req_->KeepAlive() && !server_->shutting_down;
    unsigned status = static_cast<unsigned>(res_->StatusToSend());
    if (status < 100 || status > 999) status = 500;
    unsigned version = req_->Raw().version();
    bool head = req_->Method() == "HEAD";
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
      return Write(std::move(msg), keep_alive);
    }
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), version);
    fill(*msg);
    msg->erase(bhttp::field::transfer_encoding);
    msg->body() = res_->TakeBody();
    msg->prepare_payload();
    Write(std::move(msg), keep_alive);
  }

  // With `linger`, what the client still sends is read and dropped for a moment before the
  // connection closes, so that closing on unread data does not reset the connection before the
  // client has read the answer.
  template <typename Message>
  void Write(std::shared_ptr<Message> msg, bool keep_alive, bool linger = false) {
    state_ = State::kWriting;
    stream_.expires_never();
    bhttp::async_write(
        stream_, *msg,
        [self = shared_from_this(), msg, keep_alive, linger](beast::error_code ec, size_t) {
          self->req_.reset();
          self->res_.reset();
          if (!ec && linger) return self->Linger();
          if (ec || !keep_alive) return self->CloseSocket();
          if (self->watching_) return self->AwaitWatch();
          self->WaitForRequest();
        });
  }

  // A kept-alive connection whose watching read is still out: that read waits for the next
  // request, unless bytes of one are already here.
  void AwaitWatch() {
    state_ = State::kIdle;
    if (server_->shutting_down) return CloseSocket();
    if (buffer_.size() == 0) return;
    after_watch_ = [self = shared_from_this()] { self->WaitForRequest(); };
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void Linger() {
    state_ = State::kWriting;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    buffer_.consume(buffer_.size());
    Drain(0);
  }

  void Drain(size_t drained) {
    constexpr size_t kMaxDrain = size_t{1} << 20;
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                              self->buffer_.consume(self->buffer_.size());
                              if (ec || drained + n > kMaxDrain || self->state_ == State::kClosed) {
                                return self->CloseSocket();
                              }
                              self->Drain(drained + n);
                            });
  }

  void DoUpgrade(std::shared_ptr<Upgrade> upgrade) {
    state_ = State::kUpgraded;
    auto ws = std::make_shared<WebSocketStream>(std::move(stream_));
    namespace websocket = beast::websocket;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = upgrade->options.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->read_message_max(upgrade->options.read_message_max);
    if (!upgrade->options.subprotocol.empty()) {
      ws->set_option(websocket::stream_base::decorator(
          [protocol = upgrade->options.subprotocol](websocket::response_type& res) {
            res.set(bhttp::field::sec_websocket_protocol, protocol);
          }));
    }
    std::shared_ptr<const Request> req = req_;
    ws->async_accept(req->Raw(),
                     [self = shared_from_this(), ws, req, upgrade](beast::error_code ec) {
                       if (ec) return;
                       {
                         std::lock_guard lock(self->server_->mu);
                         if (self->server_->closed) return;
                         auto& list = self->server_->websockets;
                         std::erase_if(list, [](const auto& w) { return w.expired(); });
                         list.push_back(ws);
                       }
                       try {
                         upgrade->on_open(ws, req);
                       } catch (const std::exception& e) {
                         std::fprintf(stderr, "http: websocket handler of %s failed: %s\n",
                                      std::string(req->Target()).c_str(), e.what());
                       } catch (...) {
                         std::fprintf(stderr, "http: websocket handler of %s failed\n",
                                      std::string(req->Target()).c_str());
                       }
                     });
  }

  void SetTimeout(Duration d) {
    if (d.count() > 0) {
      stream_.expires_after(d);
    } else {
      stream_.expires_never();
    }
  }

  void CloseSocket() {
    if (state_ == State::kClosed || state_ == State::kUpgraded) return;
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Server::Impl* const server_;
  const uint64_t id_;
  const RunnerPool::Lease lease_;
  beast::tcp_stream stream_;
  const beast::tcp_stream::executor_type strand_;
  const net::io_context::executor_type loop_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  uint64_t body_limit_ = 0;
  State state_ = State::kIdle;
  std::shared_ptr<Request> req_;
  std::shared_ptr<Response> res_;
  // Written on the strand under the lock; `CloseNow` reads it from other threads.
  std::mutex cancel_mu_;
  CancelFunc cancel_;
  bool watching_ = false;
  std::function<void()> after_watch_;
};

}  // namespace

void Server::Impl::StartIo() {
  runners.emplace(RunnerPoolOptions{.max_loops = options.max_loops,
                                    .max_threads = options.max_threads,
                                    .spare_timeout = options.spare_timeout});
}

void Server::Impl::StopIo() { runners->Stop(); }

void Server::Impl::Accept(std::shared_ptr<Serving> serving) {
  RunnerPool::Lease lease = runners->LeaseLoop();
  net::io_context& loop = lease.Loop();
  serving->acceptor.async_accept(
      net::make_strand(loop),
      [this, serving, lease = std::move(lease)](beast::error_code ec, tcp::socket socket) mutable {
        if (!ec) {
          serving->backoff = Duration(0);
          std::shared_ptr<Session> session;
          {
            std::lock_guard lock(mu);
            if (!closed) {
              uint64_t id = next_session++;
              session = std::make_shared<Session>(this, std::move(socket), id, std::move(lease));
              sessions[id] = session;
            }
          }
          if (session) session->Start();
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
    for (auto& weak : websockets) {
      if (auto ws = weak.lock()) sockets.push_back(std::move(ws));
    }
    websockets.clear();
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
  impl_->runners.reset();
}

Status Server::Serve(Listener listener) {
  // Kept alive until this call is done, even when the server is being destroyed meanwhile.
  std::shared_ptr<Impl> keep = impl_;
  Impl& impl = *keep;
  if (!listener.IsOpen()) return Fail("http: serve without a listening socket");
  auto serving = std::make_shared<Impl::Serving>(impl.runners->FirstLoop());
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
  Status result;
  {
    std::unique_lock lock(impl.mu);
    impl.cv.wait(lock, [&] { return serving->done; });
    impl.servings.remove(serving);
    result = serving->result;
  }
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

}  // namespace veyra::http
