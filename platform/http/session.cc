#include "platform/http/session.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <exception>

namespace veyra::http {

namespace {

// What a client still sends after an answer that ends its connection is read and dropped, so
// that a client which sends all of a refused body before it reads gets the answer and not a reset:
// as long as pieces keep coming, each within kLinger of the last, for kMaxLinger at most.
constexpr Duration kLinger = std::chrono::seconds(1);
constexpr Duration kMaxLinger = std::chrono::seconds(30);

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

// Whether a body of that content type is a form (which may go to a file).
bool IsForm(beast::string_view content_type) {
  constexpr beast::string_view kForm = "multipart/form-data";
  return content_type.size() >= kForm.size() &&
         beast::iequals(content_type.substr(0, kForm.size()), kForm);
}

// Whether the body's end is known from the head: a request with no transfer coding (its length
// declared, or none), or one coded in chunks alone on HTTP/1.1. Any other coding (one the server
// does not undo, chunked not last, or a coding on HTTP/1.0) leaves the end unknown, and what
// follows on the connection could be taken for a request of its own.
template <typename Fields>
bool Framed(const bhttp::header<true, Fields>& head) {
  size_t codings = 0;
  bool chunked = false;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    const size_t before = codings;
    for (const auto& coding : bhttp::token_list(field->value())) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
    if (codings == before) return false;
  }
  return codings == 0 || (codings == 1 && chunked && head.version() == 11);
}

}  // namespace

net::ip::address ClientAddress(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

Session::Session(Server::Impl* server, tcp::socket socket, uint64_t id, RunnerPool::Lease lease)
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
  const auto now = Clock::now().time_since_epoch().count();
  last_heard_.store(now, std::memory_order_relaxed);
  unfinished_since_.store(now, std::memory_order_relaxed);
}

Session::~Session() {
  ReleaseBody();
  std::lock_guard lock(server_->mu);
  server_->sessions.erase(id_);
  if (let_go_) --server_->sessions_let_go;
  server_->cv.notify_all();
}

template <typename Message>
void Session::Write(std::shared_ptr<Message> msg, bool keep_alive, bool linger) {
  state_ = State::kWriting;
  bhttp::async_write(socket_, *msg,
                     [self = shared_from_this(), msg, keep_alive, linger](
                         beast::error_code ec, size_t) { self->Written(ec, keep_alive, linger); });
}

void Session::CloseNow() {
  forced_.store(true, std::memory_order_relaxed);
  net::post(strand_, [self = shared_from_this()] {
    self->CloseSocket();
    self->cancel_();
  });
  CancelRequest();
}

void Session::Evict() {
  evicted_.store(true, std::memory_order_relaxed);
  // Chosen for the request it had not completed, or (kNever) between requests.
  const Clock::rep chosen = unfinished_since_.load(std::memory_order_relaxed);
  net::post(strand_, [self = shared_from_this(), chosen] {
    const bool unfinished =
        chosen != kNever && chosen == self->unfinished_since_.load(std::memory_order_relaxed);
    beast::error_code ec;
    // One chosen between requests is closed only while nothing of the next has come: never in
    // the middle of a request.
    const bool between = self->state_ == State::kIdle && self->socket_.available(ec) == 0 && !ec;
    if (self->state_ == State::kLingering || between ||
        (unfinished && (self->state_ == State::kIdle || self->state_ == State::kReading))) {
      self->CloseSocket();
    } else {
      self->evicted_.store(false, std::memory_order_relaxed);
    }
  });
}

void Session::CloseIfPastDeadline() {
  net::post(strand_, [self = shared_from_this()] {
    if (!self->PastDeadline(Clock::now().time_since_epoch().count())) return;
    if (self->state_ == State::kIdle || self->state_ == State::kReading ||
        self->state_ == State::kLingering) {
      self->CloseSocket();
    }
  });
}

void Session::Read() {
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

void Session::OnRead(beast::error_code ec, size_t n) {
  reading_ = false;
  if (n > 0) last_heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(incoming_.data(), n)));
  if (state_ == State::kClosed || state_ == State::kUpgraded) return;
  if (ec) input_ended_ = true;
  switch (state_) {
    case State::kIdle:
    case State::kReading:
      return Parse();
    case State::kLingering: {
      buffer_.consume(buffer_.size());
      const auto now = Clock::now();
      if (input_ended_ || now >= linger_end_) return CloseSocket();
      if (n > 0) {
        SetDeadline(
            std::min<Duration>(kLinger, std::chrono::duration_cast<Duration>(linger_end_ - now)),
            true);
      }
      return Read();
    }
    default:
      // Kept for once the answer is written.
      return;
  }
}

void Session::Parse() {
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

void Session::BeginRequest() {
  state_ = State::kReading;
  if (unfinished_since_.load(std::memory_order_relaxed) == kNever) {
    unfinished_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  SetDeadline(server_->options.read_timeout, true);
  file_parser_.reset();
  parser_.emplace();
  parser_->header_limit(server_->options.header_limit);
  // Lifted until the head is read (an unset limit compares wrongly in this Beast version).
  parser_->body_limit(std::numeric_limits<uint64_t>::max());
  head_checked_ = false;
}

bool Session::CheckHead() {
  head_checked_ = true;
  const auto& head = parser_->get();
  if (!Framed(head.base())) {
    SendPlain(400, "400 Bad Request");
    return false;
  }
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

bool Session::ExpectBody() {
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

bool Session::Reserve(uint64_t total) {
  if (total <= held_) return true;
  if (!server_->TakeBudget(address_, total - held_)) {
    SendPlain(503, "503 Service Unavailable", true);
    return false;
  }
  held_ = total;
  holding_.store(held_, std::memory_order_relaxed);
  return true;
}

void Session::ReleaseBody() {
  if (held_ == 0) return;
  server_->ReturnBudget(address_, held_);
  held_ = 0;
  holding_.store(0, std::memory_order_relaxed);
}

void Session::Admit() {
  admitting_ = true;
  Message head;
  head.base() = parser_->get().base();
  StartHandling(std::move(head));
}

void Session::Admitted() {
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

void Session::OnParseError(beast::error_code ec) {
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

void Session::SendPlain(unsigned status, std::string_view text, bool retry_later) {
  auto msg =
      std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
  msg->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  msg->set(bhttp::field::date, HttpDate());
  if (retry_later) msg->set(bhttp::field::retry_after, "1");
  msg->body() = std::string(text);
  msg->prepare_payload();
  msg->keep_alive(false);
  Write(std::move(msg), false, true);
}

void Session::SendTooLarge() {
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

void Session::Dispatch() {
  if (!file_parser_) return StartHandling(parser_->release());
  auto message = file_parser_->release();
  Message head;
  head.base() = std::move(message.base());
  StartHandling(std::move(head), std::move(message.body()));
}

void Session::StartHandling(Message message, std::shared_ptr<const BodyFile> body_file) {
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
    // Read whole: the connection completed its request.
    unfinished_since_.store(kNever, std::memory_order_relaxed);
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

void Session::OnSlot(bool granted) {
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

void Session::RunHandler() {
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

void Session::OnHandled() {
  cancel_();
  if (state_ == State::kClosed) return;
  if (server_->hard_closed) return CloseSocket();
  if (admitting_) return Admitted();
  Respond();
}

void Session::Respond(bool refused) {
  if (auto upgrade = res_->GetUpgrade(); upgrade && !refused) {
    // Only a handshake request may be taken over, and it is never read behind.
    if (reading_) return CloseSocket();
    uint64_t id = 0;
    if (auto hold = server_->AdoptWebSocket(address_, upgrade->options.user, let_go_, lease_, id)) {
      return DoUpgrade(std::move(upgrade), std::move(hold), id);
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

void Session::Written(beast::error_code ec, bool keep_alive, bool linger) {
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

void Session::RespondStreamed(bool keep_alive) {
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

void Session::WriteParts(std::shared_ptr<StreamParts> parts, bool last, bool keep_alive) {
  auto& buffers = parts->buffers;
  buffers.clear();
  for (size_t i = 0; i < parts->used; ++i) {
    if (!parts->parts[i].empty()) buffers.push_back(net::buffer(parts->parts[i]));
  }
  if (buffers.empty()) {
    if (!last) return NextParts(std::move(parts), keep_alive);
    return net::async_write(socket_, bhttp::make_chunk_last(),
                            [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                              self->Written(ec, keep_alive);
                            });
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

void Session::NextParts(std::shared_ptr<StreamParts> parts, bool keep_alive) {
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

void Session::Linger() {
  state_ = State::kLingering;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (input_ended_ && !reading_) return CloseSocket();
  linger_end_ = Clock::now() + kMaxLinger;
  SetDeadline(kLinger, true);
  buffer_.consume(buffer_.size());
  Read();
}

void Session::DoUpgrade(std::shared_ptr<Upgrade> upgrade, std::shared_ptr<void> hold, uint64_t id) {
  state_ = State::kUpgraded;
  SetDeadline(Duration(0));
  ReleaseBody();
  // The socket is the stream's now, and its one descriptor is counted as the WebSocket's (the
  // session let it go as it was counted): the hold goes with the stream's state.
  auto ws = std::make_shared<WebSocketStream>(CountedSocket(std::move(hold)), std::move(socket_));
  server_->WatchWebSocket(id, ws);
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
  ws->async_accept(req->Raw(), [self = shared_from_this(), ws, req, upgrade](beast::error_code ec) {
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

void Session::CancelRequest() {
  CancelFunc cancel;
  {
    std::lock_guard lock(cancel_mu_);
    cancel = cancel_;
  }
  cancel();
}

void Session::CloseSocket() {
  if (state_ == State::kClosed || state_ == State::kUpgraded) return;
  state_ = State::kClosed;
  SetDeadline(Duration(0));
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  LetGoOfSocket();
}

void Session::LetGoOfSocket() {
  std::lock_guard lock(server_->mu);
  if (std::exchange(let_go_, true)) return;
  ++server_->sessions_let_go;
}

}  // namespace veyra::http
